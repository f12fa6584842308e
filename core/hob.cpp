// SPDX-License-Identifier: MIT
// HOB list creation and growth, the boot mode, the list walkers and the module HOB.
#include "core/hob.h"

#include "core/primitives.h"
#include "pi/guids.h"

namespace {

constexpr UINT64 kAddressSpace = UINT64(1) << 32;

VOID WriteHeader(VOID* at, UINT16 type, UINT16 length) {
  auto* h = static_cast<EFI_HOB_GENERIC_HEADER*>(at);
  h->HobType = type;
  h->HobLength = length;
  h->Reserved = 0;
}

}  // namespace

EFI_STATUS BuildPhit(EFI_BOOT_MODE bootMode, VOID* base, UINT64 length) {
  UINT64 b = AddressOf(base);
  if (base == nullptr || length < kHobListMinimum || length > kAddressSpace - b) return EFI_INVALID_PARAMETER;
  auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(base);
  WriteHeader(phit, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = bootMode;
  phit->EfiMemoryBottom = b;
  phit->EfiMemoryTop = b + length;
  phit->EfiFreeMemoryTop = b + length;
  phit->EfiEndOfHobList = b + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  WriteHeader(HobAt(phit->EfiEndOfHobList), EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode) {
  if (BootMode == nullptr) return EFI_INVALID_PARAMETER;
  *BootMode = Phit(PeiServices)->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode) {
  Phit(PeiServices)->BootMode = BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES** PeiServices, VOID** HobList) {
  if (HobList == nullptr) return EFI_INVALID_PARAMETER;
  *HobList = Phit(PeiServices);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length, VOID** Hob) {
  if (Hob == nullptr) return EFI_INVALID_PARAMETER;
  *Hob = nullptr;
  // A length of 0 would stop every walk; above 0xFFF8 the rounding would wrap the 16-bit field. An
  // end-of-list type would end every walk at this HOB and hide all later ones (page allocations among
  // them) from DXE.
  if (Length < kHobMinimumLength || Length > kHobMaximumLength || Type == EFI_HOB_TYPE_END_OF_HOB_LIST)
    return EFI_INVALID_PARAMETER;
  EFI_HOB_HANDOFF_INFO_TABLE* phit = Phit(PeiServices);
  UINT16 rounded = UINT16((Length + 7) & 0xFFF8);
  // A free top below the bottom means no free space, never a huge one.
  UINT64 top = phit->EfiFreeMemoryTop, bottom = phit->EfiFreeMemoryBottom;
  if (top < bottom || top - bottom < rounded) return EFI_OUT_OF_RESOURCES;
  VOID* hob = HobAt(phit->EfiEndOfHobList);
  WriteHeader(hob, Type, rounded);
  phit->EfiEndOfHobList += rounded;
  WriteHeader(HobAt(phit->EfiEndOfHobList), EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  *Hob = hob;
  return EFI_SUCCESS;
}

EFI_STATUS NextHobOfType(UINT16 type, VOID** hob) {
  if (hob == nullptr || *hob == nullptr) return EFI_INVALID_PARAMETER;
  auto* h = static_cast<const EFI_HOB_GENERIC_HEADER*>(*hob);
  // Every step moves forward by at least a header and never past 4 GiB, so the walk ends even on a
  // damaged list.
  for (;;) {
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < kHobMinimumLength) return EFI_NOT_FOUND;
    UINTN here = reinterpret_cast<UINTN>(h);
    UINTN next = here + h->HobLength;
    if (next < here) return EFI_NOT_FOUND;
    h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(next);
    if (h->HobType == type && h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
      *hob = const_cast<EFI_HOB_GENERIC_HEADER*>(h);
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS NextGuidHob(const EFI_GUID* guid, VOID** hob) {
  if (guid == nullptr || hob == nullptr) return EFI_INVALID_PARAMETER;
  VOID* at = *hob;
  for (;;) {
    EFI_STATUS status = NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &at);
    if (EfiError(status)) return status;
    auto* g = static_cast<const EFI_HOB_GUID_TYPE*>(at);
    // A GUID HOB too short to hold its name has none to compare.
    if (g->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) && CompareGuid(&g->Name, guid)) {
      *hob = at;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS AddModuleHob(const EFI_PEI_SERVICES** services, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                        EFI_MEMORY_TYPE memoryType, const EFI_GUID* moduleName, EFI_PHYSICAL_ADDRESS entryPoint) {
  if (moduleName == nullptr) return EFI_INVALID_PARAMETER;
  VOID* at;
  EFI_STATUS status = CreateHob(services, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE), &at);
  if (EfiError(status)) return status;
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(at);
  CopyRecord(&hob->MemoryAllocationHeader.Name, &gEfiHobMemoryAllocModuleGuid);
  hob->MemoryAllocationHeader.MemoryBaseAddress = base;
  hob->MemoryAllocationHeader.MemoryLength = length;
  hob->MemoryAllocationHeader.MemoryType = memoryType;
  ZeroMem(hob->MemoryAllocationHeader.Reserved, sizeof(hob->MemoryAllocationHeader.Reserved));
  CopyRecord(&hob->ModuleName, moduleName);
  hob->EntryPoint = entryPoint;
  return EFI_SUCCESS;
}
