// SPDX-License-Identifier: MIT
// PCI configuration access for board code through the 0xCF8/0xCFC mechanism (PCI Local Bus
// Specification, configuration mechanism #1), reached through the platform interface.
#pragma once

#include "pi/base.h"
#include "platform/hw/hw.h"

namespace board {

constexpr UINT32 PciAddress(UINT32 bus, UINT32 dev, UINT32 fn, UINT32 reg) {
  return 0x80000000u | (bus << 16) | (dev << 11) | (fn << 8) | (reg & 0xFC);
}

inline UINT32 PciRead32(UINT32 bus, UINT32 dev, UINT32 fn, UINT32 reg) {
  hw::Out32(0xCF8, PciAddress(bus, dev, fn, reg));
  return hw::In32(0xCFC);
}

inline void PciWrite32(UINT32 bus, UINT32 dev, UINT32 fn, UINT32 reg, UINT32 value) {
  hw::Out32(0xCF8, PciAddress(bus, dev, fn, reg));
  hw::Out32(0xCFC, value);
}

inline UINT8 PciRead8(UINT32 bus, UINT32 dev, UINT32 fn, UINT32 reg) {
  return UINT8(PciRead32(bus, dev, fn, reg) >> (8 * (reg & 3)));
}

inline void PciWrite8(UINT32 bus, UINT32 dev, UINT32 fn, UINT32 reg, UINT8 value) {
  hw::Out32(0xCF8, PciAddress(bus, dev, fn, reg));
  hw::Out8(UINT16(0xCFC + (reg & 3)), value);
}

}  // namespace board
