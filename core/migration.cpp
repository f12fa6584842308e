// SPDX-License-Identifier: MIT
// Migration to permanent memory.
#include "core/migration.h"

VOID SwitchToPermanentMemory(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv) {
  // Until the move exists, dispatch goes on in this instance: the HOB list is already in permanent
  // memory, only the stack and the code stay where they are.
  (void)secCoreData;
  priv->SwitchStackPending = 0;
}
