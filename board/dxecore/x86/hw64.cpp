// SPDX-License-Identifier: MIT
// The few hardware operations the 64-bit test DXE core uses (port I/O for COM1 and the debug-exit port,
// the time-stamp counter, the final halt), for x86-64: the foundation's own backend is 32-bit code.
#include "platform/hw/hw.h"

namespace hw {

UINT8 In8(UINT16 port) {
  UINT8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}

void Out8(UINT16 port, UINT8 value) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }

UINT64 ReadTsc() {
  UINT32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (UINT64(hi) << 32) | lo;
}

void CpuDeadLoop() {
  for (;;) asm volatile("cli; hlt");
}

}  // namespace hw
