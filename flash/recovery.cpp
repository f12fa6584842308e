// SPDX-License-Identifier: MIT
// Recovery entry: the boot mode, the boot-in-recovery-mode PPI, the board controller and the report.
#include "flash/recovery.h"
#include "pi/guids.h"
#include "pi/status_code.h"
#include "platform/board.h"

namespace {

// Switches the boot to recovery, using the boot mode itself as the record that this was done; the
// mode is set before the PPI is installed, so code notified by the install can already read it.
constexpr EFI_PEI_PPI_DESCRIPTOR kRecoveryModeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiBootInRecoveryModePpiGuid),
    NULL};

}  // namespace

VOID EnterRecovery(CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_BOOT_MODE mode = 0;
  // Several damaged volumes in one table thus switch only once; a failed read counts as not yet in
  // recovery.
  if (!EfiError((*PeiServices)->GetBootMode(PeiServices, &mode)) && mode == BOOT_IN_RECOVERY_MODE) return;
  (void)(*PeiServices)->SetBootMode(PeiServices, BOOT_IN_RECOVERY_MODE);
  (void)(*PeiServices)->InstallPpi(PeiServices, &kRecoveryModeDescriptor);
  UINT8 value = kRecoveryBoardValue;
  (void)BoardControllerAccess(kRecoveryBoardRegister, &value, kBoardCommandWrite);
  (void)(*PeiServices)->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, kRecoveryEnteredCode, 0, NULL, NULL);
}
