// SPDX-License-Identifier: MIT
// The firmware build's foundation copy: the foundation's own file in the boot volume, loaded into
// permanent memory.
#include "core/migration.h"

EFI_STATUS LoadFoundationImage(CORE_PRIVATE_DATA* priv, CORE_MAIN_ENTRY* coreMain) {
  return LoadFoundationFromVolume(priv, coreMain);
}
