// SPDX-License-Identifier: MIT
// Finding the flash layout table in the boot volume and reading its entries, bounded by the section
// that carries them.
#include "core/ffs.h"
#include "core/fv.h"
#include "core/primitives.h"
#include "flash/flash_layout.h"

namespace {

constexpr UINT32 kSubtypeSectionHeader = sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION);
constexpr UINT32 kSizeOffset = KEEL_OFFSET_OF(FLASH_AREA_ENTRY, Size);

}  // namespace

EFI_STATUS FindFlashLayoutTable(CONST EFI_PEI_SERVICES** PeiServices, FLASH_LAYOUT_TABLE* Table) {
  EFI_PEI_FV_HANDLE boot = NULL;
  if (EfiError((*PeiServices)->FfsFindNextVolume(PeiServices, 0, &boot))) return EFI_NOT_FOUND;
  EFI_PEI_FILE_HANDLE file = NULL;
  for (;;) {
    if (EfiError((*PeiServices)->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_FREEFORM, boot, &file)))
      return EFI_NOT_FOUND;
    if (CompareMem(file, &gFlashLayoutFileGuid, sizeof(EFI_GUID)) == 0) break;
  }
  VOID* data = NULL;
  FOUND_SECTION found{};
  if (EfiError(FindFileSection(PeiServices, EFI_SECTION_FREEFORM_SUBTYPE_GUID, file, &data, &found)))
    return EFI_NOT_FOUND;
  // The section search hands out the data of a section that lies inside its container, with its length,
  // which bounds the table: the 16-byte sub-type GUID, then the entries.
  constexpr UINT32 kSubtypeGuidSize = kSubtypeSectionHeader - kSectionHeaderSize;
  if (found.DataSize < kSubtypeGuidSize) return EFI_NOT_FOUND;
  const UINT8* entries = BytesOf(data) + kSubtypeGuidSize;
  const UINT32 room = (found.DataSize - kSubtypeGuidSize) / sizeof(FLASH_AREA_ENTRY);
  UINT32 count = 0;
  while (count < room && Get32(entries + count * sizeof(FLASH_AREA_ENTRY) + kSizeOffset) != 0) ++count;
  Table->Entries = entries;
  Table->Count = count;
  Table->Terminated = count < room ? TRUE : FALSE;
  return EFI_SUCCESS;
}

VOID ReadFlashAreaEntry(const FLASH_LAYOUT_TABLE* Table, UINT32 Index, FLASH_AREA_ENTRY* Entry) {
  // Entries sit 4-byte aligned in flash; the copy gives the 64-bit Address its natural alignment.
  CopyMem(Entry, const_cast<UINT8*>(Table->Entries + UINTN(Index) * sizeof(FLASH_AREA_ENTRY)),
          sizeof(FLASH_AREA_ENTRY));
}
