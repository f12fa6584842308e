// SPDX-License-Identifier: MIT
// The one interface to processor and platform hardware: port I/O, MMIO, MSRs, CPUID, the time-stamp
// counter, the IDT register, control registers and the stack and mode switches.
//
// Two backends implement it, chosen at link time: platform/hw/x86/ uses the real instructions (firmware
// build); sim/ routes every access to device models that record what the firmware did (hosted build).
// Nothing outside these two places issues the instructions itself.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

namespace hw {

// I/O port space (16-bit port numbers). One IN or OUT of the given width.
UINT8 In8(UINT16 port);
UINT16 In16(UINT16 port);
UINT32 In32(UINT16 port);
void Out8(UINT16 port, UINT8 value);
void Out16(UINT16 port, UINT16 value);
void Out32(UINT16 port, UINT32 value);

// Memory-mapped registers. Accesses are volatile and of exactly the given width.
UINT8 MmioRead8(UINTN address);
UINT16 MmioRead16(UINTN address);
UINT32 MmioRead32(UINTN address);
void MmioWrite8(UINTN address, UINT8 value);
void MmioWrite16(UINTN address, UINT16 value);
void MmioWrite32(UINTN address, UINT32 value);

// The flash part, mapped below 4 GiB from 0xFFA00000: a pointer through which Length bytes at the
// physical address Address are read, or NULL when the range is not all flash. The real backend answers
// the address itself; the simulator its model of the flash part (erased until a test fills it).
const VOID* MapFlash(UINT32 address, UINT32 length);

// Model-specific registers.
UINT64 ReadMsr(UINT32 index);
void WriteMsr(UINT32 index, UINT64 value);

struct CpuidResult {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};
CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf);

UINT64 ReadTsc();

void ReadIdtr(IA32_DESCRIPTOR* idtr);
void WriteIdtr(const IA32_DESCRIPTOR* idtr);

UINTN ReadCr0();
void WriteCr0(UINTN value);
UINTN ReadCr3();
void WriteCr3(UINTN value);
UINTN ReadCr4();
void WriteCr4(UINTN value);

// Spin-loop hint.
void CpuPause();

// Stops the processor for good.
[[noreturn]] void CpuDeadLoop();

// Calls entry(context1, context2) on a new stack whose top (exclusive, 16-byte aligned) is stackTop.
// The current stack is abandoned; entry must not return.
typedef void (*SwitchStackEntry)(VOID* context1, VOID* context2);
[[noreturn]] void SwitchStack(SwitchStackEntry entry, VOID* context1, VOID* context2, VOID* stackTop);

// Enters 64-bit code at entry with the first argument in RCX (Microsoft x64 convention) on the given
// stack. The caller has already prepared CR3, CR4.PAE and the page tables; this sets EFER.LME, enables
// paging and far-jumps through the 64-bit code selector.
[[noreturn]] void JumpToLongMode(UINT64 entry, UINT64 argument, UINT64 stackTop, UINT16 codeSelector);

}  // namespace hw
