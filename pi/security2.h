// SPDX-License-Identifier: MIT
// The Security2 PPI: the platform's verdict on whether a PEIM may run now.
#pragma once

#include "pi/pei_services.h"

struct EFI_PEI_SECURITY2_PPI;

// Sets *DeferExecution when the file must not run yet; the status reports the authentication result.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SECURITY_AUTHENTICATION_STATE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                                   CONST EFI_PEI_SECURITY2_PPI* This,
                                                                   UINT32 AuthenticationStatus,
                                                                   EFI_PEI_FV_HANDLE FvHandle,
                                                                   EFI_PEI_FILE_HANDLE FileHandle,
                                                                   BOOLEAN* DeferExecution);

struct EFI_PEI_SECURITY2_PPI {
  EFI_PEI_SECURITY_AUTHENTICATION_STATE AuthenticationState;
};

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_SECURITY2_PPI) == 4);
#endif
