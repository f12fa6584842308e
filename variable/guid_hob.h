// SPDX-License-Identifier: MIT
// GUID HOB routines of the built-in modules: find a GUID extension HOB by name, the next one after a
// given HOB, and create one. All go through the services table.
#pragma once

#include "pi/hob.h"
#include "pi/pei_services.h"

// The first GUID HOB named Guid: returns its payload and leaves *Hob on it; NULL when there is none,
// with *Hob on the end HOB (or on the HOB where a damaged list stops the walk).
VOID* LocateGuidHob(CONST EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, EFI_HOB_GENERIC_HEADER** Hob);

// The next GUID HOB named Guid after *Hob (which stays put when it is the end HOB).
VOID* LocateNextGuidHob(CONST EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, EFI_HOB_GENERIC_HEADER** Hob);

// Creates a GUID HOB with a payload of PayloadSize bytes; returns the payload or NULL.
VOID* AddGuidHob(CONST EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN PayloadSize);

// The payload size of a GUID HOB found by the routines above.
inline UINTN GuidHobPayloadSize(const EFI_HOB_GENERIC_HEADER* hob) {
  return hob->HobLength > sizeof(EFI_HOB_GUID_TYPE) ? hob->HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
}
