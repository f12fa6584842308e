// SPDX-License-Identifier: MIT
// The GUIDed section extraction PPI: one instance per section definition GUID, installed under that GUID.
#pragma once

#include "pi/base.h"

struct EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI;

// Authentication status bits of an extraction (and of the section searches that report them).
constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;

// InputSection is the whole GUID-defined section (header included). On success *OutputBuffer holds the
// section stream it encloses, *OutputSize its length and *AuthenticationStatus the extraction's verdict.
typedef EFI_STATUS(EFIAPI* EFI_PEI_EXTRACT_GUIDED_SECTION)(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* This,
                                                            CONST VOID* InputSection, VOID** OutputBuffer,
                                                            UINTN* OutputSize, UINT32* AuthenticationStatus);

struct EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI {
  EFI_PEI_EXTRACT_GUIDED_SECTION ExtractSection;
};

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI) == 4);
#endif
