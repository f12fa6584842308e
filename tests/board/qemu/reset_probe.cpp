// SPDX-License-Identifier: MIT
// Test PEIM for the QEMU reset case: once the Reset PPI is there, asks the foundation to reset the
// system (the ResetSystem service forwards to the board's Reset PPI).
#include "board/lib/log.h"

extern "C" EFI_STATUS EFIAPI ResetProbeEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  board::Log(PeiServices, "ResetProbe: calling ResetSystem\n");
  EFI_STATUS s = (*PeiServices)->ResetSystem(PeiServices);
  board::Line line(PeiServices);
  line.Str("ResetProbe: ResetSystem returned ").Hex(s).Str("\n");
  line.Send();
  return s;
}
