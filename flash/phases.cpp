// SPDX-License-Identifier: MIT
// The three moments of publication: before memory, after memory (in place or copied into memory) and
// for DXE, in table order; and the flash layout HOB that carries the table to DXE.
#include "core/hob.h"
#include "core/primitives.h"
#include "flash/flash_layout.h"
#include "flash/recovery.h"

namespace {

constexpr UINT64 kAddressSpace = UINT64(1) << 32;
constexpr UINT32 kPage = 0x1000;

VOID PublishOrRecover(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_AREA_ENTRY* entry, EFI_STATUS status) {
  if (EfiError(status) && (entry->Attributes & AREA_NO_RECOVERY) == 0) EnterRecovery(PeiServices);
}

// Validates and publishes a volume in place; the table must name it at an aligned address.
EFI_STATUS PublishInPlace(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_AREA_ENTRY* entry) {
  EFI_STATUS status = CheckAreaAlignment(entry);
  return EfiError(status) ? status : PublishVolume(PeiServices, entry, FALSE);
}

// Copies the volume into new boot-services pages and publishes the copy; the table keeps the flash
// address, the HOB and the PPI carry the new one.
EFI_STATUS CopyAndPublish(CONST EFI_PEI_SERVICES** PeiServices, FLASH_AREA_ENTRY* entry) {
  if (entry->Address >= kAddressSpace || entry->Size > kAddressSpace - entry->Address) return EFI_VOLUME_CORRUPTED;
  const UINTN pages = UINTN((UINT64(entry->Size) + kPage - 1) / kPage);
  EFI_PHYSICAL_ADDRESS copy = 0;
  EFI_STATUS status = (*PeiServices)->AllocatePages(PeiServices, EfiBootServicesData, pages, &copy);
  if (EfiError(status)) return status;
  CopyMem(HobAt(copy), HobAt(entry->Address), entry->Size);
  entry->Address = copy;
  return PublishVolume(PeiServices, entry, FALSE);
}

// Hides a volume meant for PEI only from DXE: the first FV HOB of its address, or else the first FV2
// HOB, becomes unused.
VOID HideVolume(CONST EFI_PEI_SERVICES** PeiServices, EFI_PHYSICAL_ADDRESS address) {
  const UINT16 types[] = {EFI_HOB_TYPE_FV, EFI_HOB_TYPE_FV2};
  for (UINT16 type : types) {
    VOID* hob = NULL;
    (*PeiServices)->GetHobList(PeiServices, &hob);
    while (hob != NULL && !EfiError(NextHobOfType(type, &hob))) {
      auto* fv = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(hob);
      if (fv->BaseAddress == address) {
        fv->Header.HobType = EFI_HOB_TYPE_UNUSED;
        return;
      }
    }
  }
}

// The flash layout HOB: the table, its terminating entry included (written as zeros when the section
// ended before one).
VOID AddFlashLayoutHob(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_LAYOUT_TABLE* table) {
  const UINT64 bytes = (UINT64(table->Count) + 1) * sizeof(FLASH_AREA_ENTRY);
  const UINT64 length = sizeof(EFI_HOB_GUID_TYPE) + bytes;
  if (length > kHobMaximumLength) return;
  EFI_HOB_GUID_TYPE* hob = NULL;
  if (EfiError((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, UINT16(length),
                                         reinterpret_cast<VOID**>(&hob))))
    return;
  CopyMem(&hob->Name, const_cast<EFI_GUID*>(&gFlashLayoutHobGuid), sizeof(EFI_GUID));
  UINT8* data = reinterpret_cast<UINT8*>(hob + 1);
  const UINTN entryBytes = UINTN(table->Count) * sizeof(FLASH_AREA_ENTRY);
  CopyMem(data, const_cast<UINT8*>(table->Entries), entryBytes);
  ZeroMem(data + entryBytes, sizeof(FLASH_AREA_ENTRY));
}

}  // namespace

EFI_STATUS EFIAPI FlashLayoutPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  FLASH_LAYOUT_TABLE table;
  if (EfiError(FindFlashLayoutTable(PeiServices, &table))) return EFI_SUCCESS;
  for (UINT32 i = 0; i < table.Count; ++i) {
    FLASH_AREA_ENTRY entry;
    ReadFlashAreaEntry(&table, i, &entry);
    if (entry.Attributes & AREA_PUBLISH_PRE_MEMORY)
      PublishOrRecover(PeiServices, &entry, PublishInPlace(PeiServices, &entry));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashLayoutPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  FLASH_LAYOUT_TABLE table;
  if (EfiError(FindFlashLayoutTable(PeiServices, &table))) return EFI_SUCCESS;
  EFI_BOOT_MODE mode = 0xFFFFFFFF;
  if (EfiError((*PeiServices)->GetBootMode(PeiServices, &mode))) mode = 0xFFFFFFFF;
  for (UINT32 i = 0; i < table.Count; ++i) {
    FLASH_AREA_ENTRY entry;
    ReadFlashAreaEntry(&table, i, &entry);
    if (entry.Attributes & AREA_PUBLISH_POST_MEMORY) {
      PublishOrRecover(PeiServices, &entry, PublishInPlace(PeiServices, &entry));
    } else if ((entry.Attributes & AREA_COPY_TO_MEMORY) && mode != BOOT_ON_S3_RESUME) {
      PublishOrRecover(PeiServices, &entry, CopyAndPublish(PeiServices, &entry));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS PublishDxeVolumes(CONST EFI_PEI_SERVICES** PeiServices) {
  FLASH_LAYOUT_TABLE table;
  if (EfiError(FindFlashLayoutTable(PeiServices, &table))) return EFI_SUCCESS;
  for (UINT32 i = 0; i < table.Count; ++i) {
    FLASH_AREA_ENTRY entry;
    ReadFlashAreaEntry(&table, i, &entry);
    const BOOLEAN dxe = (entry.Attributes & AREA_PUBLISH_DXE) != 0;
    const BOOLEAN inPei = (entry.Attributes & AREA_PUBLISHED_IN_PEI) != 0;
    if (dxe && !inPei) {
      (void)PublishInPlace(PeiServices, &entry);
      if (entry.Attributes & AREA_PUBLISH_NESTED) (void)PublishNestedVolume(PeiServices, &entry);
    } else if (!dxe && inPei) {
      HideVolume(PeiServices, entry.Address);
    }
  }
  AddFlashLayoutHob(PeiServices, &table);
  return EFI_SUCCESS;
}
