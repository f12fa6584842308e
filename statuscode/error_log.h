// SPDX-License-Identifier: MIT
// The error log: selected error codes kept in numbered variables (three slots, then an overflow list
// of three pairs), parked in pending error HOBs until the numbered-variable service exists.
#pragma once

#include "pi/numbered_variable.h"
#include "pi/pei_services.h"
#include "pi/status_code.h"

// StatusDataList member: logs the code's log byte when it is an error with a log code.
EFI_STATUS LogErrorCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                        EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                        CONST EFI_STATUS_CODE_DATA* Data);
// The code to log: a value of the log-code form itself (once per State), else the first non-zero log
// code of the attribute rows matching the code.
BOOLEAN FindLogCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                    EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Code);
// Stores (low byte of Code, low byte of Extra) through the numbered-variable PPI, or parks it in a
// pending error HOB while there is none.
EFI_STATUS RecordErrorCode(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Code, UINT32 Extra);
// Puts one pair into the first free slot, else appends it to the overflow list. EFI_OUT_OF_RESOURCES
// when the log is full.
EFI_STATUS StoreErrorPair(CONST EFI_PEI_SERVICES** PeiServices, UINT8 First, UINT8 Second,
                          CONST NUMBERED_VARIABLE_PPI* VariablePpi);
// Notification on the numbered-variable PPI: clears the overflow list and stores the pending codes not
// stored before.
EFI_STATUS EFIAPI FlushPendingErrors(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                     VOID* Ppi);
// StatusCodeInitList member: registers the flush on the numbered-variable PPI and flushes once.
EFI_STATUS ErrorLogInit(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

// The pending codes a flush stores, at most.
constexpr UINT32 kFlushedPendingCodes = 3;
