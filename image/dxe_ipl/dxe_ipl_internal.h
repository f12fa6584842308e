// SPDX-License-Identifier: MIT
// Steps of the DXE IPL shared between its files.
#pragma once

#include "pi/pei_services.h"

// Every memory type information GUID HOB already in the list becomes unused.
VOID RetireMemoryTypeInformation(CONST EFI_PEI_SERVICES** PeiServices);
// A new memory type information HOB from "MemoryTypeInformation" ("PreviousMemoryTypeInformation" on
// an S4 resume), or from the built-in table when the variable cannot be read, is larger than 120 bytes
// or is not a list ended by an entry of type 14, 15 or 16 with only smaller types before it. The HOB
// holds the entries of types below 14, then {14, n}, {15, n} and the end entry {16, 0}, n the pages the
// source gave the type (else 0). Without room for the HOB nothing is left.
VOID PublishMemoryTypeInformation(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE mode);

inline UINT32 Load32Le(const UINT8* p) {
  return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
}
