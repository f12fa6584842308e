// SPDX-License-Identifier: MIT
// The S3-resume scenario's board PEIM: sets the boot mode to BOOT_ON_S3_RESUME and installs a minimal
// S3 resume PPI. When the DXE IPL calls it, it says so on COM1 and ends QEMU through the debug-exit port
// (a real resume would jump to the waking vector and never come back either).
#include "board/dxecore/dxe_core.h"
#include "board/lib/log.h"
#include "pi/dxe_ipl.h"
#include "pi/guids.h"
#include "platform/hw/hw.h"

namespace {

constexpr UINT8 kExitS3Resumed = 0x12;  // QEMU status 37

EFI_STATUS EFIAPI S3RestoreConfig2(EFI_PEI_S3_RESUME2_PPI* This) {
  (void)This;
  board::Com1Write("S3 resume PPI called\n");
  hw::Out8(dxecore::kDebugExitPort, kExitS3Resumed);
  return EFI_DEVICE_ERROR;  // only when the debug-exit device is missing
}

constexpr EFI_PEI_S3_RESUME2_PPI kS3Resume = {S3RestoreConfig2};
constexpr EFI_PEI_PPI_DESCRIPTOR kS3ResumeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiS3Resume2PpiGuid),
    const_cast<EFI_PEI_S3_RESUME2_PPI*>(&kS3Resume)};

}  // namespace

extern "C" EFI_STATUS EFIAPI S3PeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  (void)(*PeiServices)->SetBootMode(PeiServices, BOOT_ON_S3_RESUME);
  board::Log(PeiServices, "S3 scenario: boot mode S3 resume, S3 resume PPI installed\n");
  return (*PeiServices)->InstallPpi(PeiServices, &kS3ResumeDescriptor);
}
