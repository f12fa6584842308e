// SPDX-License-Identifier: MIT
// Direct PCI configuration access: legacy ports below register 0x100, the memory-mapped window above.
#include "platform/hw/pci_config.h"
#include "platform/pci.h"

namespace {

// Reads and writes one PCI function's configuration registers without needing a services table.
// Each accessor compares the register with this limit, then calls an hw::PciConfig helper or an
// MMIO helper at the address WindowAddress forms. No state is kept and no failure is reported.
constexpr UINT16 kFirstExtendedRegister = 0x100;

// Bus 1, device 2, function 3, register 0x104 gives the base plus 0x113104. The fields are added
// unmasked, so dev must stay below 32, fn below 8 and reg below 0x1000.
UINTN WindowAddress(UINT8 bus, UINT8 dev, UINT8 fn, UINT16 reg) {
  return kPciExpressBase + (UINTN(bus) << 20) + (UINTN(dev) << 15) + (UINTN(fn) << 12) + reg;
}

}  // namespace

UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  if (Register >= kFirstExtendedRegister) return hw::MmioRead8(WindowAddress(Bus, Device, Function, Register));
  return hw::PciConfigRead8(Bus, Device, Function, Register);
}

UINT16 PciRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  if (Register >= kFirstExtendedRegister) return hw::MmioRead16(WindowAddress(Bus, Device, Function, Register));
  return hw::PciConfigRead16(Bus, Device, Function, Register);
}

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  if (Register >= kFirstExtendedRegister) return hw::MmioRead32(WindowAddress(Bus, Device, Function, Register));
  return hw::PciConfigRead32(Bus, Device, Function, Register);
}

UINT16 PciWrite16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT16 Value) {
  if (Register >= kFirstExtendedRegister) {
    UINTN a = WindowAddress(Bus, Device, Function, Register);
    hw::MmioWrite16(a, Value);
    // The result is the register as read back, so it can differ from Value; the port path returns
    // Value itself.
    return hw::MmioRead16(a);
  }
  hw::PciConfigWrite16(Bus, Device, Function, Register, Value);
  return Value;
}

UINT32 PciWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT32 Value) {
  if (Register >= kFirstExtendedRegister) {
    UINTN a = WindowAddress(Bus, Device, Function, Register);
    hw::MmioWrite32(a, Value);
    return hw::MmioRead32(a);
  }
  hw::PciConfigWrite32(Bus, Device, Function, Register, Value);
  return Value;
}
