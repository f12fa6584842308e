// SPDX-License-Identifier: MIT
// The PEIM dispatcher: walks the dispatch FV table and runs every PEIM whose dependencies are met.
#pragma once

#include "core/private.h"

// Runs dispatch passes until no PEIM can be run. Returns only when permanent memory was never installed
// in this instance or when dispatch is finished.
VOID PeiDispatcher(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv);

// First foundation entry: registers the Security2 dispatch notification.
VOID RegisterSecurity2Notification(CORE_PRIVATE_DATA* priv);
