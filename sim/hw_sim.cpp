// SPDX-License-Identifier: MIT
// Hosted backend of the platform interface: every access goes to the simulated machine's models.
#include "platform/hw/hw.h"
#include "sim/machine.h"

namespace hw {

UINT8 In8(UINT16 port) { return UINT8(sim::M().PortRead(port, 1)); }
UINT16 In16(UINT16 port) { return UINT16(sim::M().PortRead(port, 2)); }
UINT32 In32(UINT16 port) { return sim::M().PortRead(port, 4); }
void Out8(UINT16 port, UINT8 value) { sim::M().PortWrite(port, 1, value); }
void Out16(UINT16 port, UINT16 value) { sim::M().PortWrite(port, 2, value); }
void Out32(UINT16 port, UINT32 value) { sim::M().PortWrite(port, 4, value); }

namespace {
template <typename T>
T Read(UINTN a) {
  uint32_t v;
  if (sim::M().MmioRead(a, sizeof(T), &v)) return T(v);
  return *reinterpret_cast<volatile T*>(a);
}
template <typename T>
void Write(UINTN a, T v) {
  if (!sim::M().MmioWrite(a, sizeof(T), v)) *reinterpret_cast<volatile T*>(a) = v;
}
}  // namespace

UINT8 MmioRead8(UINTN a) { return Read<UINT8>(a); }
UINT16 MmioRead16(UINTN a) { return Read<UINT16>(a); }
UINT32 MmioRead32(UINTN a) { return Read<UINT32>(a); }
void MmioWrite8(UINTN a, UINT8 v) { Write<UINT8>(a, v); }
void MmioWrite16(UINTN a, UINT16 v) { Write<UINT16>(a, v); }
void MmioWrite32(UINTN a, UINT32 v) { Write<UINT32>(a, v); }

const VOID* MapFlash(UINT32 address, UINT32 length) { return sim::M().flash.Map(address, length); }

UINT64 ReadMsr(UINT32 index) {
  auto& m = sim::M().msrs;
  auto it = m.find(index);
  return it == m.end() ? 0 : it->second;
}
void WriteMsr(UINT32 index, UINT64 value) { sim::M().msrs[index] = value; }

CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf) { return sim::M().cpuid(leaf, subleaf); }

UINT64 ReadTsc() {
  auto& m = sim::M();
  m.tsc += m.tscStep;
  return m.tsc;
}

void ReadIdtr(IA32_DESCRIPTOR* idtr) { *idtr = sim::M().idtr; }
void WriteIdtr(const IA32_DESCRIPTOR* idtr) { sim::M().idtr = *idtr; }

UINTN ReadCr0() { return sim::M().cr0; }
void WriteCr0(UINTN v) { sim::M().cr0 = v; }
UINTN ReadCr3() { return sim::M().cr3; }
void WriteCr3(UINTN v) { sim::M().cr3 = v; }
UINTN ReadCr4() { return sim::M().cr4; }
void WriteCr4(UINTN v) { sim::M().cr4 = v; }

void CpuPause() {
  // A spin that never ends is a firmware fault; stop it rather than hang the test.
  auto& m = sim::M();
  ++m.tsc;
  if (++m.pauses > m.pauseLimit) sim::Halt("endless spin");
}

void CpuDeadLoop() { sim::Halt("dead loop"); }

extern "C" void sim_call_on_stack(SwitchStackEntry entry, VOID* c1, VOID* c2, VOID* top);

void SwitchStack(SwitchStackEntry entry, VOID* context1, VOID* context2, VOID* stackTop) {
  sim_call_on_stack(entry, context1, context2, stackTop);
  sim::Halt("returned from a switched stack");
}

void JumpToLongMode(UINT64 entry, UINT64, UINT64, UINT16) {
  // There is no 64-bit code in the 32-bit test process; record the hand-off and stop the run.
  sim::M().msrs[0xC0000080] |= 0x100;  // EFER.LME, as the real switch would set it
  sim::M().longModeEntry = entry;
  sim::Halt("long-mode hand-off");
}

}  // namespace hw
