// SPDX-License-Identifier: MIT
// The Status Code PPI: its init-list entry and the fan-out of every code through the routing lists.
#include "statuscode/status_code.h"

#include "pi/guids.h"
#include "statuscode/beep.h"
#include "statuscode/checkpoint.h"
#include "statuscode/error_log.h"

// The routing lists.
constexpr STATUS_CODE_INIT_ROUTINE StatusCodeInitList[] = {SerialPortInit, ErrorLogInit, nullptr};
constexpr STATUS_CODE_ROUTINE StatusCodeList[] = {CheckpointRouter, nullptr};
constexpr STATUS_STRING_ROUTINE StatusStringList[] = {SerialWriteString, nullptr};
constexpr STATUS_DATA_ROUTINE StatusDataList[] = {LogErrorCode, BeepOnError, ReportCheckpointTag, nullptr};
constexpr CHECKPOINT_ROUTINE CheckpointList[] = {WritePort80Checkpoint, nullptr};
// No error has an action of its own in this configuration.
constexpr ERROR_ACTION ErrorActionTable[] = {{0, nullptr}};

namespace {

constexpr EFI_PEI_PROGRESS_CODE_PPI kStatusCodePpi = {ReportStatusCode};
// The terminate flag marks this single descriptor as the end of its list. Both constants have
// static storage, so their addresses stay good after StatusCodeEntry returns. The cast is needed
// because the descriptor's PPI pointer is not const.
constexpr EFI_PEI_PPI_DESCRIPTOR kStatusCodeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiStatusCodePpiGuid),
    const_cast<EFI_PEI_PROGRESS_CODE_PPI*>(&kStatusCodePpi)};

}  // namespace

EFI_STATUS EFIAPI StatusCodeEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  // Runs before the install, so the port set-up is done before a report can arrive through the
  // PPI. Results are dropped: a failed routine stops neither the later ones nor the install.
  for (const STATUS_CODE_INIT_ROUTINE* r = StatusCodeInitList; *r != nullptr; ++r) (*r)(FileHandle, PeiServices);
  return (*PeiServices)->InstallPpi(PeiServices, &kStatusCodeDescriptor);
}

EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                                   CONST EFI_STATUS_CODE_DATA* Data) {
  // Goes ahead of the text, since serial output can stall between retries for each character.
  for (const STATUS_CODE_ROUTINE* r = StatusCodeList; *r != nullptr; ++r) (*r)(PeiServices, CodeType, Value);

  CHAR8 text[kStatusTextSize];
  text[0] = 0;
  StatusCodeToText(CodeType, Value, Data, text);
  // A code without text skips the string routines only; the data routines below still get it, with
  // Data as the reporter passed it.
  if (text[0] != 0)
    for (const STATUS_STRING_ROUTINE* r = StatusStringList; *r != nullptr; ++r) (*r)(PeiServices, text);

  for (const STATUS_DATA_ROUTINE* r = StatusDataList; *r != nullptr; ++r)
    (*r)(PeiServices, CodeType, Value, Instance, CallerId, Data);

  // The mask leaves the severity bits out of the comparison, so errors of any severity reach the
  // table.
  if ((CodeType & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) {
    // Value 0 is the end mark, so a code of 0 can have no action. The first entry that matches and
    // has a routine ends the search.
    for (const ERROR_ACTION* a = ErrorActionTable; a->Value != 0; ++a) {
      if (a->Value == Value && a->Action != nullptr) {
        a->Action(PeiServices, Value);
        break;
      }
    }
  }
  return EFI_SUCCESS;
}
