// SPDX-License-Identifier: MIT
// The foundation's Load File PPI.
#include "core/peim_load.h"

VOID PublishLoadFilePpi(CORE_PRIVATE_DATA* priv) {
  // No loader exists yet; nothing is published.
  (void)priv;
}
