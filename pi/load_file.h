// SPDX-License-Identifier: MIT
// The Load File PPI: loads the image of a firmware file and reports where it lies and where it starts.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

struct EFI_PEI_LOAD_FILE_PPI;

// ImageAddress and ImageSize may be NULL. AuthenticationState receives the loader's verdict.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOAD_FILE)(CONST EFI_PEI_LOAD_FILE_PPI* This, EFI_PEI_FILE_HANDLE FileHandle,
                                               EFI_PHYSICAL_ADDRESS* ImageAddress, UINT64* ImageSize,
                                               EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32* AuthenticationState);

struct EFI_PEI_LOAD_FILE_PPI {
  EFI_PEI_LOAD_FILE LoadFile;
};

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_LOAD_FILE_PPI) == 4);
#endif
