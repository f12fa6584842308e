// SPDX-License-Identifier: MIT
// The services table template, the services-pointer cell, ReportStatusCode and ResetSystem.
#include "core/services.h"

#include "core/dispatcher.h"
#include "core/fv.h"
#include "core/hob.h"
#include "core/memory.h"
#include "core/ppi.h"
#include "core/primitives.h"
#include "pi/guids.h"
#include "pi/reset.h"

namespace {

// The status-code PPI's only member has the signature of the service slot.
struct STATUS_CODE_PPI_VIEW {
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
};

constexpr UINTN kCellSize = sizeof(const EFI_PEI_SERVICES**);

}  // namespace

constexpr EFI_PEI_SERVICES kPeiServicesTemplate = {
    {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, sizeof(EFI_PEI_SERVICES), 0, 0},
    InstallPpi,
    ReInstallPpi,
    LocatePpi,
    NotifyPpi,
    GetBootMode,
    SetBootMode,
    GetHobList,
    CreateHob,
    FfsFindNextVolume,
    FfsFindNextFile,
    FfsFindSectionData,
    InstallPeiMemory,
    AllocatePages,
    AllocatePool,
    CopyMem,
    SetMem,
    core::ReportStatusCode,
    core::ResetSystem,
    nullptr,  // CpuIo: set by the CPU I/O module of the init lists
    nullptr,  // PciCfg: set by the PCI configuration module of the init lists
    FfsFindFileByName,
    FfsGetFileInfo,
    FfsGetVolumeInfo,
    RegisterForShadow,
    FindSectionData3,
    FfsGetFileInfo2,
    core::ResetSystem2,
    FreePages,
};

VOID WriteServicesPointer(const EFI_PEI_SERVICES** services) {
  IA32_DESCRIPTOR idtr;
  ReadIdtr(&idtr);
  if (idtr.Base < kCellSize) return;
  *reinterpret_cast<const EFI_PEI_SERVICES***>(idtr.Base - kCellSize) = services;
}

const EFI_PEI_SERVICES** ReadServicesPointer() {
  IA32_DESCRIPTOR idtr;
  ReadIdtr(&idtr);
  if (idtr.Base < kCellSize) return nullptr;
  return *reinterpret_cast<const EFI_PEI_SERVICES***>(idtr.Base - kCellSize);
}

namespace core {

EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                                   CONST EFI_STATUS_CODE_DATA* Data) {
  auto* ppi = static_cast<const STATUS_CODE_PPI_VIEW*>(LocatePpiInterface(PeiServices, &gEfiPeiStatusCodePpiGuid));
  if (ppi == nullptr || ppi->ReportStatusCode == nullptr) return EFI_NOT_AVAILABLE_YET;
  return ppi->ReportStatusCode(PeiServices, Type, Value, Instance, CallerId, Data);
}

EFI_STATUS EFIAPI ResetSystem(CONST EFI_PEI_SERVICES** PeiServices) {
  auto* ppi = static_cast<const EFI_PEI_RESET_PPI*>(LocatePpiInterface(PeiServices, &gEfiPeiResetPpiGuid));
  if (ppi != nullptr && ppi->ResetSystem != nullptr) return ppi->ResetSystem(PeiServices);
  ReportError(PeiServices, kErrorMinor, kResetNotAvailable);
  return EFI_NOT_AVAILABLE_YET;
}

VOID EFIAPI ResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData) {
  const EFI_PEI_SERVICES** services = ReadServicesPointer();
  if (services == nullptr) return;
  auto* reset2 = static_cast<const EFI_PEI_RESET2_PPI*>(LocatePpiInterface(services, &gEfiPeiReset2PpiGuid));
  if (reset2 != nullptr && reset2->ResetSystem != nullptr) {
    reset2->ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
    return;
  }
  // A platform with only the first Reset PPI can still reset, but not switch off: a shutdown that
  // rebooted instead would bring the machine back up.
  auto* reset = static_cast<const EFI_PEI_RESET_PPI*>(LocatePpiInterface(services, &gEfiPeiResetPpiGuid));
  if (ResetType != EfiResetShutdown && reset != nullptr && reset->ResetSystem != nullptr) {
    reset->ResetSystem(services);
    return;
  }
  ReportError(services, kErrorMinor, kResetNotAvailable);
}

}  // namespace core
