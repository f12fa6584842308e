// SPDX-License-Identifier: MIT
// The legacy configuration mechanism: the address written to 0xCF8 and the data-port lane of every
// width.
#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "platform/hw/pci_config.h"
#include "sim/machine.h"
#include "tests/support/io_trace.h"

namespace {

using peitest::In;
using peitest::Io;
using peitest::IoBetween;
using peitest::Out;

TEST(PciConfigAddress, FieldsAndTheDwordOfTheRegister) {
  struct Case {
    UINT32 bus, device, function, reg, address;
  };
  const Case cases[] = {
      {0, 0, 0, 0x00, 0x80000000u},
      {0, 31, 0, 0xA4, 0x8000F8A4u},
      {0, 31, 0, 0xA7, 0x8000F8A4u},  // bytes of one dword share its address
      {0xFF, 0x1F, 7, 0xFF, 0x80FFFFFCu},
      {1, 2, 3, 0x40, 0x80011340u},
      {0, 32, 0, 0x00, 0x80010000u},  // a device out of range spills into the bus
      {0, 0, 8, 0x00, 0x80000800u},   // a function out of range spills into the device
  };
  for (const Case& c : cases)
    EXPECT_EQ(hw::PciConfigAddress(c.bus, c.device, c.function, c.reg), c.address)
        << c.bus << ":" << c.device << "." << c.function << " " << c.reg;
}

TEST(PciConfigAccess, EachWidthUsesItsLaneOfTheDataPort) {
  sim::Reset();
  std::vector<uint8_t>* lpc = sim::M().pci.Function(0, 31, 0);
  for (int i = 0; i < 4; ++i) (*lpc)[0xA4 + i] = uint8_t(0xA4 + i);
  EXPECT_EQ(hw::PciConfigRead8(0, 31, 0, 0xA6), 0xA6);
  EXPECT_EQ(hw::PciConfigRead16(0, 31, 0, 0xA7), 0xA7A6);  // 16 bits take the lane of bit 1
  EXPECT_EQ(hw::PciConfigRead32(0, 31, 0, 0xA5), 0xA7A6A5A4u);
  hw::PciConfigWrite8(0, 31, 0, 0xA5, 0x11);
  hw::PciConfigWrite16(0, 31, 0, 0xA6, 0x3322);
  EXPECT_EQ(hw::PciConfigRead32(0, 31, 0, 0xA4), 0x332211A4u);
  hw::PciConfigWrite32(0, 31, 0, 0xA4, 0x44556677);
  EXPECT_EQ(Get32(lpc->data() + 0xA4), 0x44556677u);
  const UINT32 a = 0x8000F8A4u;
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF),
            (std::vector<Io>{Out(0xCF8, a, 4), In(0xCFE), Out(0xCF8, a, 4), In(0xCFE, 2), Out(0xCF8, a, 4),
                             In(0xCFC, 4), Out(0xCF8, a, 4), Out(0xCFD, 0x11), Out(0xCF8, a, 4),
                             Out(0xCFE, 0x3322, 2), Out(0xCF8, a, 4), In(0xCFC, 4), Out(0xCF8, a, 4),
                             Out(0xCFC, 0x44556677, 4)}));
}

}  // namespace
