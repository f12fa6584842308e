// SPDX-License-Identifier: MIT
// The hosted Stall PPI: the simulated clock moves on by the time asked for.
#include "sim/stall.h"

#include "pi/status_code.h"
#include "sim/machine.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI Stall(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_STALL_PPI* This, UINTN Microseconds) {
  M().clockUs += Microseconds;
  M().stalls.push_back(Microseconds);
  return EFI_SUCCESS;
}

EFI_PEI_STALL_PPI g_stallPpi = {1, Stall};
EFI_PEI_PPI_DESCRIPTOR g_stallDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            const_cast<EFI_GUID*>(&gEfiPeiStallPpiGuid), &g_stallPpi};

}  // namespace

EFI_PEI_PPI_DESCRIPTOR* StallPpiDescriptor() { return &g_stallDescriptor; }

}  // namespace sim
