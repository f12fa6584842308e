// SPDX-License-Identifier: MIT
// The one PCI configuration access path of the legacy mechanism (PCI Local Bus Specification,
// configuration mechanism #1): the address written to 0xCF8 selects bus, device, function and dword,
// the data port 0xCFC plus the byte offset carries the value. Over the hardware interface; the direct
// PCI routines of the platform module and the board PEIMs use it.
#pragma once

#include "pi/base.h"
#include "platform/hw/hw.h"

namespace hw {

constexpr UINT16 kPciConfigAddressPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;

// Enable bit, bus 23:16, device 15:11, function 10:8, dword 7:2. Only the register is cut to its
// dword: a device or function out of range spills into the neighbouring field, as callers of the
// direct routines are told.
constexpr UINT32 PciConfigAddress(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (reg & 0xFC);
}

inline void PciConfigSelect(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  Out32(kPciConfigAddressPort, PciConfigAddress(bus, device, function, reg));
}

inline UINT8 PciConfigRead8(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  PciConfigSelect(bus, device, function, reg);
  return In8(UINT16(kPciConfigDataPort + (reg & 3)));
}
inline UINT16 PciConfigRead16(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  PciConfigSelect(bus, device, function, reg);
  return In16(UINT16(kPciConfigDataPort + (reg & 2)));
}
inline UINT32 PciConfigRead32(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  PciConfigSelect(bus, device, function, reg);
  return In32(kPciConfigDataPort);
}
inline void PciConfigWrite8(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT8 value) {
  PciConfigSelect(bus, device, function, reg);
  Out8(UINT16(kPciConfigDataPort + (reg & 3)), value);
}
inline void PciConfigWrite16(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT16 value) {
  PciConfigSelect(bus, device, function, reg);
  Out16(UINT16(kPciConfigDataPort + (reg & 2)), value);
}
inline void PciConfigWrite32(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT32 value) {
  PciConfigSelect(bus, device, function, reg);
  Out32(kPciConfigDataPort, value);
}

}  // namespace hw
