// SPDX-License-Identifier: MIT
// Volume header checks, file states and the file search of one volume.
#include "core/ffs.h"

#include "core/fv.h"
#include "core/primitives.h"
#include "pi/guids.h"
#include "pi/status_code.h"

namespace {

constexpr UINT64 kAddressSpace = UINT64(1) << 32;

// Offsets of the volume header fields read here.
constexpr UINT32 kFvLengthOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength);
constexpr UINT32 kFvAttributesOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes);
constexpr UINT32 kFvHeaderLengthOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
constexpr UINT32 kFvExtHeaderOffsetOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset);
constexpr UINT32 kExtHeaderSizeOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize);

// Offsets inside an FFS file header.
constexpr UINT32 kFileChecksumOffset = KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.File);
constexpr UINT32 kFileTypeOffset = KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Type);
constexpr UINT32 kFileSizeOffset = KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Size);
constexpr UINT32 kFileStateOffset = KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, State);

// Files follow each other at 8-byte alignment.
constexpr UINT64 AlignFile(UINT64 size) { return (size + 7) & ~UINT64(7); }

// Whether a file of this type is what the search asks for.
BOOLEAN TypeMatches(EFI_FV_FILETYPE searchType, UINT8 fileType) {
  if (searchType == EFI_FV_FILETYPE_ANY_PEIM)
    return fileType == EFI_FV_FILETYPE_PEIM || fileType == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
  return searchType == EFI_FV_FILETYPE_ALL || searchType == fileType;
}

BOOLEAN IsAprioriFile(const UINT8* file) {
  return file[kFileTypeOffset] == EFI_FV_FILETYPE_FREEFORM &&
         CompareMem(file, &gEfiPeiAprioriFileNameGuid, sizeof(EFI_GUID)) == 0;
}

}  // namespace

EFI_STATUS OpenFv(const VOID* fv, FV_VIEW* view) {
  if (fv == nullptr || view == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* base = BytesOf(fv);
  UINT64 length = Get64(base + kFvLengthOffset);
  if (length < kFvHeaderMinimum || reinterpret_cast<UINTN>(base) + length > kAddressSpace)
    return EFI_VOLUME_CORRUPTED;
  UINT64 first = Get16(base + kFvHeaderLengthOffset);
  if (first < kFvHeaderMinimum) return EFI_VOLUME_CORRUPTED;
  UINT16 ext = Get16(base + kFvExtHeaderOffsetOffset);
  if (ext != 0) {
    if (UINT64(ext) + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > length) return EFI_VOLUME_CORRUPTED;
    UINT32 extSize = Get32(base + ext + kExtHeaderSizeOffset);
    if (extSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) return EFI_VOLUME_CORRUPTED;
    // Files start 8-byte aligned in their volume, also right after the extended header.
    first = AlignFile(UINT64(ext) + extSize);
  }
  if (first > length) return EFI_VOLUME_CORRUPTED;
  view->Base = base;
  view->Length = UINT32(length);
  view->FirstFile = UINT32(first);
  view->ErasePolarity = (Get32(base + kFvAttributesOffset) & EFI_FVB2_ERASE_POLARITY) ? 1 : 0;
  return EFI_SUCCESS;
}

EFI_STATUS CheckVolumeMapping(const VOID* fv, UINT64 mappedSize) {
  // The header itself must lie in the mapping before any field of it is read.
  if (fv != nullptr && mappedSize < kFvHeaderMinimum) return EFI_VOLUME_CORRUPTED;
  // FvLength is compared with the mapping before OpenFv reads anything it places (the extended header).
  if (fv != nullptr && Get64(BytesOf(fv) + kFvLengthOffset) > mappedSize) return EFI_VOLUME_CORRUPTED;
  FV_VIEW view;
  return OpenFv(fv, &view);
}

UINT8 FileStateBit(UINT8 rawState, BOOLEAN erasePolarity) {
  UINT8 state = erasePolarity ? UINT8(~rawState) : rawState;
  for (UINT8 bit = 0x80; bit != 0; bit >>= 1)
    if (state & bit) return bit;
  return 0;
}

BOOLEAN FileHeaderChecksumValid(const UINT8* header, UINT32 headerSize) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < headerSize; ++i)
    if (i != kFileChecksumOffset && i != kFileStateOffset) sum = UINT8(sum + header[i]);
  return sum == 0;
}

EFI_STATUS ReadFileSize(const UINT8* file, UINT64 room, UINT32* headerSize, UINT32* size) {
  if (room < kFfsFileHeaderSize) return EFI_VOLUME_CORRUPTED;
  UINT32 header = FileHeaderSize(file);
  if (room < header) return EFI_VOLUME_CORRUPTED;
  UINT64 total = Get24(file + kFileSizeOffset);
  if (header == kFfsFile2HeaderSize) total = Get64(file + kFfsFileHeaderSize);
  if (total < header || total > room) return EFI_VOLUME_CORRUPTED;
  *headerSize = header;
  *size = UINT32(total);
  return EFI_SUCCESS;
}

EFI_STATUS ReadSectionSize(const UINT8* section, UINT64 room, UINT32* headerSize, UINT32* size) {
  if (room < kSectionHeaderSize) return EFI_VOLUME_CORRUPTED;
  UINT32 header = kSectionHeaderSize;
  UINT32 total = Get24(section);
  if (total == kSectionSizeExtended) {
    if (room < kSection2HeaderSize) return EFI_VOLUME_CORRUPTED;
    header = kSection2HeaderSize;
    total = Get32(section + kSectionHeaderSize);
  }
  if (total < header || total > room) return EFI_VOLUME_CORRUPTED;
  *headerSize = header;
  *size = total;
  return EFI_SUCCESS;
}

BOOLEAN FileOffsetInView(const FV_VIEW* view, const VOID* file, UINT32* offset) {
  UINTN base = reinterpret_cast<UINTN>(view->Base);
  UINTN at = reinterpret_cast<UINTN>(file);
  if (at <= base) return FALSE;
  UINT64 off = at - base;
  if (off + kFfsFileHeaderSize > view->Length) return FALSE;
  *offset = UINT32(off);
  return TRUE;
}

EFI_STATUS FindFileInFv(const EFI_FIRMWARE_VOLUME_HEADER* fv, const EFI_GUID* name, EFI_FV_FILETYPE type,
                        EFI_PEI_FILE_HANDLE* handle, EFI_PEI_FILE_HANDLE* apriori) {
  return FindFileInFv(fv, name, type, handle, apriori, nullptr);
}

EFI_STATUS FindFileInFv(const EFI_FIRMWARE_VOLUME_HEADER* fv, const EFI_GUID* name, EFI_FV_FILETYPE type,
                        EFI_PEI_FILE_HANDLE* handle, EFI_PEI_FILE_HANDLE* apriori, FV_WALK_STOP* stop) {
  FV_WALK_STOP ignored;
  if (stop == nullptr) stop = &ignored;
  *stop = {0, 0, 0};
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  FV_VIEW view;
  EFI_STATUS status = OpenFv(fv, &view);
  if (status == EFI_INVALID_PARAMETER) return EFI_NOT_FOUND;
  if (EfiError(status)) return status;

  UINT64 off = view.FirstFile;
  if (*handle != nullptr && name == nullptr) {
    // Resume after the previous hit; a handle outside this volume finds nothing.
    UINT32 previous, header, size;
    if (!FileOffsetInView(&view, *handle, &previous)) return EFI_NOT_FOUND;
    status = ReadFileSize(view.Base + previous, view.Length - previous, &header, &size);
    if (EfiError(status)) return status;
    off = previous + AlignFile(size);
  }

  // A header that starts at FvLength - 24 or later is never looked at. Every step moves forward by at
  // least one header, so the walk ends.
  while (off + kFfsFileHeaderSize < view.Length) {
    const UINT8* file = view.Base + off;
    UINT8 state = FileStateBit(file[kFileStateOffset], view.ErasePolarity);
    if (state == EFI_FILE_HEADER_INVALID) {
      off += kFfsFileHeaderSize;
      continue;
    }
    if (state != EFI_FILE_DATA_VALID && state != EFI_FILE_MARKED_FOR_UPDATE && state != EFI_FILE_DELETED) {
      // Free space or a file still being written; only erased bytes are free space.
      if (state != 0) *stop = {FileReportFileState, UINT32(off), file[kFileStateOffset]};
      break;
    }
    UINT32 header = FileHeaderSize(file), size;
    // The size as the header states it (the extended one's low half for a large file), for the report.
    auto statedSize = [&] {
      return header == kFfsFile2HeaderSize && off + header <= view.Length ? Get32(file + kFfsFileHeaderSize)
                                                                          : Get24(file + kFileSizeOffset);
    };
    if (off + header > view.Length) {
      *stop = {FileReportFileSize, UINT32(off), statedSize()};
      return EFI_VOLUME_CORRUPTED;
    }
    if (state != EFI_FILE_DELETED && !FileHeaderChecksumValid(file, header)) {
      *stop = {FileReportHeaderChecksum, UINT32(off), 0};
      return EFI_NOT_FOUND;
    }
    status = ReadFileSize(file, view.Length - off, &header, &size);
    if (EfiError(status)) {
      *stop = {FileReportFileSize, UINT32(off), statedSize()};
      return status;
    }
    if (state != EFI_FILE_DELETED) {
      BOOLEAN match;
      if (name != nullptr) {
        match = CompareMem(file, name, sizeof(EFI_GUID)) == 0;
      } else {
        if (type == EFI_FV_FILETYPE_ANY_PEIM && apriori != nullptr && IsAprioriFile(file))
          *apriori = const_cast<UINT8*>(file);
        match = TypeMatches(type, file[kFileTypeOffset]);
      }
      if (match) {
        *handle = const_cast<UINT8*>(file);
        return EFI_SUCCESS;
      }
    }
    off += AlignFile(size);
  }
  return EFI_NOT_FOUND;
}
