// SPDX-License-Identifier: MIT
// ImageInfo: what an image needs before it is loaded: its layout, size, linked address, memory types
// and the CodeView debug entry.
#include "core/primitives.h"
#include "image/loader/pecoff_internal.h"

namespace pecoff {
namespace {

struct MEMORY_TYPES {
  UINT16 Subsystem;
  UINT32 Code;
  UINT32 Data;
};

constexpr MEMORY_TYPES kMemoryTypes[] = {
    {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EfiLoaderCode, EfiLoaderData},
    {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, EfiBootServicesCode, EfiBootServicesData},
    {EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EfiRuntimeServicesCode, EfiRuntimeServicesData},
    {EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER, EfiRuntimeServicesCode, EfiRuntimeServicesData},
};

// Finds the CodeView entry of the debug directory: the section holding the directory gives its file
// offset, then the 28-byte entries are read one after another.
EFI_STATUS FindCodeViewEntry(IMAGE_CONTEXT* ctx, const IMAGE_HEADERS& h) {
  if (!h.HasDebug || h.Debug.Size == 0) return EFI_SUCCESS;
  const UINT64 rva = h.Debug.VirtualAddress;
  INT64 fileOffset = -1;
  for (UINT32 i = 0; i < h.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER section;
    EFI_STATUS status = ReadSectionHeader(ctx, h, i, &section);
    if (EfiError(status)) return status;
    if (section.VirtualAddress <= rva && rva < UINT64(section.VirtualAddress) + section.VirtualSize) {
      fileOffset = INT64(rva - section.VirtualAddress) + section.PointerToRawData + TeShift(h);
      break;
    }
  }
  // No section holds it, or it would start at (or before) the start of the file: no debug data.
  if (fileOffset <= 0) return EFI_SUCCESS;
  UINT32 count = h.Debug.Size / sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
  for (UINT32 j = 0; j < count; ++j) {
    UINT64 entryOffset = UINT64(fileOffset) + UINT64(j) * sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
    UINT8 raw[sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)];
    EFI_STATUS status = ReadExact(ctx, entryOffset, sizeof(raw), raw);
    if (EfiError(status)) return status;
    if (Get32(raw + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type)) != EFI_IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    UINT64 entryRva = rva + UINT64(j) * sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
    if (entryRva > 0xFFFFFFFFull) return EFI_SUCCESS;
    ctx->DebugEntryRva = UINT32(entryRva);
    UINT32 dataRva = Get32(raw + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData));
    UINT32 dataFile = Get32(raw + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData));
    if (!h.IsTe && dataRva == 0 && dataFile != 0) {
      // The record is not part of any section: it will be read in after the last one.
      ctx->ImageSize += Get32(raw + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
    }
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ImageInfoWithHeaders(IMAGE_CONTEXT* ctx, IMAGE_HEADERS* h) {
  ctx->ErrorCode = IMAGE_ERROR_SUCCESS;
  if (ctx->ReadImage == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ReadHeaders(ctx, h);
  if (EfiError(status)) return status;

  BOOLEAN known = FALSE;
  for (const MEMORY_TYPES& m : kMemoryTypes) {
    if (m.Subsystem == h->Subsystem) {
      ctx->CodeMemoryType = m.Code;
      ctx->DataMemoryType = m.Data;
      known = TRUE;
    }
  }
  if (!known) {
    ctx->ErrorCode = IMAGE_ERROR_INVALID_SUBSYSTEM;
    return EFI_UNSUPPORTED;
  }

  ctx->LoadAddress = h->IsTe ? h->ImageBase + h->StrippedSize - kTeHeaderSize : h->ImageBase;
  ctx->RunAddress = 0;
  ctx->CodeViewRecord = nullptr;
  ctx->PdbName = nullptr;
  ctx->DebugEntryRva = 0;
  ctx->RelocsStripped = !h->IsTe && (h->Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;

  // A TE image ends with its relocation data, or with its debug data when that lies higher.
  if (h->IsTe) ctx->ImageSize = ImageExtent(*h);
  return FindCodeViewEntry(ctx, *h);
}

}  // namespace pecoff

EFI_STATUS EFIAPI PeCoffImageInfo(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext) {
  (void)This;
  if (ImageContext == nullptr) return EFI_INVALID_PARAMETER;
  pecoff::IMAGE_HEADERS h;
  return pecoff::ImageInfoWithHeaders(ImageContext, &h);
}
