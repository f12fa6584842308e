// SPDX-License-Identifier: MIT
// The foundation's image entry point.
#include "core/primitives.h"
#include "pi/pei_services.h"

extern "C" EFI_STATUS EFIAPI CoreEntry(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  PostCode(0x10);
  (void)SecCoreData;
  (void)PpiList;
  return EFI_SUCCESS;
}
