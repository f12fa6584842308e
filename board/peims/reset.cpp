// SPDX-License-Identifier: MIT
// Reset PPI of the q35 board: a hard reset through the ICH9 reset control register at port 0xCF9.
#include "board/lib/log.h"
#include "board/q35/ich9.h"
#include "pi/guids.h"
#include "pi/reset.h"
#include "platform/hw/hw.h"

namespace {

// The reset takes effect within microseconds; a platform that ignores the request is reported as
// such after this many reads of the register (a fixed-length wait without a timer).
constexpr UINT32 kResetWaitReads = 100000;

EFI_STATUS EFIAPI ResetSystem(CONST EFI_PEI_SERVICES** PeiServices) {
  board::Log(PeiServices, "Reset: system reset through port 0xCF9\n");
  // SYS_RST selects a full (not CPU-only) reset; the write that adds RST_CPU starts it.
  hw::Out8(q35::kResetControl, q35::kResetSys);
  hw::Out8(q35::kResetControl, q35::kResetSys | q35::kResetCpu);
  for (UINT32 i = 0; i < kResetWaitReads; ++i) (void)hw::In8(q35::kResetControl);
  board::Log(PeiServices, "Reset: the platform did not reset\n");
  return EFI_DEVICE_ERROR;
}

constexpr EFI_PEI_RESET_PPI kResetPpi = {ResetSystem};
constexpr EFI_PEI_PPI_DESCRIPTOR kResetDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiResetPpiGuid),
    const_cast<EFI_PEI_RESET_PPI*>(&kResetPpi)};

}  // namespace

extern "C" EFI_STATUS EFIAPI ResetPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_STATUS s = (*PeiServices)->InstallPpi(PeiServices, &kResetDescriptor);
  board::Line line(PeiServices);
  line.Str("Reset: running at ").Hex(UINTN(&ResetPeimEntry), 8).Str(", Reset PPI on port 0xCF9\n");
  line.Send();
  return s;
}
