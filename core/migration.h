// SPDX-License-Identifier: MIT
// The move of the foundation into permanent memory after a PEIM installed it.
#pragma once

#include "core/private.h"

// Called by the dispatcher right after the PEIM that installed permanent memory returned. Moves the IDT
// and the private record, reloads the foundation and enters its second CoreMain on the new stack; does
// not return when the move happens.
VOID SwitchToPermanentMemory(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv);
