// SPDX-License-Identifier: MIT
// Copy, fill and compare in 4-byte words where alignment allows, port I/O of 64 bits, and CPUID.
#include "core/primitives.h"

#include "core/base/guid.h"

namespace {

// Word access through a type that may be unaligned and may alias any object.
typedef UINT32 __attribute__((aligned(1), may_alias)) UnalignedWord;

// Gives 0 to 3, the number of bytes p lies past a 4-byte boundary.
inline UINTN Misalignment(const VOID* p) { return reinterpret_cast<UINTN>(p) & 3; }

}  // namespace

// The pointers are volatile, so the compiler keeps each access as written and cannot turn these
// loops into a library copy call.
VOID EFIAPI CopyMem(VOID* destination, VOID* source, UINTN length) {
  auto* d = static_cast<volatile UINT8*>(destination);
  auto* s = static_cast<const volatile UINT8*>(source);
  UINTN sa = reinterpret_cast<UINTN>(s), da = reinterpret_cast<UINTN>(d);
  if (length == 0 || sa == da) return;
  // Backward only when the destination starts inside the source range (or right at its end).
  bool forward = sa >= da || sa + length < da;
  // Closer than 4 bytes, a word's load and store would overlap each other, so such copies go byte
  // by byte.
  UINTN distance = sa > da ? sa - da : da - sa;
  bool words = length >= 4 && distance >= 4;
  UINTN n = length;
  if (forward) {
    if (words) {
      UINTN m = Misalignment(const_cast<const UINT8*>(s));
      // Leading bytes align both pointers only if they share the same misalignment; otherwise the
      // words run unaligned. With m = 3 one byte goes first. At most 3 bytes go here and length is
      // at least 4, so n cannot wrap.
      if (m != 0 && m == Misalignment(const_cast<const UINT8*>(d))) {
        for (UINTN i = 0; i < 4 - m; ++i) *d++ = *s++;
        n -= 4 - m;
      }
      for (UINTN w = n / 4; w > 0; --w) {
        *reinterpret_cast<volatile UnalignedWord*>(d) = *reinterpret_cast<const volatile UnalignedWord*>(s);
        d += 4;
        s += 4;
      }
      n &= 3;
    }
    while (n--) *d++ = *s++;
  } else {
    // Both pointers start one past the end and are decremented before each access, so source bytes
    // in the overlap are read before they are overwritten.
    d += length;
    s += length;
    if (words) {
      UINTN m = Misalignment(const_cast<const UINT8*>(s));
      if (m != 0 && m == Misalignment(const_cast<const UINT8*>(d))) {
        // Here m is the misalignment of the end, so m bytes, not 4 - m, bring both pointers down
        // to a boundary.
        for (UINTN i = 0; i < m; ++i) *--d = *--s;
        n -= m;
      }
      for (UINTN w = n / 4; w > 0; --w) {
        d -= 4;
        s -= 4;
        *reinterpret_cast<volatile UnalignedWord*>(d) = *reinterpret_cast<const volatile UnalignedWord*>(s);
      }
      n &= 3;
    }
    while (n--) *--d = *--s;
  }
}

VOID EFIAPI SetMem(VOID* destination, UINTN length, UINT8 value) {
  auto* d = static_cast<volatile UINT8*>(destination);
  // Repeats the byte in all four lanes: 0xAB becomes 0xABABABAB.
  UINT32 pattern = UINT32(value) * 0x01010101u;
  UINTN n = length;
  if (n >= 4) {
    // The word stores below use a plain UINT32, so d must be aligned first. This takes at most 3
    // of the 4 or more bytes.
    while (Misalignment(const_cast<UINT8*>(d)) != 0) {
      *d++ = value;
      --n;
    }
    for (UINTN w = n / 4; w > 0; --w) {
      *reinterpret_cast<volatile UINT32*>(d) = pattern;
      d += 4;
    }
    n &= 3;
  }
  while (n--) *d++ = value;
}

INTN CompareMem(const VOID* a, const VOID* b, UINTN length) {
  auto* x = static_cast<const UINT8*>(a);
  auto* y = static_cast<const UINT8*>(b);
  UINTN n = length;
  if (n >= 4) {
    UINTN m = Misalignment(x);
    if (m != 0 && m == Misalignment(y)) {
      for (; Misalignment(x) != 0; --n, ++x, ++y)
        if (*x != *y) return INTN(INT8(*x)) - INTN(INT8(*y));
    }
    // Stops before the first unequal word without consuming it, so the byte loop below finds the
    // exact differing byte. Signed bytes make 0x80 against 0x01 give -128 - 1 = -129, the opposite
    // sign to memcmp.
    while (n >= 4 && *reinterpret_cast<const UnalignedWord*>(x) == *reinterpret_cast<const UnalignedWord*>(y)) {
      x += 4;
      y += 4;
      n -= 4;
    }
  }
  for (; n > 0; --n, ++x, ++y)
    if (*x != *y) return INTN(INT8(*x)) - INTN(INT8(*y));
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID* a, const EFI_GUID* b) { return GuidEqual(a, b) ? TRUE : FALSE; }

const EFI_GUID* FindGuidInTable(const VOID* table, UINTN length, const EFI_GUID* guid) {
  auto* p = static_cast<const UINT8*>(table);
  // With length 40 the offsets 0 and 16 are tested; 32 + 16 exceeds 40, so the 8-byte tail is
  // ignored.
  for (UINTN off = 0; off + sizeof(EFI_GUID) <= length; off += sizeof(EFI_GUID)) {
    auto* entry = reinterpret_cast<const EFI_GUID*>(p + off);
    if (CompareGuid(entry, guid)) return entry;
  }
  return nullptr;
}

UINT64 IoRead64(UINT16 port) {
  // Separate statements fix the order of the two reads; inside one expression the compiler could
  // choose either first.
  UINT32 lo = hw::In32(port);
  UINT32 hi = hw::In32(UINT16(port + 4));
  return (UINT64(hi) << 32) | lo;
}

VOID IoWrite64(UINT16 port, UINT64 value) {
  hw::Out32(port, UINT32(value));
  hw::Out32(UINT16(port + 4), UINT32(value >> 32));
}

VOID CpuidEx(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  // Without an ECX pointer there is no sub-leaf to read: sub-leaf 0, and ECX is not reported.
  hw::CpuidResult r = hw::Cpuid(leaf, ecx != nullptr ? *ecx : 0);
  if (eax) *eax = r.Eax;
  if (ebx) *ebx = r.Ebx;
  // This overwrites the caller's sub-leaf, so a loop over sub-leaves must set it again before each
  // call.
  if (ecx) *ecx = r.Ecx;
  if (edx) *edx = r.Edx;
}

UINT64 DivU64x32(UINT64 dividend, UINT32 divisor, UINT32* remainder) {
  // A zero divisor would fault the processor: the quotient is 0 and the whole dividend remains.
  if (divisor == 0) {
    if (remainder) *remainder = UINT32(dividend);
    return 0;
  }
  // The remainder is below a 32-bit divisor, so the cast loses nothing.
  if (remainder) *remainder = UINT32(dividend % divisor);
  return dividend / divisor;
}
