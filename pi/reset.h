// SPDX-License-Identifier: MIT
// The Reset PPIs: installed by a platform module outside this image; ResetSystem and ResetSystem2
// forward to them.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

struct EFI_PEI_RESET_PPI {
  EFI_PEI_RESET_SYSTEM ResetSystem;
};

// The current form: a reset type, a status and optional data, and no services pointer.
struct EFI_PEI_RESET2_PPI {
  EFI_PEI_RESET2_SYSTEM ResetSystem;
};

inline constexpr EFI_GUID gEfiPeiReset2PpiGuid = EfiGuid(0x6CC45765, 0xCCE4, 0x42FD, 0xBC56011AAAC6C9A8);

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_RESET_PPI) == 4);
static_assert(sizeof(EFI_PEI_RESET2_PPI) == 4);
#endif
