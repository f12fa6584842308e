// SPDX-License-Identifier: MIT
// ImageLoad: copies the headers and sections of an image to LoadAddress, then finds its entry point,
// its CodeView record and its HII resource data.
#include "core/primitives.h"
#include "image/loader/pecoff_internal.h"

namespace pecoff {
namespace {

// The destination of one load: LoadAddress and the bytes the image occupies there.
struct DESTINATION {
  UINT8* Base;
  UINT64 Size;
  INT64 Shift;  // TE: RVA r lies at offset r + Shift
};

// Address of [rva, rva + length) in the destination, or NULL when any part lies outside it.
UINT8* Span(const DESTINATION& d, UINT64 rva, UINT64 length) {
  UINT64 offset;
  if (!SpanInImage(rva, d.Shift, length, d.Size, &offset)) return nullptr;
  return d.Base + offset;
}

EFI_STATUS LoadSections(IMAGE_CONTEXT* ctx, const IMAGE_HEADERS& h, const DESTINATION& d) {
  for (UINT32 i = 0; i < h.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER s;
    EFI_STATUS status = ReadSectionHeader(ctx, h, i, &s);
    if (EfiError(status)) return status;
    UINT32 size = s.VirtualSize;
    if (size == 0 || size > s.SizeOfRawData) size = s.SizeOfRawData;
    // Everything this section writes: the raw data read and the zeroed tail.
    UINT32 span = size > s.VirtualSize ? size : s.VirtualSize;
    if (span == 0) continue;
    UINT8* base = Span(d, s.VirtualAddress, span);
    if (base == nullptr) {
      ctx->ErrorCode = IMAGE_ERROR_SECTION_NOT_LOADED;
      return EFI_LOAD_ERROR;
    }
    UINT32 got = 0;
    if (s.SizeOfRawData != 0 && size != 0) {
      INT64 fileOffset = INT64(s.PointerToRawData) + d.Shift;
      if (fileOffset < 0 || UINT64(fileOffset) > kMaxFileOffset - (size - 1)) {
        ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
        return EFI_LOAD_ERROR;
      }
      got = size;
      status = ctx->ReadImage(ctx->ReadContext, UINT32(fileOffset), &got, base);
      if (EfiError(status)) {
        ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
        return status;
      }
      // A stored image that ends before the section's data does is not the image that was built:
      // zeroes in place of the missing bytes would run as code or data nobody wrote.
      if (got < size) {
        ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
        return EFI_LOAD_ERROR;
      }
      got = size;
    }
    // Zero the rest of the section up to VirtualSize: no byte of the span keeps what the
    // destination held before.
    if (got < span) ZeroMem(base + got, span - got);
  }
  return EFI_SUCCESS;
}

// The CodeView record: found through the debug entry in memory, read in after the last section when
// it is not part of one. The PDB name is handed out only when its terminating NUL lies in the image.
EFI_STATUS LoadCodeView(IMAGE_CONTEXT* ctx, const IMAGE_HEADERS& h, const DESTINATION& d) {
  if (ctx->DebugEntryRva == 0) return EFI_SUCCESS;
  UINT8* entry = Span(d, ctx->DebugEntryRva, sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY));
  if (entry == nullptr) return EFI_SUCCESS;  // an entry outside the image is skipped
  UINT32 sizeOfData = Get32(entry + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
  UINT32 recordRva = Get32(entry + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData));
  UINT32 recordFile = Get32(entry + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData));
  BOOLEAN fromFile = recordRva == 0 && recordFile != 0;
  UINT64 rva = recordRva;
  if (fromFile && h.NumberOfSections != 0) {
    EFI_IMAGE_SECTION_HEADER last;
    EFI_STATUS status = ReadSectionHeader(ctx, h, h.NumberOfSections - 1, &last);
    if (EfiError(status)) return EFI_LOAD_ERROR;
    rva = UINT64(last.VirtualAddress) + (last.VirtualSize > last.SizeOfRawData ? last.VirtualSize : last.SizeOfRawData);
  }
  if (rva == 0) return EFI_SUCCESS;
  // The record must start inside the image even when it is empty.
  UINT8* record = Span(d, rva, sizeOfData != 0 ? sizeOfData : 1);
  if (record == nullptr || rva > 0xFFFFFFFFull) {
    ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
    return EFI_LOAD_ERROR;
  }
  ctx->CodeViewRecord = record;
  if (fromFile) {
    EFI_STATUS status = ReadExact(ctx, UINT64(INT64(recordFile) + d.Shift), sizeOfData, record);
    if (EfiError(status)) {
      ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
      return EFI_LOAD_ERROR;
    }
    Put32(entry + KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData), UINT32(rva));
  }
  if (sizeOfData < 4) return EFI_SUCCESS;
  UINT32 nameOffset = 0;
  UINT32 signature = Get32(record);
  if (signature == CODEVIEW_SIGNATURE_NB10) nameOffset = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);
  if (signature == CODEVIEW_SIGNATURE_RSDS) nameOffset = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
  if (nameOffset == 0) return EFI_SUCCESS;
  const UINT8* end = d.Base + d.Size;
  for (const UINT8* p = record + nameOffset; p < end; ++p) {
    if (*p == 0) {
      ctx->PdbName = reinterpret_cast<CHAR8*>(record + nameOffset);
      break;
    }
  }
  return EFI_SUCCESS;
}

// The "HII" resource: a named entry of the root resource directory, followed through at most two
// subdirectory levels (name, then language) to its data entry. Anything outside the image ends the
// walk without a result.
VOID FindHiiResource(IMAGE_CONTEXT* ctx, const IMAGE_HEADERS& h, const DESTINATION& d) {
  if (h.IsTe || !h.HasResource || h.Resource.Size == 0) return;
  const UINT64 root = h.Resource.VirtualAddress;
  const UINT8* dir = Span(d, root, sizeof(EFI_IMAGE_RESOURCE_DIRECTORY));
  if (dir == nullptr) return;
  UINT16 named = Get16(dir + KEEL_OFFSET_OF(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries));
  for (UINT32 i = 0; i < named; ++i) {
    const UINT8* entry = Span(d, root + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) + 8ull * i, 8);
    if (entry == nullptr) return;
    UINT32 name = Get32(entry);
    if ((name & EFI_IMAGE_RESOURCE_NAME_IS_STRING) == 0) continue;
    const UINT8* str = Span(d, root + (name & ~EFI_IMAGE_RESOURCE_NAME_IS_STRING), 2 + 3 * 2);
    if (str == nullptr || Get16(str) != 3) continue;
    if (Get16(str + 2) != 'H' || Get16(str + 4) != 'I' || Get16(str + 6) != 'I') continue;
    UINT32 data = Get32(entry + 4);
    for (int level = 0; (data & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0; ++level) {
      if (level == 2) return;
      UINT64 sub = root + (data & ~EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY);
      const UINT8* subDir = Span(d, sub, sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) + 8);
      if (subDir == nullptr) return;
      if (Get16(subDir + 12) == 0 && Get16(subDir + 14) == 0) return;  // no first entry
      data = Get32(subDir + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) + 4);
    }
    const UINT8* dataEntry = Span(d, root + data, sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY));
    if (dataEntry == nullptr) return;
    UINT32 rva = Get32(dataEntry);
    if (rva < d.Size) ctx->HiiResourceAddress = ctx->LoadAddress + rva;
    return;
  }
}

}  // namespace
}  // namespace pecoff

using namespace pecoff;

EFI_STATUS EFIAPI PeCoffImageLoad(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext) {
  (void)This;
  IMAGE_CONTEXT* ctx = ImageContext;
  if (ctx == nullptr) return EFI_INVALID_PARAMETER;
  ctx->ErrorCode = IMAGE_ERROR_SUCCESS;

  IMAGE_CONTEXT info;
  CopyRecord(&info, ctx);
  IMAGE_HEADERS h;
  EFI_STATUS status = ImageInfoWithHeaders(&info, &h);
  if (EfiError(status)) {
    ctx->ErrorCode = info.ErrorCode;
    return status;
  }
  // What the image says about itself, for ImageRelocate and the caller; the addresses and the size
  // stay the caller's.
  ctx->Machine = info.Machine;
  ctx->Subsystem = info.Subsystem;
  ctx->IsTe = info.IsTe;
  ctx->RelocsStripped = info.RelocsStripped;
  ctx->HeaderOffset = info.HeaderOffset;
  ctx->SectionAlignment = info.SectionAlignment;
  ctx->SizeOfHeaders = info.SizeOfHeaders;
  ctx->DebugEntryRva = info.DebugEntryRva;
  ctx->CodeMemoryType = info.CodeMemoryType;
  ctx->DataMemoryType = info.DataMemoryType;
  ctx->CodeViewRecord = nullptr;
  ctx->PdbName = nullptr;
  ctx->HiiResourceAddress = 0;
  ctx->EntryPoint = 0;

  if (ctx->ImageSize < info.ImageSize) {
    ctx->ErrorCode = IMAGE_ERROR_INVALID_IMAGE_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The destination must be addressable as a whole by the running code.
  if (ctx->LoadAddress == 0 || ctx->LoadAddress > kMaxAddress || info.ImageSize > kMaxAddress - ctx->LoadAddress + 1) {
    ctx->ErrorCode = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
    return EFI_INVALID_PARAMETER;
  }
  if (info.RelocsStripped) {
    if (info.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
      ctx->ErrorCode = IMAGE_ERROR_INVALID_SUBSYSTEM;
      return EFI_LOAD_ERROR;
    }
    if (ctx->LoadAddress != info.LoadAddress) {
      ctx->ErrorCode = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
      return EFI_INVALID_PARAMETER;
    }
  }
  if (!info.IsTe) {
    UINT32 remainder = 1;
    if (info.SectionAlignment != 0) DivU64x32(ctx->LoadAddress, info.SectionAlignment, &remainder);
    if (remainder != 0) {
      ctx->ErrorCode = IMAGE_ERROR_INVALID_SECTION_ALIGNMENT;
      return EFI_INVALID_PARAMETER;
    }
  }

  const DESTINATION d{AddressOf(ctx->LoadAddress), info.ImageSize, TeShift(h)};
  // The headers go first, to the start of the destination. They must hold every header byte that
  // ImageRelocate reads back from memory, or it would read what the destination held before.
  if (info.SizeOfHeaders > d.Size || info.SizeOfHeaders < HeaderBytesUsed(h, info.HeaderOffset)) {
    ctx->ErrorCode = IMAGE_ERROR_SECTION_NOT_LOADED;
    return EFI_LOAD_ERROR;
  }
  status = ReadExact(ctx, 0, info.SizeOfHeaders, d.Base);
  if (EfiError(status)) return EFI_LOAD_ERROR;

  status = LoadSections(ctx, h, d);
  if (EfiError(status)) return status;

  // An entry point outside the image is reported as 0.
  UINT64 entryOffset;
  if (SpanInImage(h.AddressOfEntryPoint, d.Shift, 1, EntryLimit(h, d.Size), &entryOffset)) {
    ctx->EntryPoint = ctx->LoadAddress + entryOffset;
  }

  UINT32 relocSize = h.HasReloc ? h.Reloc.Size : 0;
  // One logged value per 16-bit entry: 4 bytes for 32-bit images; 64-bit values (and their alignment)
  // need up to 8 each.
  UINT64 logSize = h.Machine == IMAGE_FILE_MACHINE_I386 ? UINT64(relocSize / 2) * 4 : UINT64(relocSize / 2) * 8 + 8;
  if (relocSize == 0) logSize = 0;
  ctx->FixupLogSize = logSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : UINT32(logSize);
  ctx->FixupLog = nullptr;

  status = LoadCodeView(ctx, h, d);
  if (EfiError(status)) return status;
  FindHiiResource(ctx, h, d);
  return EFI_SUCCESS;
}
