// SPDX-License-Identifier: MIT
// Whether a stored image can run where it lies: its file layout must be its memory layout (every
// section's raw data at its RVA, no zeroed tail) and its linked address must be the one it lies at.
#include "image/loader/pecoff_internal.h"

namespace pecoff {
namespace {

// TRUE when the stored image holds the byte at this file offset.
BOOLEAN Stored(IMAGE_CONTEXT* ctx, INT64 offset) {
  if (offset < 0 || UINT64(offset) > kMaxFileOffset) return FALSE;
  UINT8 byte;
  return !EfiError(ReadExact(ctx, UINT64(offset), 1, &byte));
}

}  // namespace
}  // namespace pecoff

using namespace pecoff;

EFI_STATUS EFIAPI PeCoffImageInPlace(IMAGE_CONTEXT* ImageContext, EFI_PHYSICAL_ADDRESS Address, UINT32* Verdict) {
  IMAGE_CONTEXT* ctx = ImageContext;
  if (ctx == nullptr || Verdict == nullptr || ctx->ReadImage == nullptr) return EFI_INVALID_PARAMETER;
  ctx->ErrorCode = IMAGE_ERROR_SUCCESS;
  IMAGE_HEADERS h;
  EFI_STATUS status = ReadHeaders(ctx, &h);
  if (EfiError(status)) return status;
  const INT64 shift = TeShift(h);

  UINT32 verdict = IMAGE_IN_PLACE;
  for (UINT32 i = 0; i < h.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER s;
    status = ReadSectionHeader(ctx, h, i, &s);
    if (EfiError(status)) return status;
    // The bytes a load takes from the file, as ImageLoad counts them.
    UINT32 size = s.VirtualSize;
    if (size == 0 || size > s.SizeOfRawData) size = s.SizeOfRawData;
    if (size != 0) {
      if (!Stored(ctx, INT64(s.PointerToRawData) + shift + size - 1)) {
        ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
        return EFI_LOAD_ERROR;
      }
      if (s.PointerToRawData != s.VirtualAddress) verdict = IMAGE_NOT_IN_PLACE_LAYOUT;
    }
    // Bytes past the raw data are zeroes in a loaded image; in place they are whatever follows.
    if (s.VirtualSize > size) verdict = IMAGE_NOT_IN_PLACE_LAYOUT;
  }
  if (verdict == IMAGE_IN_PLACE) {
    // Laid out as in memory, the entry point must be one of the stored bytes.
    if (!Stored(ctx, INT64(h.AddressOfEntryPoint) + shift)) {
      ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
      return EFI_LOAD_ERROR;
    }
    // RVA 0 lies at Address (PE) or StrippedSize - 40 below the TE header.
    if (INT64(h.ImageBase) != INT64(Address) + shift) verdict = IMAGE_NOT_IN_PLACE_BASE;
  }
  *Verdict = verdict;
  return EFI_SUCCESS;
}
