// SPDX-License-Identifier: MIT
// The PCI configuration interface: the 0xCF8/0xCFC cycles it makes through the CPU I/O interface,
// alignment and width checks, Modify, and the init entries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "tests/support/io_trace.h"
#include "tests/support/pei_double.h"

namespace {

using peitest::In;
using peitest::Io;
using peitest::IoBetween;
using peitest::Out;

constexpr UINT32 kLpcConfig = 0x80000000u | (31u << 11);

class PciCfgTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    CpuIoPreMemEntry(nullptr, pei.Services());
    ASSERT_EQ(PciCfgPreMemEntry(nullptr, pei.Services()), EFI_SUCCESS);
    cfg = pei.Table().PciCfg;
    lpc = sim::M().pci.Function(0, 31, 0);
  }
  EFI_STATUS Read(UINT32 width, UINT8 reg, void* buffer) {
    return cfg->Read(pei.Services(), cfg, width, EfiPeiPciCfgAddress(0, 31, 0, reg), buffer);
  }
  peitest::PeiDouble pei;
  EFI_PEI_PCI_CFG2_PPI* cfg = nullptr;
  std::vector<uint8_t>* lpc = nullptr;
};

TEST_F(PciCfgTest, EntriesFillTheSlotAndInstallOnceBeforeMemory) {
  EXPECT_EQ(cfg, PciCfgRecord());
  EXPECT_EQ(cfg->Segment, 0);
  const EFI_PEI_PPI_DESCRIPTOR* d = pei.Installed().back();
  EXPECT_EQ(d->Flags, 0x80000010u);
  EXPECT_EQ(std::memcmp(d->Guid, &gEfiPciCfg2PpiGuid, 16), 0);
  EXPECT_EQ(d->Ppi, PciCfgRecord());
  peitest::PeiDouble after;
  EXPECT_EQ(PciCfgPostMemEntry(nullptr, after.Services()), EFI_SUCCESS);
  EXPECT_EQ(after.Table().PciCfg, PciCfgRecord());
  EXPECT_EQ(after.installCalls, 0);
}

TEST_F(PciCfgTest, DwordReadSelectsThenReadsTheDataPort) {
  (*lpc)[0x84] = 0x01;
  (*lpc)[0x85] = 0x0A;
  UINT32 v = 0;
  EXPECT_EQ(Read(EfiPeiPciCfgWidthUint32, 0x84, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x0A01u);
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x84, 4), In(0xCFC, 4)}));
}

TEST_F(PciCfgTest, ByteReadUsesTheByteLane) {
  (*lpc)[0x81] = 0x5A;
  UINT8 v = 0;
  Read(EfiPeiPciCfgWidthUint8, 0x81, &v);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x80, 4), In(0xCFD)}));
}

TEST_F(PciCfgTest, QwordReadIsTwoDwordCycles) {
  for (int i = 0; i < 8; ++i) (*lpc)[0x10 + i] = uint8_t(0x10 + i);
  UINT64 v = 0;
  Read(EfiPeiPciCfgWidthUint64, 0x10, &v);
  EXPECT_EQ(v, 0x1716151413121110ull);
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x10, 4), In(0xCFC, 4),
                                                      Out(0xCF8, kLpcConfig | 0x14, 4), In(0xCFC, 4)}));
}

TEST_F(PciCfgTest, RefusedAccessesTouchNoPort) {
  UINT32 v;
  struct {
    UINT32 width;
    UINT8 reg;
    void* buffer;
  } const refused[] = {
      {EfiPeiPciCfgWidthUint16, 0x81, &v}, {EfiPeiPciCfgWidthUint32, 0x82, &v}, {EfiPeiPciCfgWidthUint64, 0x86, &v},
      {7, 0x02, &v},  // FIFO 64-bit: same alignment rule
      {12, 0x00, &v},                      {EfiPeiPciCfgWidthUint8, 0x00, nullptr},
  };
  for (const auto& r : refused) EXPECT_EQ(Read(r.width, r.reg, r.buffer), EFI_INVALID_PARAMETER) << int(r.reg);
  UINT8 set = 1, clear = 1;
  EXPECT_EQ(cfg->Modify(pei.Services(), cfg, EfiPeiPciCfgWidthUint16, 0x01, &set, &clear), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cfg->Modify(pei.Services(), cfg, EfiPeiPciCfgWidthUint8, 0x00, nullptr, &clear), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IoBetween(0xCF8, 0xCFF).empty());
}

TEST_F(PciCfgTest, WithoutCpuIoNothingIsAccessed) {
  pei.Table().CpuIo = nullptr;
  UINT32 v;
  EXPECT_EQ(Read(EfiPeiPciCfgWidthUint32, 0x00, &v), EFI_NOT_AVAILABLE_YET);
  EXPECT_TRUE(IoBetween(0xCF8, 0xCFF).empty());
}

TEST_F(PciCfgTest, ModifyMergesAtTheAccessWidth) {
  (*lpc)[0x44] = 0xF3;
  // Exactly one byte each for a byte access: a wider read of these is caught by the sanitizer.
  auto set = std::make_unique<UINT8>(0x04), clear = std::make_unique<UINT8>(0x0F);
  EXPECT_EQ(cfg->Modify(pei.Services(), cfg, EfiPeiPciCfgWidthUint8, EfiPeiPciCfgAddress(0, 31, 0, 0x44), set.get(),
                        clear.get()),
            EFI_SUCCESS);
  EXPECT_EQ((*lpc)[0x44], 0xF4);
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x44, 4), In(0xCFC),
                                                      Out(0xCF8, kLpcConfig | 0x44, 4), Out(0xCFC, 0xF4)}));
  // A 64-bit access merges both halves.
  for (int i = 0; i < 8; ++i) (*lpc)[0x48 + i] = 0xFF;
  UINT64 set64 = 0x0000000100000000ull, clear64 = 0x000000F0000000F0ull;
  cfg->Modify(pei.Services(), cfg, EfiPeiPciCfgWidthUint64, EfiPeiPciCfgAddress(0, 31, 0, 0x48), &set64, &clear64);
  UINT64 now;
  std::memcpy(&now, lpc->data() + 0x48, 8);
  EXPECT_EQ(now, 0xFFFFFF0FFFFFFF0Full);
}

TEST(PciCfgAddress, FieldsLandInTheirBitsAndADeviceAbove31SpillsIntoTheBus) {
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0, 31, 0, 0x84)), 0x80000000u | (31u << 11) | 0x84);
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0x12, 3, 5, 0xFF)), 0x80121DFCu);
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0, 32, 0, 0)), 0x80010000u);
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0, 0, 8, 0) | (UINT64(0x123) << 32)), 0x80000000u);
}

}  // namespace
