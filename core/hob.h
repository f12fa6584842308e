// SPDX-License-Identifier: MIT
// The HOB list: the hand-off information table (PHIT) at its head, appending HOBs, the boot mode kept in
// the PHIT, and the walkers and module-HOB builder other modules use.
#pragma once

#include "core/private.h"

// A HOB is at least its 8-byte header; lengths are multiples of 8 and fit the 16-bit length field.
constexpr UINT16 kHobMinimumLength = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr UINT16 kHobMaximumLength = 0xFFF8;
// The PHIT and the end-of-list HOB behind it: the smallest list.
constexpr UINT32 kHobListMinimum = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);

// Builds a list over [base, base + length): the PHIT at base with the given boot mode, the end HOB right
// after it. EFI_INVALID_PARAMETER when the range cannot hold both, or does not lie below 4 GiB.
EFI_STATUS BuildPhit(EFI_BOOT_MODE bootMode, VOID* base, UINT64 length);

// Services of the services table.
EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES** PeiServices, VOID** HobList);
// Appends a HOB of Length rounded up to 8; only its header is written. EFI_INVALID_PARAMETER for a NULL
// out pointer, the end-of-list type, or a length that cannot form a walkable HOB (below 8, above
// 0xFFF8); EFI_OUT_OF_RESOURCES
// when the free range is too small, the list unchanged. *Hob is NULL after any failure.
EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length, VOID** Hob);

// The next HOB of the type after *hob (never *hob itself). EFI_NOT_FOUND when none follows before the
// end of the list, when *hob is the end HOB, or when the walk meets a HOB too short to step over or one
// that would wrap the address space; *hob is then unchanged.
EFI_STATUS NextHobOfType(UINT16 type, VOID** hob);
// The next GUID-extension HOB after *hob whose name is guid. Pass the list head for the first match and
// the last match to continue.
EFI_STATUS NextGuidHob(const EFI_GUID* guid, VOID** hob);

// Appends a module memory-allocation HOB (72 bytes) for an image loaded at base.
EFI_STATUS AddModuleHob(const EFI_PEI_SERVICES** services, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                        EFI_MEMORY_TYPE memoryType, const EFI_GUID* moduleName, EFI_PHYSICAL_ADDRESS entryPoint);

// The PHIT of the current list.
inline EFI_HOB_HANDOFF_INFO_TABLE* Phit(const EFI_PEI_SERVICES** services) {
  return PrivateFromServices(services)->HobList;
}

inline VOID* HobAt(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<VOID*>(UINTN(address)); }
inline EFI_PHYSICAL_ADDRESS AddressOf(const VOID* p) { return reinterpret_cast<UINTN>(p); }
