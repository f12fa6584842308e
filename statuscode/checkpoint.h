// SPDX-License-Identifier: MIT
// Checkpoints on port 0x80 and four-character tags on port 0xE0, and the attribute lookup behind tags,
// beeps and the error log.
#pragma once

#include "pi/pei_services.h"
#include "pi/status_code.h"

constexpr UINT16 kTagPort = 0xE0;

// StatusCodeList member: passes the checkpoint of a listed progress or error code to CheckpointList.
EFI_STATUS CheckpointRouter(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                            EFI_STATUS_CODE_VALUE Value);

// CheckpointList member: writes the low byte of Checkpoint to port 0x80 and returns it.
UINT8 WritePort80Checkpoint(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Checkpoint);

// StatusDataList member: writes the code's tag to port 0xE0 as one 32-bit value, unless the code is a
// debug code, has no tag, or the status-output suppression PPI says no.
EFI_STATUS ReportCheckpointTag(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                               EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                               CONST EFI_STATUS_CODE_DATA* Data);

// Next attribute-table index matching (CodeType & 0xFF, Value). *State is the caller's, 0 before the
// first call; the lookup may reset it to 0 when it rebuilds its cache.
BOOLEAN FindStatusCodeAttribute(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Index);

// The uncached search: *State is the table index to start from. Type is compared as CodeType & 0xFF.
BOOLEAN SearchAttributeTable(UINT32 Type, EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Index);

// Whether the status-output suppression PPI is installed with a non-zero first byte (tags and beeps
// are then left out).
BOOLEAN StatusOutputSuppressed(CONST EFI_PEI_SERVICES** PeiServices);

// The tag of the first matching attribute row whose tag id the tag table knows.
BOOLEAN LookupCheckpointTag(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                            EFI_STATUS_CODE_VALUE Value, UINT32* Tag);
