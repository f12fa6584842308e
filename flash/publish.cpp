// SPDX-License-Identifier: MIT
// Validation and publication of one volume: its FV HOB and its FV-info PPI.
#include "core/ffs.h"
#include "core/hob.h"
#include "core/primitives.h"
#include "flash/flash_layout.h"
#include "pi/guids.h"

namespace {

// Build-time validation hooks, run in order until one refuses; none in this configuration, so
// validation is the header check alone.
constexpr FLASH_VALIDATION_HOOK kValidationHooks[] = {NULL};

constexpr UINT64 kAddressSpace = UINT64(1) << 32;
constexpr UINT64 kVolumeAlignment = 8;
constexpr UINT32 kSignatureOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature);
constexpr UINT32 kFileSystemOffset = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid);
constexpr UINT32 kFilterFlagOffset = KEEL_OFFSET_OF(VOLUME_FILTER_HOB_DATA, Flag);

// The range of an entry is read only when it lies below 4 GiB and holds a volume header.
BOOLEAN RangeReadable(const FLASH_AREA_ENTRY* e) {
  return e->Address < kAddressSpace && e->Size >= kFvHeaderMinimum && e->Size <= kAddressSpace - e->Address;
}

// While a volume filter HOB with flag 0 and a non-zero value exists, only volumes with a DXE core file
// are announced. A filter HOB too short for its two fields is not taken as one.
BOOLEAN FilterRejects(CONST EFI_PEI_SERVICES** PeiServices, const EFI_FIRMWARE_VOLUME_HEADER* volume) {
  VOID* hob = NULL;
  (*PeiServices)->GetHobList(PeiServices, &hob);
  if (hob == NULL || EfiError(NextGuidHob(&gVolumeFilterHobGuid, &hob))) return FALSE;
  const auto* header = static_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
  if (header->HobLength < sizeof(EFI_HOB_GUID_TYPE) + kFilterFlagOffset + 1) return FALSE;
  const UINT8* data = BytesOf(hob) + sizeof(EFI_HOB_GUID_TYPE);
  if (data[kFilterFlagOffset] != 0 || Get64(data) == 0) return FALSE;
  EFI_PEI_FILE_HANDLE file = NULL;
  return EfiError((*PeiServices)->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_DXE_CORE,
                                                  const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(volume), &file))
             ? TRUE
             : FALSE;
}

}  // namespace

EFI_STATUS PublishVolume(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_AREA_ENTRY* Entry, BOOLEAN ValidateOnly) {
  for (const FLASH_VALIDATION_HOOK* hook = kValidationHooks; *hook != NULL; ++hook)
    if (!(*hook)(PeiServices, Entry, Entry->Attributes)) return EFI_VOLUME_CORRUPTED;
  if (!RangeReadable(Entry)) return EFI_VOLUME_CORRUPTED;
  const auto* fv = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(HobAt(Entry->Address));
  if (Get32(BytesOf(fv) + kSignatureOffset) != EFI_FVH_SIGNATURE) return EFI_VOLUME_CORRUPTED;
  // A header the foundation would refuse (a length past the entry, a header outside the volume) is as
  // damaged as a missing signature.
  if (EfiError(CheckVolumeMapping(fv, Entry->Size))) return EFI_VOLUME_CORRUPTED;
  if (ValidateOnly) return EFI_SUCCESS;

  EFI_HOB_FIRMWARE_VOLUME* hob = NULL;
  EFI_STATUS status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME),
                                                reinterpret_cast<VOID**>(&hob));
  if (EfiError(status)) return status;
  hob->BaseAddress = Entry->Address;
  hob->Length = Entry->Size;
  return InstallFvInfoPpi(PeiServices, fv, Entry->Size, NULL, NULL);
}

EFI_STATUS CheckAreaAlignment(const FLASH_AREA_ENTRY* Entry) {
  return (Entry->Address & (kVolumeAlignment - 1)) == 0 ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

EFI_STATUS InstallFvInfoPpi(CONST EFI_PEI_SERVICES** PeiServices, const EFI_FIRMWARE_VOLUME_HEADER* Volume,
                            UINT32 Size, EFI_GUID* ParentFvName, EFI_GUID* ParentFileName) {
  if (FilterRejects(PeiServices, Volume)) return EFI_VOLUME_FULL;
  FV_INFO_RECORD* record = NULL;
  if (EfiError((*PeiServices)->AllocatePool(PeiServices, sizeof(FV_INFO_RECORD), reinterpret_cast<VOID**>(&record))) ||
      record == NULL)
    return EFI_VOLUME_FULL;
  record->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  record->Descriptor.Guid = GuidPtr(gEfiPeiFirmwareVolumeInfoPpiGuid);
  record->Descriptor.Ppi = &record->Info;
  // A nested volume may sit only 4-byte aligned: its header is read as bytes.
  CopyMem(&record->Info.FvFormat, const_cast<UINT8*>(BytesOf(Volume) + kFileSystemOffset), sizeof(EFI_GUID));
  record->Info.FvInfo = const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(Volume);
  record->Info.FvInfoSize = Size;
  record->Info.ParentFvName = ParentFvName;
  record->Info.ParentFileName = ParentFileName;
  return (*PeiServices)->InstallPpi(PeiServices, &record->Descriptor);
}
