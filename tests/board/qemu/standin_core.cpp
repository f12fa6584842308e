// SPDX-License-Identifier: MIT
// Stand-in PEI cores that crash on purpose, for the QEMU cases that check a crash is reported as a
// failure: a divide error caught by SEC's handlers, and (KEEL_CRASH_TRIPLE) the same fault without an
// IDT, which ends in a triple fault.
#include "pi/pei_services.h"
#include "platform/hw/hw.h"

extern "C" EFI_STATUS EFIAPI CoreEntry(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  hw::Out8(0x80, 0x10);
#if defined(KEEL_CRASH_TRIPLE)
  IA32_DESCRIPTOR none = {0, 0};
  hw::WriteIdtr(&none);
#endif
  volatile UINT32 zero = 0;
  return EFI_STATUS(100 / zero);
}
