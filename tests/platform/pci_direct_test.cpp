// SPDX-License-Identifier: MIT
// Direct PCI configuration access: port cycles below register 0x100, the memory-mapped window above.
#include <gtest/gtest.h>

#include "platform/pci.h"
#include "sim/machine.h"
#include "tests/support/io_trace.h"

namespace {

using peitest::In;
using peitest::Io;
using peitest::IoBetween;
using peitest::Out;

constexpr UINT32 kLpcConfig = 0x80000000u | (31u << 11);

class PciDirectTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    lpc = sim::M().pci.Function(0, 31, 0);
    for (int i = 0; i < 4; ++i) (*lpc)[0xA4 + i] = uint8_t(0xA4 + i);
  }
  std::vector<uint8_t>* lpc;
};

TEST_F(PciDirectTest, PortCyclesUseTheRegistersLane) {
  EXPECT_EQ(PciRead32(0, 31, 0, 0xA4), 0xA7A6A5A4u);
  EXPECT_EQ(PciRead8(0, 31, 0, 0xA4), 0xA4);
  EXPECT_EQ(PciRead8(0, 31, 0, 0xA7), 0xA7);
  EXPECT_EQ(PciRead16(0, 31, 0, 0xA6), 0xA7A6);
  EXPECT_EQ(PciRead16(0, 31, 0, 0xA5), 0xA5A4);  // a 16-bit read takes the lane of bit 1 only
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF),
            (std::vector<Io>{Out(0xCF8, kLpcConfig | 0xA4, 4), In(0xCFC, 4), Out(0xCF8, kLpcConfig | 0xA4, 4), In(0xCFC),
                             Out(0xCF8, kLpcConfig | 0xA4, 4), In(0xCFF), Out(0xCF8, kLpcConfig | 0xA4, 4),
                             In(0xCFE, 2), Out(0xCF8, kLpcConfig | 0xA4, 4), In(0xCFC, 2)}));
  EXPECT_EQ(PciWrite32(0, 31, 0, 0x84, 0x7C0A01), 0x7C0A01u);
  EXPECT_EQ(PciWrite16(0, 31, 0, 0x82, 0x1400), 0x1400);
  EXPECT_EQ((*lpc)[0x86], 0x7C);
  EXPECT_EQ((*lpc)[0x83], 0x14);
}

TEST_F(PciDirectTest, ExtendedRegistersGoThroughTheWindow) {
  auto& pci = sim::M().pci;
  pci.AddFunction(1, 2, 3, 0x1234, 0x5678)[0x104] = 0x42;
  EXPECT_EQ(PciRead32(1, 2, 3, 0x104), 0x42u);
  const sim::PciCycle& c = pci.cycles.back();
  EXPECT_TRUE(c.mmio);
  EXPECT_EQ(kPciExpressBase + (1u << 20) + (2u << 15) + (3u << 12) + 0x104, 0xF8113104u);
  EXPECT_EQ((std::vector<int>{c.bus, c.dev, c.fn, c.offset, c.width}), (std::vector<int>{1, 2, 3, 0x104, 4}));
  // A write returns what the register reads back: a function that is not there reads all ones.
  EXPECT_EQ(PciWrite32(1, 2, 3, 0x200, 0x11223344), 0x11223344u);
  EXPECT_EQ(PciWrite16(9, 0, 0, 0x100, 0x1234), 0xFFFF);
  EXPECT_TRUE(IoBetween(0xCF8, 0xCFF).empty());
}

}  // namespace
