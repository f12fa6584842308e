// SPDX-License-Identifier: MIT
// The PEI services table template, the services-pointer cell below the IDT base, and the status-code
// and reset services.
#pragma once

#include "core/private.h"

// The constant table every foundation instance copies into its ServiceTable.
extern const EFI_PEI_SERVICES kPeiServicesTemplate;

// The four bytes below the IDT base hold the services pointer of the running instance, for code that
// is not handed it. Without an IDT (base below 4) nothing is written and the read gives NULL.
VOID WriteServicesPointer(const EFI_PEI_SERVICES** services);
const EFI_PEI_SERVICES** ReadServicesPointer();

// Services of the services table. They forward to a PPI once one is installed and answer
// EFI_NOT_AVAILABLE_YET before. They live in a namespace of their own because the Status Code PPI's
// member carries the same name.
namespace core {
EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                                   CONST EFI_STATUS_CODE_DATA* Data);
EFI_STATUS EFIAPI ResetSystem(CONST EFI_PEI_SERVICES** PeiServices);
// Forwards to the Reset2 PPI. Without one, every type but a shutdown goes to the Reset PPI; when
// nothing can carry out the request, the missing reset is reported (as ResetSystem does) and the call
// returns. Reaches the services through the services-pointer cell, as it is handed none.
VOID EFIAPI ResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
}  // namespace core

// Status codes the foundation reports itself.
constexpr EFI_STATUS_CODE_TYPE kErrorMinor = 0x40000002;  // error code, minor severity
constexpr EFI_STATUS_CODE_TYPE kErrorMajor = 0x80000002;  // error code, major severity
constexpr EFI_STATUS_CODE_VALUE kResetNotAvailable = 0x030F8001;
constexpr EFI_STATUS_CODE_VALUE kMemoryNotInstalled = 0x030F8002;
constexpr EFI_STATUS_CODE_VALUE kMemoryInstalledAgain = 0x030F8003;
constexpr EFI_STATUS_CODE_VALUE kDxeIplNotFound = 0x03028000;

// ReportStatusCode with instance 0, no caller ID and no data; the result is of no use to the reporter.
inline VOID ReportError(const EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  (*services)->ReportStatusCode(services, type, value, 0, nullptr, nullptr);
}
