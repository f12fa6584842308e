// SPDX-License-Identifier: MIT
// Firmware volumes: the dispatch table, the volume list, the file and section searches and the six file
// and volume services.
#pragma once

#include "core/private.h"
#include "pi/fv.h"

// First foundation entry: both lists start with the boot firmware volume; the FV-info callback
// notification is registered.
VOID InitializeFvLists(CORE_PRIVATE_DATA* priv, const EFI_SEC_PEI_HAND_OFF* secCoreData);
