// SPDX-License-Identifier: MIT
// Steps of the DXE IPL shared between its files.
#pragma once

#include "pi/pei_services.h"

// Every memory type information GUID HOB already in the list becomes unused.
VOID RetireMemoryTypeInformation(CONST EFI_PEI_SERVICES** PeiServices);
// A new memory type information HOB from "MemoryTypeInformation" ("PreviousMemoryTypeInformation" on
// an S4 resume), or from the built-in table when the variable cannot be read, is larger than 120 bytes
// or is not a list of types below 14 ended by the type-14 entry. Without room for the HOB nothing is
// left.
VOID PublishMemoryTypeInformation(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE mode);

inline UINT32 Load32Le(const UINT8* p) {
  return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
}
