// SPDX-License-Identifier: MIT
// Beep codes: error codes whose attribute row has a beep class sound a pattern of three groups of
// beeps on the PC speaker (counter 2 of the 8254, gated through port 0x61), timed by the Stall PPI.
#pragma once

#include "pi/pei_services.h"
#include "pi/status_code.h"
#include "statuscode/beep_tables.h"

// StatusDataList member: sounds the pattern of an error code's beep class, unless the status-output
// suppression PPI says no.
EFI_STATUS BeepOnError(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                       CONST EFI_STATUS_CODE_DATA* Data);
// The first beep class (other than 3, none) of the attribute rows matching the code.
BOOLEAN FindBeepClass(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                      EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Class);
VOID BeepPattern(CONST EFI_PEI_SERVICES** PeiServices, UINT8 Pattern);
VOID BeepCount(CONST EFI_PEI_SERVICES** PeiServices, UINT8 Count);
// Starts counter 2 on the note's divisor and opens the speaker gate.
VOID SpeakerToneOn(UINT8 Note, UINT8 Octave);
// Counter 2's divisor for a note (number & 7, one octave from C) and an octave: 1 the table value,
// n > 1 that value shifted right by n - 1, 0 shifted left by 1.
UINT16 SpeakerDivisor(UINT8 Note, UINT8 Octave);
