// SPDX-License-Identifier: MIT
// PEIM loading: the foundation's Load File PPI and LoadPeimImage.
#pragma once

#include "core/private.h"

// Publishes the foundation's Load File PPI (first entry) or reinstalls it (second entry).
VOID PublishLoadFilePpi(CORE_PRIVATE_DATA* priv);
