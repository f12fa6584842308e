// SPDX-License-Identifier: MIT
// The attribute lookup's cache HOB, for callers that look up several matches of one key and find the
// HOB once for all of them.
#pragma once

#include "pi/pei_services.h"
#include "pi/status_code.h"

// The cache HOB's payload, created (empty) on first use. NULL when it cannot be created, or when a HOB
// of that name is too small to hold it: lookups then scan the table.
ATTRIBUTE_CACHE* AttributeCacheOf(CONST EFI_PEI_SERVICES** PeiServices);

// FindStatusCodeAttribute with the cache already found (or NULL).
BOOLEAN FindAttributeInCache(ATTRIBUTE_CACHE* Cache, EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                             UINT32* State, UINT32* Index);
