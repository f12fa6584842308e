// SPDX-License-Identifier: MIT
// Test PEIM for the QEMU error-log case: reports a memory error whose attribute row has the log code
// 0x03808192 and no beep class, so the status code module logs the byte 0x92 and goes on at once.
#include "board/lib/log.h"

extern "C" EFI_STATUS EFIAPI ErrorLogProbeEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                CONST EFI_PEI_SERVICES** PeiServices) {
  constexpr EFI_STATUS_CODE_TYPE kMajorError = 0x80000002;
  constexpr EFI_STATUS_CODE_VALUE kMemoryError = 0x00051005;
  board::Log(PeiServices, "ErrorLogProbe: reporting 0x00051005\n");
  (*PeiServices)->ReportStatusCode(PeiServices, kMajorError, kMemoryError, 0, nullptr, nullptr);
  return EFI_SUCCESS;
}
