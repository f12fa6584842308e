// SPDX-License-Identifier: MIT
// The status code module: the Status Code PPI, its constant routing lists, the text of a status code
// and the COM1 output.
#pragma once

#include "pi/pei_services.h"
#include "pi/status_code.h"

// The text buffer of one report.
constexpr UINTN kStatusTextSize = 256;

// Routing list members, by list.
typedef EFI_STATUS (*STATUS_CODE_INIT_ROUTINE)(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
typedef EFI_STATUS (*STATUS_CODE_ROUTINE)(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                          EFI_STATUS_CODE_VALUE Value);
typedef EFI_STATUS (*STATUS_STRING_ROUTINE)(CONST EFI_PEI_SERVICES** PeiServices, const CHAR8* Text);
typedef EFI_STATUS (*STATUS_DATA_ROUTINE)(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                          EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                                          CONST EFI_STATUS_CODE_DATA* Data);
typedef UINT8 (*CHECKPOINT_ROUTINE)(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Checkpoint);
typedef VOID (*ERROR_ACTION_ROUTINE)(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_VALUE Value);

struct ERROR_ACTION {
  EFI_STATUS_CODE_VALUE Value;  // 0 ends the table
  ERROR_ACTION_ROUTINE Action;
};

// The lists, each ended by a NULL entry (the action table by a Value of 0).
extern const STATUS_CODE_INIT_ROUTINE StatusCodeInitList[];
extern const STATUS_CODE_ROUTINE StatusCodeList[];
extern const STATUS_STRING_ROUTINE StatusStringList[];
extern const STATUS_DATA_ROUTINE StatusDataList[];
extern const CHECKPOINT_ROUTINE CheckpointList[];
extern const ERROR_ACTION ErrorActionTable[];

// Pre-memory init-list entry: runs StatusCodeInitList, then installs the Status Code PPI.
EFI_STATUS EFIAPI StatusCodeEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

// The PPI member: fans the code out through the lists. Always EFI_SUCCESS.
EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                                   CONST EFI_STATUS_CODE_DATA* Data);

// Fills Buffer (kStatusTextSize bytes) with the code's text: a string, a debug message, an assertion
// or an error line. Leaves it empty when the code has no text or its data is malformed.
VOID StatusCodeToText(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, CONST EFI_STATUS_CODE_DATA* Data,
                      CHAR8* Buffer);

// COM1 at 0x3F8, 115200 baud, 8 data bits, no parity, 2 stop bits.
EFI_STATUS SerialPortInit(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
// Waits a bounded time for the transmitter; true when the byte was written.
bool SerialWriteByte(UINT8 Byte);
// Sends Text, a line feed as CR LF; a character that cannot be sent after its retries drops the rest.
EFI_STATUS SerialWriteString(CONST EFI_PEI_SERVICES** PeiServices, const CHAR8* Text);
// Waits through the Stall PPI; returns at once when there is none.
VOID StallMicroseconds(CONST EFI_PEI_SERVICES** PeiServices, UINTN Microseconds);

// Serial transmit bounds: line-status reads per byte, attempts per character, pause between attempts.
constexpr UINT32 kSerialReadyPolls = 512;
constexpr UINT32 kSerialAttempts = 17;
constexpr UINTN kSerialRetryStallUs = 1000;
