// SPDX-License-Identifier: MIT
// Direct PCI configuration access: legacy ports below register 0x100, the memory-mapped window above.
#include "core/primitives.h"
#include "platform/cpu_io.h"
#include "platform/pci.h"

namespace {

constexpr UINT16 kFirstExtendedRegister = 0x100;

UINT32 ConfigAddress(UINT8 bus, UINT8 dev, UINT8 fn, UINT16 reg) {
  return 0x80000000u | (UINT32(bus) << 16) | (UINT32(dev) << 11) | (UINT32(fn) << 8) | (reg & 0xFC);
}

UINTN WindowAddress(UINT8 bus, UINT8 dev, UINT8 fn, UINT16 reg) {
  return kPciExpressBase + (UINTN(bus) << 20) + (UINTN(dev) << 15) + (UINTN(fn) << 12) + reg;
}

void Select(UINT8 bus, UINT8 dev, UINT8 fn, UINT16 reg) {
  IoWrite32(kPciConfigAddressPort, ConfigAddress(bus, dev, fn, reg));
}

}  // namespace

UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  if (Register >= kFirstExtendedRegister) return hw::MmioRead8(WindowAddress(Bus, Device, Function, Register));
  Select(Bus, Device, Function, Register);
  return IoRead8(UINT16(kPciConfigDataPort + (Register & 3)));
}

UINT16 PciRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  if (Register >= kFirstExtendedRegister) return hw::MmioRead16(WindowAddress(Bus, Device, Function, Register));
  Select(Bus, Device, Function, Register);
  return IoRead16(UINT16(kPciConfigDataPort + (Register & 2)));
}

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  if (Register >= kFirstExtendedRegister) return hw::MmioRead32(WindowAddress(Bus, Device, Function, Register));
  Select(Bus, Device, Function, Register);
  return IoRead32(kPciConfigDataPort);
}

UINT16 PciWrite16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT16 Value) {
  if (Register >= kFirstExtendedRegister) {
    UINTN a = WindowAddress(Bus, Device, Function, Register);
    hw::MmioWrite16(a, Value);
    return hw::MmioRead16(a);
  }
  Select(Bus, Device, Function, Register);
  IoWrite16(UINT16(kPciConfigDataPort + (Register & 2)), Value);
  return Value;
}

UINT32 PciWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT32 Value) {
  if (Register >= kFirstExtendedRegister) {
    UINTN a = WindowAddress(Bus, Device, Function, Register);
    hw::MmioWrite32(a, Value);
    return hw::MmioRead32(a);
  }
  Select(Bus, Device, Function, Register);
  IoWrite32(kPciConfigDataPort, Value);
  return Value;
}
