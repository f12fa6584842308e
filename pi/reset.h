// SPDX-License-Identifier: MIT
// The Reset PPI: installed by a platform module outside this image; ResetSystem forwards to it.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

struct EFI_PEI_RESET_PPI {
  EFI_PEI_RESET_SYSTEM ResetSystem;
};

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_RESET_PPI) == 4);
#endif
