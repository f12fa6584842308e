// SPDX-License-Identifier: MIT
// The Decompress PPI: turns a compression section into the section stream it encloses.
#pragma once

#include "pi/base.h"
#include "pi/fv.h"

struct EFI_PEI_DECOMPRESS_PPI;

// On success *OutputBuffer is the enclosed section stream and *OutputSize its length in bytes.
typedef EFI_STATUS(EFIAPI* EFI_PEI_DECOMPRESS_DECOMPRESS)(CONST EFI_PEI_DECOMPRESS_PPI* This,
                                                           CONST EFI_COMPRESSION_SECTION* InputSection,
                                                           VOID** OutputBuffer, UINTN* OutputSize);

struct EFI_PEI_DECOMPRESS_PPI {
  EFI_PEI_DECOMPRESS_DECOMPRESS Decompress;
};

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_DECOMPRESS_PPI) == 4);
#endif
