// SPDX-License-Identifier: MIT
// PEIM dispatcher.
#include "core/dispatcher.h"

VOID PeiDispatcher(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv) {
  // No volume is walked yet: dispatch ends at once.
  (void)secCoreData;
  (void)priv;
}

VOID RegisterSecurity2Notification(CORE_PRIVATE_DATA* priv) { (void)priv; }
