// SPDX-License-Identifier: MIT
// Processor and memory primitives every subsystem uses: copy, fill and compare with defined overlap and
// access order, GUID comparison, port I/O of every width, and 64-bit arithmetic helpers.
#pragma once

#include "pi/base.h"
#include "platform/hw/hw.h"

// Overlap-safe copy (service slot 15). Moves 4-byte words where the alignment allows.
VOID EFIAPI CopyMem(VOID* destination, VOID* source, UINTN length);
// Byte fill (service slot 16). SetMem(d, n, 0) is the zero-fill used everywhere.
VOID EFIAPI SetMem(VOID* destination, UINTN length, UINT8 value);

// 0 when equal; otherwise a's byte minus b's byte at the first difference, each taken as signed 8-bit.
INTN CompareMem(const VOID* a, const VOID* b, UINTN length);
BOOLEAN CompareGuid(const EFI_GUID* a, const EFI_GUID* b);
// First 16-byte entry of table equal to guid, or NULL. Only whole entries inside length count.
const EFI_GUID* FindGuidInTable(const VOID* table, UINTN length, const EFI_GUID* guid);

inline VOID ZeroMem(VOID* destination, UINTN length) { SetMem(destination, length, 0); }

// Typed copies for the common case of a whole record.
template <typename T>
inline VOID CopyRecord(T* destination, const T* source) {
  CopyMem(destination, const_cast<T*>(source), sizeof(T));
}

// Port I/O. 64-bit accesses are two 32-bit accesses, the low half at the port, low half first.
inline UINT8 IoRead8(UINT16 port) { return hw::In8(port); }
inline UINT16 IoRead16(UINT16 port) { return hw::In16(port); }
inline UINT32 IoRead32(UINT16 port) { return hw::In32(port); }
UINT64 IoRead64(UINT16 port);
inline VOID IoWrite8(UINT16 port, UINT8 value) { hw::Out8(port, value); }
inline VOID IoWrite16(UINT16 port, UINT16 value) { hw::Out16(port, value); }
inline VOID IoWrite32(UINT16 port, UINT32 value) { hw::Out32(port, value); }
VOID IoWrite64(UINT16 port, UINT64 value);

constexpr UINT16 kPostCodePort = 0x80;
// Writes a POST code to the checkpoint port.
inline VOID PostCode(UINT8 code) { hw::Out8(kPostCodePort, code); }

inline UINT64 ReadTsc() { return hw::ReadTsc(); }
inline UINT64 ReadMsr(UINT32 index) { return hw::ReadMsr(index); }

// CPUID: ECX supplies the sub-leaf and receives ECX; any out pointer may be NULL (a NULL ECX pointer
// asks for sub-leaf 0).
VOID CpuidEx(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);

inline VOID ReadIdtr(IA32_DESCRIPTOR* idtr) { hw::ReadIdtr(idtr); }
inline VOID WriteIdtr(const IA32_DESCRIPTOR* idtr) { hw::WriteIdtr(idtr); }

// 64-bit helpers for 32-bit code.
inline UINT64 LShiftU64(UINT64 value, UINTN count) { return count >= 64 ? 0 : value << count; }
inline UINT64 RShiftU64(UINT64 value, UINTN count) { return count >= 64 ? 0 : value >> count; }
// A zero divisor gives quotient 0 and the dividend's low 32 bits as remainder instead of a fault.
UINT64 DivU64x32(UINT64 dividend, UINT32 divisor, UINT32* remainder);
