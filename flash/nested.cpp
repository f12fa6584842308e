// SPDX-License-Identifier: MIT
// Volumes inside a volume: the section search that looks inside a compression section, and the
// publication of the volume a DXE volume's first FV-image file carries.
#include "core/ffs.h"
#include "core/fv.h"
#include "core/hob.h"
#include "core/primitives.h"
#include "flash/flash_layout.h"
#include "image/decompress/decompress.h"

namespace {

constexpr UINT32 kExtHeaderOffsetOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset);
constexpr UINT32 kFvLengthOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength);

// The first section of the type in a stream of length bytes, not looking into encapsulations. Every
// section must have a whole header and fit the bytes left, so the walk moves forward and stays inside.
EFI_STATUS FindInStream(const UINT8* stream, UINT64 length, EFI_SECTION_TYPE type, VOID** data, UINT32* size) {
  UINT64 offset = 0;
  for (;;) {
    const UINT64 left = length - offset;
    if (left < kSectionHeaderSize) return EFI_NOT_FOUND;
    const UINT8* section = stream + offset;
    UINT32 header = 0, sectionSize = 0;
    EFI_STATUS status = ReadSectionSize(section, left, &header, &sectionSize);
    if (EfiError(status)) return status;
    if (section[3] == type) {
      *data = const_cast<UINT8*>(section + header);
      *size = sectionSize - header;
      return EFI_SUCCESS;
    }
    const UINT64 step = (UINT64(sectionSize) + 3) & ~UINT64(3);
    if (step >= left) return EFI_NOT_FOUND;
    offset += step;
  }
}

}  // namespace

EFI_STATUS FindSectionExpanded(CONST EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                               EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData, UINT32* SectionSize) {
  if (SectionData == NULL) return EFI_INVALID_PARAMETER;
  UINT32 size = 0;
  VOID* found = NULL;
  FOUND_SECTION where{};
  if (!EfiError(FindFileSection(PeiServices, SectionType, FileHandle, &found, &where)) && found != NULL) {
    *SectionData = found;
    if (SectionSize != NULL) *SectionSize = where.DataSize;
    return EFI_SUCCESS;
  }
  VOID* compressed = NULL;
  EFI_STATUS status = FindFileSection(PeiServices, EFI_SECTION_COMPRESSION, FileHandle, &compressed, &where);
  if (EfiError(status)) return status;
  // The header is read as bytes (by the decompression step): the search may hand out a section at any
  // address. The extended size form has 4 more header bytes before the same two fields.
  if (where.DataSize < kCompressionSectionHeaderSize - kSectionHeaderSize) return EFI_VOLUME_CORRUPTED;
  const auto* section = reinterpret_cast<const EFI_COMPRESSION_SECTION*>(where.Header);
  // Type 0 gives the bytes after the 9-byte header in place; the others are decoded into new pages.
  VOID* stream = NULL;
  UINTN length = 0;
  status = DecompressSection(PeiServices, section, &stream, &length);
  if (EfiError(status)) return status;
  status = FindInStream(static_cast<const UINT8*>(stream), length, SectionType, &found, &size);
  if (EfiError(status)) return status;
  *SectionData = found;
  if (SectionSize != NULL) *SectionSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS PublishNestedVolume(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_AREA_ENTRY* Outer) {
  // The outer volume is checked as any volume the table names is before a byte of its files is read.
  EFI_STATUS status = CheckAreaAlignment(Outer);
  if (EfiError(status)) return status;
  status = PublishVolume(PeiServices, Outer, TRUE);
  if (EfiError(status)) return status;
  auto* outer = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(HobAt(Outer->Address));
  EFI_PEI_FILE_HANDLE file = NULL;
  status = (*PeiServices)->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, outer, &file);
  if (EfiError(status)) return status;
  VOID* inner = NULL;
  UINT32 room = 0;
  status = FindSectionExpanded(PeiServices, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, file, &inner, &room);
  if (EfiError(status)) return status;

  // The inner volume must fit the section that holds it, whatever its header says.
  if (room < kFvHeaderMinimum) return EFI_VOLUME_CORRUPTED;
  const UINT64 innerLength = Get64(BytesOf(inner) + kFvLengthOffset);
  FLASH_AREA_ENTRY entry{};
  entry.Address = AddressOf(inner);
  entry.Size = UINT32(innerLength);
  entry.Type = 0;
  entry.Attributes = Outer->Attributes;
  if (innerLength > room) return EFI_VOLUME_CORRUPTED;
  status = PublishVolume(PeiServices, &entry, TRUE);
  if (EfiError(status)) return status;

  EFI_HOB_FIRMWARE_VOLUME2* hob = NULL;
  status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2),
                                     reinterpret_cast<VOID**>(&hob));
  if (EfiError(status)) return status;
  hob->BaseAddress = entry.Address;
  hob->Length = entry.Size;
  const UINT16 innerExt = Get16(BytesOf(inner) + kExtHeaderOffsetOffset);
  if (innerExt != 0) {
    CopyMem(&hob->FvName, const_cast<UINT8*>(BytesOf(inner) + innerExt), sizeof(EFI_GUID));
  } else {
    ZeroMem(&hob->FvName, sizeof(EFI_GUID));
  }
  CopyMem(&hob->FileName, file, sizeof(EFI_GUID));

  const UINT16 outerExt = Get16(BytesOf(outer) + kExtHeaderOffsetOffset);
  EFI_GUID* parentFv = outerExt != 0 ? reinterpret_cast<EFI_GUID*>(reinterpret_cast<UINT8*>(outer) + outerExt) : NULL;
  return InstallFvInfoPpi(PeiServices, static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(inner), entry.Size, parentFv,
                          static_cast<EFI_GUID*>(file));
}
