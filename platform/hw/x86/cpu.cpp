// SPDX-License-Identifier: MIT
// Real-hardware backend of the platform interface for 32-bit x86 (firmware build only).
#include "platform/hw/hw.h"

namespace hw {

UINT8 In8(UINT16 port) {
  UINT8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT16 In16(UINT16 port) {
  UINT16 v;
  asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT32 In32(UINT16 port) {
  UINT32 v;
  asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void Out8(UINT16 port, UINT8 value) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
void Out16(UINT16 port, UINT16 value) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
void Out32(UINT16 port, UINT32 value) { asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port)); }

const VOID* MapFlash(UINT32 address, UINT32 length) {
  constexpr UINT32 kFlashBase = 0xFFA00000;
  if (address < kFlashBase || length > 0u - address) return NULL;
  return reinterpret_cast<const VOID*>(UINTN(address));
}

UINT8 MmioRead8(UINTN a) { return *reinterpret_cast<volatile UINT8*>(a); }
UINT16 MmioRead16(UINTN a) { return *reinterpret_cast<volatile UINT16*>(a); }
UINT32 MmioRead32(UINTN a) { return *reinterpret_cast<volatile UINT32*>(a); }
void MmioWrite8(UINTN a, UINT8 v) { *reinterpret_cast<volatile UINT8*>(a) = v; }
void MmioWrite16(UINTN a, UINT16 v) { *reinterpret_cast<volatile UINT16*>(a) = v; }
void MmioWrite32(UINTN a, UINT32 v) { *reinterpret_cast<volatile UINT32*>(a) = v; }

UINT64 ReadMsr(UINT32 index) {
  UINT32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  return (UINT64(hi) << 32) | lo;
}
void WriteMsr(UINT32 index, UINT64 value) {
  asm volatile("wrmsr" : : "c"(index), "a"(UINT32(value)), "d"(UINT32(value >> 32)));
}

CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf) {
  CpuidResult r;
  asm volatile("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(leaf), "c"(subleaf));
  return r;
}

UINT64 ReadTsc() {
  UINT32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (UINT64(hi) << 32) | lo;
}

void ReadIdtr(IA32_DESCRIPTOR* idtr) { asm volatile("sidt %0" : "=m"(*idtr)); }
void WriteIdtr(const IA32_DESCRIPTOR* idtr) { asm volatile("lidt %0" : : "m"(*idtr)); }

UINTN ReadCr0() {
  UINTN v;
  asm volatile("mov %%cr0, %0" : "=r"(v));
  return v;
}
void WriteCr0(UINTN v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
UINTN ReadCr3() {
  UINTN v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
void WriteCr3(UINTN v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
UINTN ReadCr4() {
  UINTN v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}
void WriteCr4(UINTN v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

void CpuPause() { asm volatile("pause"); }

void CpuDeadLoop() {
  for (;;) asm volatile("cli; hlt");
}

void SwitchStack(SwitchStackEntry entry, VOID* context1, VOID* context2, VOID* stackTop) {
  // The new frame holds the two arguments and a zero return address, 16-byte aligned at the call.
  asm volatile(
      "mov %0, %%esp\n\t"
      "sub $8, %%esp\n\t"
      "push %2\n\t"
      "push %1\n\t"
      "push $0\n\t"
      "jmp *%3\n\t"
      :
      : "r"(stackTop), "r"(context1), "r"(context2), "r"(entry)
      : "memory");
  __builtin_unreachable();
}

void JumpToLongMode(UINT64 entry, UINT64 argument, UINT64 stackTop, UINT16 codeSelector) {
  // Everything the 64-bit side needs is held in registers before the stack is touched: EBX the entry,
  // ESI the argument, EDI the stack top; the selector goes onto the stack at once for the far return.
  // The addresses are below 4 GiB (PEI runs in the low 4 GiB), so their low halves are the whole value;
  // 32-bit moves in 64-bit mode zero-extend them. With CR4.PAE and CR3 set, EFER.LME and then CR0.PG
  // activate IA-32e mode in compatibility mode; a far transfer to a code segment with L = 1 enters
  // 64-bit mode (Intel SDM vol. 3, "Initializing IA-32e Mode"). The far return is position
  // independent, as the image may run at any address.
  UINT32 selector = codeSelector;
  UINT32 scratchC = 0, scratchD = 0;
  asm volatile(
      "cli\n\t"
      "push %%eax\n\t"  // CS for the far return
      "mov $0xC0000080, %%ecx\n\t"
      "rdmsr\n\t"
      "or $0x100, %%eax\n\t"  // EFER.LME
      "wrmsr\n\t"
      "mov %%cr0, %%eax\n\t"
      "or $0x80000000, %%eax\n\t"  // CR0.PG: IA-32e mode, compatibility mode
      "mov %%eax, %%cr0\n\t"
      "call 1f\n"
      "1:\n\t"
      "pop %%eax\n\t"
      "add $(2f - 1b), %%eax\n\t"
      "push %%eax\n\t"  // EIP for the far return
      "lret\n"
      ".code64\n"
      "2:\n\t"
      "xor %%eax, %%eax\n\t"
      "xor %%edx, %%edx\n\t"
      "mov %%esi, %%ecx\n\t"  // RCX: the first argument (Microsoft x64 convention)
      "mov %%ebx, %%ebx\n\t"  // RBX: the entry, zero-extended
      "mov $0x30, %%ax\n\t"   // flat data segment
      "mov %%ax, %%ds\n\t"
      "mov %%ax, %%es\n\t"
      "mov %%ax, %%ss\n\t"
      "xor %%eax, %%eax\n\t"
      "mov %%edi, %%esp\n\t"  // clears the upper half of RSP
      "and $-16, %%rsp\n\t"
      "push $0x037F\n\t"  // x87 control word: all exceptions masked, 64-bit precision, round to nearest
      "fldcw (%%rsp)\n\t"
      "add $8, %%rsp\n\t"
      "sub $32, %%rsp\n\t"  // shadow space of the callee's four register arguments
      "call *%%rbx\n"
      "3:\n\t"
      "cli\n\t"
      "hlt\n\t"
      "jmp 3b\n"
      ".code32\n"
      : "+a"(selector), "+c"(scratchC), "+d"(scratchD)
      : "b"(UINT32(entry)), "S"(UINT32(argument)), "D"(UINT32(stackTop))
      : "memory", "cc");
  __builtin_unreachable();
}

}  // namespace hw
