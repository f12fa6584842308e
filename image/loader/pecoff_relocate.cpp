// SPDX-License-Identifier: MIT
// ImageRelocate: rebases a loaded image to the address it will run at by applying its base relocation
// blocks, and records the patched values in an optional fixup log.
#include "core/primitives.h"
#include "image/loader/pecoff_internal.h"

namespace pecoff {
namespace {

EFI_STATUS Fail(IMAGE_CONTEXT* ctx, EFI_STATUS status) {
  ctx->ErrorCode = IMAGE_ERROR_FAILED_RELOCATION;
  return status;
}

// The optional log of patched values, bounded by FixupLogSize.
struct FIXUP_LOG {
  UINT8* Next;
  UINT8* End;
};

BOOLEAN Log(FIXUP_LOG* log, UINT64 value, UINT32 width) {
  if (log->Next == nullptr) return TRUE;
  UINTN pad = (width > 2) ? (UINTN(0) - reinterpret_cast<UINTN>(log->Next)) & (width - 1) : 0;
  if (UINTN(log->End - log->Next) < pad + width) return FALSE;
  UINT8* p = log->Next + pad;
  if (width == 2) Put16(p, UINT16(value));
  if (width == 4) Put32(p, UINT32(value));
  if (width == 8) Put64(p, value);
  log->Next = p + width;
  return TRUE;
}

// Applies one block's entries to the image at mem. The block's header and entries were checked to lie
// inside the image by the caller; every target is checked here.
EFI_STATUS ApplyBlock(IMAGE_CONTEXT* ctx, UINT8* mem, UINT64 size, INT64 shift, UINT64 block, UINT32 blockSize,
                      UINT64 adjust, FIXUP_LOG* log) {
  UINT32 pageRva = Get32(mem + block);
  UINT32 entries = (blockSize - sizeof(EFI_IMAGE_BASE_RELOCATION)) / 2;
  for (UINT32 e = 0; e < entries; ++e) {
    UINT16 entry = Get16(mem + block + sizeof(EFI_IMAGE_BASE_RELOCATION) + 2 * e);
    UINT16 type = RelocType(entry);
    UINT32 width;
    switch (type) {
      case IMAGE_REL_BASED_ABSOLUTE:
        continue;
      case IMAGE_REL_BASED_HIGH:
      case IMAGE_REL_BASED_LOW:
        width = 2;
        break;
      case IMAGE_REL_BASED_HIGHLOW:
        width = 4;
        break;
      case IMAGE_REL_BASED_DIR64:
        width = 8;
        break;
      default:  // IMAGE_REL_BASED_HIGHADJ needs the entry that follows it; nothing produces it for us
        return Fail(ctx, EFI_UNSUPPORTED);
    }
    UINT64 offset;
    if (!SpanInImage(UINT64(pageRva) + RelocOffset(entry), shift, width, size, &offset)) {
      return Fail(ctx, EFI_LOAD_ERROR);
    }
    UINT8* target = mem + offset;
    UINT64 value;
    switch (type) {
      case IMAGE_REL_BASED_HIGH:
        value = UINT16(Get16(target) + UINT16(adjust >> 16));
        Put16(target, UINT16(value));
        break;
      case IMAGE_REL_BASED_LOW:
        value = UINT16(Get16(target) + UINT16(adjust));
        Put16(target, UINT16(value));
        break;
      case IMAGE_REL_BASED_HIGHLOW:
        value = UINT32(Get32(target) + UINT32(adjust));
        Put32(target, UINT32(value));
        break;
      default:
        value = Get64(target) + adjust;
        Put64(target, value);
        break;
    }
    if (!Log(log, value, width)) return Fail(ctx, EFI_BUFFER_TOO_SMALL);
  }
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace pecoff

using namespace pecoff;

EFI_STATUS EFIAPI PeCoffImageRelocate(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext) {
  (void)This;
  IMAGE_CONTEXT* ctx = ImageContext;
  if (ctx == nullptr) return EFI_INVALID_PARAMETER;
  ctx->ErrorCode = IMAGE_ERROR_SUCCESS;
  if (ctx->RelocsStripped) return EFI_SUCCESS;

  const UINT64 size = ctx->ImageSize;
  if (ctx->LoadAddress == 0 || ctx->LoadAddress > kMaxAddress || size > kMaxAddress - ctx->LoadAddress + 1) {
    ctx->ErrorCode = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
    return EFI_INVALID_PARAMETER;
  }
  UINT8* mem = AddressOf(ctx->LoadAddress);
  const UINT64 base = ctx->RunAddress != 0 ? ctx->RunAddress : ctx->LoadAddress;

  // The headers as they lie in memory: the TE header at the start, PE headers at HeaderOffset.
  const UINT32 headerOffset = ctx->IsTe ? 0 : ctx->HeaderOffset;
  if (headerOffset >= size) return Fail(ctx, EFI_LOAD_ERROR);
  UINT8 raw[kHeaderReadSize];
  ZeroMem(raw, sizeof(raw));
  UINT32 got = size - headerOffset < sizeof(raw) ? UINT32(size - headerOffset) : UINT32(sizeof(raw));
  CopyMem(raw, mem + headerOffset, got);
  IMAGE_HEADERS h;
  UINT32 parseError = 0;
  if (EfiError(ParseHeaders(raw, got, headerOffset, &h, &parseError)) || h.IsTe != (ctx->IsTe != 0)) {
    return Fail(ctx, EFI_LOAD_ERROR);
  }
  const INT64 shift = TeShift(h);

  UINT64 newBase = h.IsTe ? base - h.StrippedSize + kTeHeaderSize : base;
  UINT64 adjust = newBase - h.ImageBase;
  UINT8* imageBaseField = mem + headerOffset + h.ImageBaseOffset;
  if (h.IsTe || h.IsPe32Plus) {
    Put64(imageBaseField, newBase);
  } else {
    Put32(imageBaseField, UINT32(newBase));
  }
  UINT64 entryOffset;
  // As ImageLoad does, an entry point outside the image itself is 0, also when the caller's buffer
  // is larger than the image.
  const BOOLEAN entryInside = SpanInImage(h.AddressOfEntryPoint, shift, 1, EntryLimit(h, size), &entryOffset);
  ctx->EntryPoint = entryInside ? newBase + h.AddressOfEntryPoint : 0;

  if (!h.HasReloc || h.Reloc.Size == 0) return EFI_SUCCESS;
  UINT64 cursor;
  if (!SpanInImage(h.Reloc.VirtualAddress, shift, h.Reloc.Size, size, &cursor)) return Fail(ctx, EFI_LOAD_ERROR);
  const UINT64 end = cursor + h.Reloc.Size;

  FIXUP_LOG log{nullptr, nullptr};
  if (ctx->FixupLog != nullptr) {
    log.Next = static_cast<UINT8*>(ctx->FixupLog);
    log.End = log.Next + ctx->FixupLogSize;
  }
  while (cursor < end) {
    // Every block carries at least its 8-byte header: a smaller size would never move the walk on.
    if (end - cursor < sizeof(EFI_IMAGE_BASE_RELOCATION)) return Fail(ctx, EFI_LOAD_ERROR);
    UINT32 blockSize = Get32(mem + cursor + KEEL_OFFSET_OF(EFI_IMAGE_BASE_RELOCATION, SizeOfBlock));
    if (blockSize < sizeof(EFI_IMAGE_BASE_RELOCATION) || blockSize > size - cursor) return Fail(ctx, EFI_LOAD_ERROR);
    EFI_STATUS status = ApplyBlock(ctx, mem, size, shift, cursor, blockSize, adjust, &log);
    if (EfiError(status)) return status;
    cursor += blockSize;
  }
  return EFI_SUCCESS;
}
