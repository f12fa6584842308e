// SPDX-License-Identifier: MIT
// The error log in numbered variables, and the pending error HOBs before the variables exist.
#include "statuscode/error_log.h"

#include "core/primitives.h"
#include "pi/error_log.h"
#include "pi/guids.h"
#include "pi/hob.h"
#include "pi/platform_data.h"
#include "statuscode/checkpoint.h"
#include "statuscode/checkpoint_tables.h"
#include "variable/guid_hob.h"

namespace {

// The State FindLogCode leaves once it has given a directly reported log code.
constexpr UINT32 kDirectCodeGiven = 0x80000000;

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kFlushNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    GuidPtr(gNumberedVariablePpiGuid), FlushPendingErrors};

const NUMBERED_VARIABLE_PPI* VariablePpi(CONST EFI_PEI_SERVICES** services) {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  if (EfiError((*services)->LocatePpi(services, &gNumberedVariablePpiGuid, 0, &descriptor, &ppi))) return nullptr;
  return static_cast<const NUMBERED_VARIABLE_PPI*>(ppi);
}

bool SlotFree(CONST EFI_PEI_SERVICES** services, const NUMBERED_VARIABLE_PPI* ppi, UINT32 id) {
  UINT8 first = 0;
  UINT32 size = sizeof(first);
  EFI_STATUS status = ppi->Get(services, id, &gErrorLogVendorGuid, &size, &first);
  return status == EFI_NOT_FOUND || (!EfiError(status) && first == 0);
}

}  // namespace

BOOLEAN FindLogCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                    EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Code) {
  if (*State == kDirectCodeGiven) return FALSE;
  // Only the upper 24 bits name a log code; a mask test of single bits would take 0x03808100 | x too.
  if (*State == 0 && (Value & kErrorLogCodeMask) == kErrorLogCodeBase) {
    *Code = Value;
    *State = kDirectCodeGiven;
    return TRUE;
  }
  UINT32 index;
  for (UINT32 n = 0; n < kStatusCodeAttributeCount && FindStatusCodeAttribute(PeiServices, CodeType, Value, State,
                                                                               &index);
       ++n) {
    UINT32 code = StatusCodeAttributeTable[index].LogCode;
    if (code == 0) continue;
    *Code = code;
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS LogErrorCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                        EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                        CONST EFI_STATUS_CODE_DATA* Data) {
  if ((CodeType & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE) return EFI_SUCCESS;
  UINT32 state = 0, code;
  if (!FindLogCode(PeiServices, CodeType, Value, &state, &code)) return EFI_SUCCESS;
  return RecordErrorCode(PeiServices, code, 0);
}

EFI_STATUS RecordErrorCode(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Code, UINT32 Extra) {
  if (Code == 0) return EFI_SUCCESS;
  const NUMBERED_VARIABLE_PPI* ppi = VariablePpi(PeiServices);
  if (ppi != nullptr) return StoreErrorPair(PeiServices, UINT8(Code), UINT8(Extra), ppi);
  VOID* hob = nullptr;
  EFI_STATUS status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                                UINT16(sizeof(EFI_HOB_GUID_TYPE) + sizeof(PENDING_ERROR)), &hob);
  if (EfiError(status)) return status;
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  CopyRecord(&guidHob->Name, &gPendingErrorHobGuid);
  PENDING_ERROR pending = {};
  pending.Code = Code;
  pending.Extra = Extra;
  CopyMem(guidHob + 1, &pending, sizeof(pending));
  return EFI_SUCCESS;
}

EFI_STATUS StoreErrorPair(CONST EFI_PEI_SERVICES** PeiServices, UINT8 First, UINT8 Second,
                          CONST NUMBERED_VARIABLE_PPI* VariablePpi) {
  if (VariablePpi == nullptr || VariablePpi->Get == nullptr || VariablePpi->Set == nullptr)
    return EFI_INVALID_PARAMETER;
  // A slot is taken once its first byte is written, so that byte goes last: a pair that cannot be
  // written whole leaves the slot free and goes on to the next one, and no code is ever kept twice.
  for (UINT32 id : kErrorLogSlotIds) {
    if (!SlotFree(PeiServices, VariablePpi, id)) continue;
    if (EfiError(VariablePpi->Set(PeiServices, id + 1, &gErrorLogVendorGuid, 1, &Second))) continue;
    if (!EfiError(VariablePpi->Set(PeiServices, id, &gErrorLogVendorGuid, 1, &First))) return EFI_SUCCESS;
  }
  UINT8 list[kErrorLogOverflowRoom];
  UINT32 size = sizeof(list);
  EFI_STATUS status = VariablePpi->Get(PeiServices, kErrorLogOverflowId, &gErrorLogVendorGuid, &size, list);
  if (status == EFI_NOT_FOUND)
    size = 0;
  else if (EfiError(status))
    return status;
  if (size >= kErrorLogOverflowRoom) return EFI_OUT_OF_RESOURCES;
  // Pairs only: a stored odd size loses its odd byte rather than letting the list grow past its room.
  UINT32 at = size & ~1u;
  list[at] = First;
  list[at + 1] = Second;
  return VariablePpi->Set(PeiServices, kErrorLogOverflowId, &gErrorLogVendorGuid, at + 2, list);
}

EFI_STATUS EFIAPI FlushPendingErrors(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                     VOID* Ppi) {
  auto services = const_cast<CONST EFI_PEI_SERVICES**>(PeiServices);
  const NUMBERED_VARIABLE_PPI* ppi = VariablePpi(services);
  if (ppi == nullptr || ppi->Set == nullptr) return EFI_NOT_FOUND;
  ppi->Set(services, kErrorLogOverflowId, &gErrorLogVendorGuid, 0, nullptr);
  VOID* list = nullptr;
  if (EfiError((*services)->GetHobList(services, &list)) || list == nullptr) return EFI_NOT_FOUND;
  UINT32 stored = 0;
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  for (VOID* p = LocateGuidHob(services, &gPendingErrorHobGuid, &hob); p != nullptr && stored < kFlushedPendingCodes;
       p = LocateNextGuidHob(services, &gPendingErrorHobGuid, &hob)) {
    if (GuidHobPayloadSize(hob) < sizeof(PENDING_ERROR)) continue;  // not one of ours
    auto* pending = static_cast<PENDING_ERROR*>(p);
    if (pending->Flushed == kPendingErrorFlushed) continue;  // stored by an earlier flush
    EFI_STATUS status = StoreErrorPair(services, UINT8(pending->Code), UINT8(pending->Extra), ppi);
    if (EfiError(status)) return status;
    pending->Flushed = kPendingErrorFlushed;
    ++stored;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ErrorLogInit(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (*PeiServices)->NotifyPpi(PeiServices, &kFlushNotify);
  return FlushPendingErrors(const_cast<EFI_PEI_SERVICES**>(PeiServices), nullptr, nullptr);
}
