// SPDX-License-Identifier: MIT
// The PEIMs of the hosted boot volume, one image each (the linker's entry symbol picks the PEIM): a
// producer that installs a PPI, a consumer whose depex needs it, a PEIM that asks to run again from
// permanent memory, one that runs first because the apriori file names it, the memory PEIM that installs
// the simulated machine's permanent memory, and one that lies compressed in its file and so can run only
// once memory and the Decompress PPI exist. Each leaves a log HOB with its file name and the address its
// entry point ran at.
#include "pi/guids.h"
#include "pi/pei_services.h"
#include "sim/boot/peims/dispatch_peims.h"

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

namespace {

constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kRamAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

}  // namespace

// Describes the permanent memory and the processor for the later phases, then installs the memory.
// The log record comes last, so it lands in the list the move into memory made.
extern "C" EFI_STATUS EFIAPI DispatchMemoryEntry(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
  VOID* hob = nullptr;
  EFI_STATUS status =
      (*services)->CreateHob(services, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &hob);
  if (EfiError(status)) return status;
  auto* ram = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
  ram->Owner = EFI_GUID{};
  ram->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  ram->ResourceAttribute = kRamAttributes;
  ram->PhysicalStart = kDispatchPermanentMemoryBase;
  ram->ResourceLength = kDispatchPermanentMemorySize;

  status = (*services)->CreateHob(services, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), &hob);
  if (EfiError(status)) return status;
  auto* cpu = static_cast<EFI_HOB_CPU*>(hob);
  cpu->SizeOfMemorySpace = kDispatchAddressWidth;
  cpu->SizeOfIoSpace = 16;
  for (UINT8& b : cpu->Reserved) b = 0;

  status = (*services)->InstallPeiMemory(services, kDispatchPermanentMemoryBase, kDispatchPermanentMemorySize);
  Log(file, services, reinterpret_cast<VOID*>(&DispatchMemoryEntry), 0);
  return status;
}

extern "C" EFI_STATUS EFIAPI DispatchCompressedEntry(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
  Log(file, services, reinterpret_cast<VOID*>(&DispatchCompressedEntry), 0);
  return EFI_SUCCESS;
}
