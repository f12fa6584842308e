// SPDX-License-Identifier: MIT
// The foundation's Load File PPI.
#include "core/peim_load.h"

VOID PublishLoadFilePpi(CORE_PRIVATE_DATA* priv) {
  // No loader exists yet; nothing is published.
  (void)priv;
}

EFI_STATUS LoadPeimImage(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE fileHandle,
                         EFI_PHYSICAL_ADDRESS* entryPoint, UINT32* authenticationState) {
  // No loader exists yet: no PEIM can be loaded.
  (void)services;
  (void)fileHandle;
  (void)entryPoint;
  (void)authenticationState;
  return EFI_NOT_FOUND;
}
