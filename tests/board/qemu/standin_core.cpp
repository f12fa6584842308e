// SPDX-License-Identifier: MIT
// Stand-in PEI cores for the QEMU cases that check how run.sh tells the ends of a boot apart. One
// source, one behaviour per build (KEEL_STANDIN_*), each writing the foundation's 0x10 first:
//   DIVIDE    divides by zero: SEC's handler reports the exception
//   TRIPLE    the same without an IDT: a triple fault, which QEMU under -no-reboot ends with status 0
//   HALT      stops for good (cli; hlt) without a word, as the foundation's dead loop does
//   NO_DXE_CORE  prints the status-code line of a DXE core that could not be loaded, then stops for
//             good: how the foundation ends a boot whose volumes carry no DXE core
//   SPIN      loops forever with interrupts off and never halts: only the time limit ends it
//   END_LINE  prints the status-code line of the missing DXE IPL, then spins
#include "board/lib/com1.h"
#include "pi/pei_services.h"
#include "platform/hw/hw.h"

extern "C" EFI_STATUS EFIAPI CoreEntry(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  hw::Out8(0x80, 0x10);
#if defined(KEEL_STANDIN_TRIPLE)
  IA32_DESCRIPTOR none = {0, 0};
  hw::WriteIdtr(&none);
#endif
#if defined(KEEL_STANDIN_DIVIDE) || defined(KEEL_STANDIN_TRIPLE)
  volatile UINT32 zero = 0;
  return EFI_STATUS(100 / zero);
#elif defined(KEEL_STANDIN_HALT)
  hw::CpuDeadLoop();
#elif defined(KEEL_STANDIN_NO_DXE_CORE)
  board::Com1Write("ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 1000\n");
  hw::CpuDeadLoop();
#else
#if defined(KEEL_STANDIN_END_LINE)
  board::Com1Write("ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 8000\n");
#endif
  for (;;) hw::CpuPause();
#endif
}
