// SPDX-License-Identifier: MIT
// Test PEIM for the QEMU beep case: once the Stall PPI is there, reports the memory error whose
// attribute row has beep class 1 (no memory detected), so the status code module plays its pattern.
#include "board/lib/log.h"

extern "C" EFI_STATUS EFIAPI BeepProbeEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  constexpr EFI_STATUS_CODE_TYPE kMajorError = 0x80000002;
  constexpr EFI_STATUS_CODE_VALUE kNoMemoryDetected = 0x00051009;
  board::Log(PeiServices, "BeepProbe: reporting 0x00051009\n");
  EFI_STATUS s = (*PeiServices)->ReportStatusCode(PeiServices, kMajorError, kNoMemoryDetected, 0, nullptr, nullptr);
  board::Line line(PeiServices);
  line.Str("BeepProbe: ReportStatusCode returned ").Hex(s).Str("\n");
  line.Send();
  return EFI_SUCCESS;
}
