// SPDX-License-Identifier: MIT
// LPC bridge decode windows: fixed device windows (registers 0x80/0x82) and the four generic ranges.
#include "platform/pci.h"

namespace {

// The position in each list is the code written to the register field, so entries must not be
// reordered: 0x3F8 is code 0 and 0x2E8 is code 5.
constexpr UINT16 kSerialBases[] = {0x3F8, 0x2F8, 0x220, 0x228, 0x238, 0x2E8, 0x338, 0x3E8};
constexpr UINT16 kParallelBases[] = {0x378, 0x278, 0x3BC};
constexpr UINT16 kFloppyBases[] = {0x3F0, 0x370};

template <UINTN N>
INT32 IndexOf(const UINT16 (&list)[N], UINT16 base) {
  // A base that is not listed gives -1, which callers must reject before using the result as a
  // field code.
  for (UINTN i = 0; i < N; ++i)
    if (list[i] == base) return INT32(i);
  return -1;
}

// Enable bits of register 0x82.
constexpr UINT16 kEnSerialA = 1u << 0, kEnSerialB = 1u << 1, kEnParallel = 1u << 2, kEnFloppy = 1u << 3;
constexpr UINT16 kEnGame200 = 1u << 8, kEnGame208 = 1u << 9, kEnKeyboard = 1u << 10;
constexpr UINT16 kEnConfig2E = 1u << 12, kEnConfig4E = 1u << 13;

// What to do to registers 0x80 and 0x82: value = (value & and) | or.
struct DecodeChange {
  // The defaults change nothing: and with 0xFFFF, or with 0. Each device type fills in only the
  // bits it owns, and the other windows keep their settings.
  UINT16 and80 = 0xFFFF, or80 = 0, and82 = 0xFFFF, or82 = 0;
  void Enable(UINT16 bits) { or82 |= bits; }
  void Disable(UINT16 bits) { and82 &= UINT16(~bits); }
  // Clears the whole field before setting it, so no bits of an earlier code survive. Mask 0x0070,
  // shift 4 and index 5 give and80 = 0xFF8F and or80 = 0x0050.
  void Field80(UINT16 mask, UINT32 shift, INT32 index) {
    and80 &= UINT16(~mask);
    or80 |= UINT16((UINT32(index) << shift) & mask);
  }
};

UINT16 ReadLpc16(UINT16 reg) { return PciRead16(kLpcBus, kLpcDevice, kLpcFunction, reg); }
UINT32 ReadLpc32(UINT16 reg) { return PciRead32(kLpcBus, kLpcDevice, kLpcFunction, reg); }

}  // namespace

// SizeOrIndex is a size in bytes on the generic path and a port index on the device path. The
// generic path only opens ranges; closing one takes a direct call of SetLpcGenericDecode with
// Enable 0.
EFI_STATUS SetLpcDecode(UINT16 Base, UINT8 SizeOrIndex, UINT32 Type) {
  if (Type == kLpcConfigPortOrGeneric && Base != 0x2E && Base != 0x4E) return SetLpcGenericDecode(Base, SizeOrIndex, 1);
  return SetLpcDeviceDecode(Base, SizeOrIndex, Type);
}

// The branches only collect changes in c, and the registers are written at the end, so an
// unsupported base or type returns with both untouched. Closing a window clears its enable bit and
// leaves its address code alone.
EFI_STATUS SetLpcDeviceDecode(UINT16 Base, UINT8 Index, UINT32 Type) {
  DecodeChange c;
  bool open = Base != 0;
  INT32 i;
  if (Type == kLpcFloppy) {
    if (!open) {
      c.Disable(kEnFloppy);
    } else {
      if ((i = IndexOf(kFloppyBases, Base)) < 0) return EFI_UNSUPPORTED;
      c.Enable(kEnFloppy);
      c.Field80(0x1000, 12, i);
    }
  } else if (Type >= kLpcKeyboardFirst && Type <= kLpcKeyboardLast) {
    open ? c.Enable(kEnKeyboard) : c.Disable(kEnKeyboard);
  } else if (Type == kLpcSerial) {
    // The first two serial ports have fixed windows; further ones take a generic range.
    if (Index >= 2) {
      if (open) return SetLpcGenericDecode(Base, 8, 1);
    } else {
      UINT16 enable = Index == 0 ? kEnSerialA : kEnSerialB;
      if (!open) {
        c.Disable(enable);
      } else {
        if ((i = IndexOf(kSerialBases, Base)) < 0) return EFI_UNSUPPORTED;
        c.Enable(enable);
        // Port 0 uses bits 2:0 and port 1 bits 6:4. Index 1 with base 0x2E8 sets the field to
        // 0x0050 and enable bit 1.
        c.Field80(Index == 0 ? 0x0007 : 0x0070, Index == 0 ? 0 : 4, i);
      }
    }
  } else if (Type == kLpcParallel) {
    if (!open) {
      c.Disable(kEnParallel);
    } else {
      if ((i = IndexOf(kParallelBases, Base)) < 0) return EFI_UNSUPPORTED;
      c.Enable(kEnParallel);
      c.Field80(0x0300, 8, i);
    }
  } else if (Type == kLpcGamePort) {
    // Base 0 does not say which game port is meant, so closing turns off both; opening one leaves
    // the other as it was.
    if (!open)
      c.Disable(kEnGame200 | kEnGame208);
    else if (Base == 0x200)
      c.Enable(kEnGame200);
    else if (Base == 0x208)
      c.Enable(kEnGame208);
    else
      return EFI_UNSUPPORTED;
  } else if (Type == kLpcConfigPortOrGeneric) {
    if (Base == 0x2E)
      c.Enable(kEnConfig2E);
    else if (Base == 0x4E)
      c.Enable(kEnConfig4E);
    else
      return EFI_UNSUPPORTED;
  } else {
    return EFI_UNSUPPORTED;
  }
  // The address codes are written before the enables, so a window being turned on decodes its new
  // address from the start.
  PciWrite16(kLpcBus, kLpcDevice, kLpcFunction, kLpcIoDecodeRanges,
             UINT16((ReadLpc16(kLpcIoDecodeRanges) & c.and80) | c.or80));
  PciWrite16(kLpcBus, kLpcDevice, kLpcFunction, kLpcIoDecodeEnables,
             UINT16((ReadLpc16(kLpcIoDecodeEnables) & c.and82) | c.or82));
  return EFI_SUCCESS;
}

EFI_STATUS SetLpcGenericDecode(UINT16 Base, UINT16 Size, UINT8 Enable) {
  // The size checks also apply when disabling, so a caller must pass a size from 1 to 256 even
  // though it plays no part in the search.
  if (Size > 256) return EFI_UNSUPPORTED;
  if (Size == 0) return EFI_INVALID_PARAMETER;
  if (Size < 4) Size = 4;
  INT32 chosen = -1;
  // All four ranges are read, in order; the first that fits is taken.
  for (UINT32 r = 0; r < kLpcGenericDecodeCount; ++r) {
    UINT32 v = ReadLpc32(UINT16(kLpcGenericDecode1 + 4 * r));
    bool enabled = v & 1;
    // Disabling compares Base with the address held in the register, which was rounded down when
    // the range was opened; the caller must pass that rounded value.
    if (chosen < 0 && (Enable ? !enabled : (enabled && (v & 0xFFFC) == Base))) chosen = INT32(r);
  }
  if (chosen < 0) return Enable ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  // Disabling writes zero to the whole register, clearing address and mask along with the enable
  // bit.
  UINT32 value = 0;
  if (Enable) {
    // The mask can only describe a power-of-two span, so the size is rounded up and the base down
    // to a multiple of it. Base 0x0A10 with size 0x30 gives span 0x40, mask 0x3F and value
    // 0x003C0A01, a range starting at 0x0A00.
    UINT32 span = 4;
    while (span < Size) span <<= 1;
    UINT32 mask = span - 1;
    value = (Base & ~mask & 0xFFFF) | ((mask & 0xFFFC) << 16) | 1;
  }
  PciWrite32(kLpcBus, kLpcDevice, kLpcFunction, UINT16(kLpcGenericDecode1 + 4 * chosen), value);
  return EFI_SUCCESS;
}
