// SPDX-License-Identifier: MIT
// Four PEIMs for the hosted boot volume, one image each (the linker's entry symbol picks the PEIM):
// a producer that installs a PPI, a consumer whose depex needs it, a PEIM that asks to run again from
// permanent memory, and one that runs first because the apriori file names it. Each leaves a log HOB
// with its file name and the address its entry point ran at.
#include "pi/pei_services.h"
#include "tests/peims/dispatch_peims.h"

namespace {

constexpr EFI_PEI_PPI_DESCRIPTOR kProduced = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              const_cast<EFI_GUID*>(&gKeelDispatchProducedPpiGuid), nullptr};

VOID Log(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services, VOID* entry, EFI_STATUS shadowStatus) {
  VOID* hob = nullptr;
  if ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, kDispatchLogHobLength, &hob) != EFI_SUCCESS)
    return;
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  (*services)->CopyMem(&guidHob->Name, const_cast<EFI_GUID*>(&gKeelDispatchLogHobGuid), sizeof(EFI_GUID));
  auto* record = reinterpret_cast<DISPATCH_LOG_RECORD*>(guidHob + 1);
  (*services)->CopyMem(&record->FileName, file, sizeof(EFI_GUID));
  record->EntryPoint = UINT32(reinterpret_cast<UINTN>(entry));
  record->ShadowStatus = UINT32(shadowStatus);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DispatchProducerEntry(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
  Log(file, services, reinterpret_cast<VOID*>(&DispatchProducerEntry), 0);
  return (*services)->InstallPpi(services, &kProduced);
}

extern "C" EFI_STATUS EFIAPI DispatchConsumerEntry(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
  Log(file, services, reinterpret_cast<VOID*>(&DispatchConsumerEntry), 0);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI DispatchShadowEntry(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
  EFI_STATUS status = (*services)->RegisterForShadow(file);
  Log(file, services, reinterpret_cast<VOID*>(&DispatchShadowEntry), status);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI DispatchAprioriEntry(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
  Log(file, services, reinterpret_cast<VOID*>(&DispatchAprioriEntry), 0);
  return EFI_SUCCESS;
}
