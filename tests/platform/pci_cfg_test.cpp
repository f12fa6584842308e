// SPDX-License-Identifier: MIT
// The PCI configuration interface: the 0xCF8/0xCFC cycles it makes through the CPU I/O interface,
// alignment and width checks, Modify, and the init entries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "tests/support/io_trace.h"
#include "tests/support/pei_double.h"

namespace {

using peitest::In;
using peitest::Io;
using peitest::IoBetween;
using peitest::Out;

// Calls the PCI configuration interface through the PEI services table and checks the returned
// data together with the exact cycles that produced it. The first fixture uses a test double for
// the services and looks at the 0xCF8/0xCFC port sequence; the second uses the real record and
// looks at simulated PCI cycles, which also show whether the memory-mapped window was used. Both
// need the CPU I/O slot filled before the first access. Refused calls are checked for leaving the
// hardware untouched as well as for their status.
constexpr UINT32 kLpcConfig = 0x80000000u | (31u << 11);

class PciCfgTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    CpuIoPreMemEntry(nullptr, pei.Services());
    ASSERT_EQ(PciCfgPreMemEntry(nullptr, pei.Services()), EFI_SUCCESS);
    // Taken from the services table and not from PciCfgRecord(), so the tests use the pointer that
    // other callers would find.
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
  // The CPU I/O entry ran first on the same double, so the descriptor of interest is the last one
  // installed.
  const EFI_PEI_PPI_DESCRIPTOR* d = pei.Installed().back();
  EXPECT_EQ(d->Flags, 0x80000010u);
  EXPECT_EQ(std::memcmp(d->Guid, &gEfiPciCfg2PpiGuid, 16), 0);
  EXPECT_EQ(d->Ppi, PciCfgRecord());
  // A fresh double stands for the services after memory is up: the entry has to fill the empty
  // slot again but must not install the PPI a second time.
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
  // The address written is 0x8000F884: enable bit, device 31 in bits 15:11, then the register.
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x84, 4), In(0xCFC, 4)}));
}

TEST_F(PciCfgTest, ByteReadUsesTheByteLane) {
  (*lpc)[0x81] = 0x5A;
  UINT8 v = 0;
  Read(EfiPeiPciCfgWidthUint8, 0x81, &v);
  EXPECT_EQ(v, 0x5A);
  // The address register holds only dword-aligned registers, so 0x81 is selected as 0x80 and its
  // low two bits move to the data port: 0xCFC + 1.
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x80, 4), In(0xCFD)}));
}

TEST_F(PciCfgTest, QwordReadIsTwoDwordCycles) {
  for (int i = 0; i < 8; ++i) (*lpc)[0x10 + i] = uint8_t(0x10 + i);
  UINT64 v = 0;
  Read(EfiPeiPciCfgWidthUint64, 0x10, &v);
  EXPECT_EQ(v, 0x1716151413121110ull);
  // The low dword comes first and each half needs its own address write.
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x10, 4), In(0xCFC, 4),
                                                      Out(0xCF8, kLpcConfig | 0x14, 4), In(0xCFC, 4)}));
}

TEST_F(PciCfgTest, RefusedAccessesTouchNoPort) {
  UINT32 v;
  // A 64-bit access needs only dword alignment, since it is made of two dword cycles; 0x86 fails
  // that, while 0xFC is accepted further down. Width 12 is refused even though register 0 is
  // aligned.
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
  // The operands are single bytes here, so the alignment check has to come before a 16-bit read of
  // them.
  EXPECT_EQ(cfg->Modify(pei.Services(), cfg, EfiPeiPciCfgWidthUint16, 0x01, &set, &clear), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cfg->Modify(pei.Services(), cfg, EfiPeiPciCfgWidthUint8, 0x00, nullptr, &clear), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IoBetween(0xCF8, 0xCFF).empty());
}

TEST_F(PciCfgTest, WithoutCpuIoNothingIsAccessed) {
  // The slot is emptied after the entries ran, which shows that it is looked up on each access and
  // not remembered from start-up.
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
  // Clear is applied before set: 0xF3 without 0x0F is 0xF0, and or-ing 0x04 gives 0xF4.
  EXPECT_EQ((*lpc)[0x44], 0xF4);
  // The address is selected again before the write, although the read has just selected the same
  // register.
  EXPECT_EQ(IoBetween(0xCF8, 0xCFF), (std::vector<Io>{Out(0xCF8, kLpcConfig | 0x44, 4), In(0xCFC),
                                                      Out(0xCF8, kLpcConfig | 0x44, 4), Out(0xCFC, 0xF4)}));
  // A 64-bit access merges both halves.
  for (int i = 0; i < 8; ++i) (*lpc)[0x48 + i] = 0xFF;
  // Bits 7:4 are cleared in the lowest byte of each half. Bit 32 is outside the cleared bits, so
  // both halves end as 0xFFFFFF0F.
  UINT64 set64 = 0x0000000100000000ull, clear64 = 0x000000F0000000F0ull;
  cfg->Modify(pei.Services(), cfg, EfiPeiPciCfgWidthUint64, EfiPeiPciCfgAddress(0, 31, 0, 0x48), &set64, &clear64);
  UINT64 now;
  std::memcpy(&now, lpc->data() + 0x48, 8);
  EXPECT_EQ(now, 0xFFFFFF0FFFFFFF0Full);
}

TEST(PciCfgAddress, FieldsLandInTheirBitsAndADeviceAbove31SpillsIntoTheBus) {
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0, 31, 0, 0x84)), 0x80000000u | (31u << 11) | 0x84);
  // Bus 0x12 lands at bit 16, device 3 adds 0x1800, function 5 adds 0x500, and register 0xFF is
  // cut to 0xFC.
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0x12, 3, 5, 0xFF)), 0x80121DFCu);
  // 32 << 11 is 0x10000, which is bit 0 of the bus field, so device 32 of bus 0 selects device 0
  // of bus 1.
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0, 32, 0, 0)), 0x80010000u);
  // Function 8 is cut to three bits and does not carry into the device field, and the extended
  // register in the upper half has no effect here.
  EXPECT_EQ(PciCfgConfigAddress(EfiPeiPciCfgAddress(0, 0, 8, 0) | (UINT64(0x123) << 32)), 0x80000000u);
}

// A non-zero ExtendedRegister (bits 63:32 of the address) names the register instead of Register.
// Registers the legacy mechanism reaches go through it; the others through the memory-mapped window,
// and only while the chipset decodes that window. On the real record, with the CPU I/O slot filled.
class PciCfgExtendedTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    CpuIoPreMemEntry(nullptr, core.Services());
    PciCfgPreMemEntry(nullptr, core.Services());
    cfg = (*core.Services())->PciCfg;
    lpc = sim::M().pci.Function(0, 31, 0);
    // Mixing in the high byte of the index makes registers 0x100 apart differ: 0x04 holds 0x04 but
    // 0x104 holds 0x05, so a read from the wrong page is noticed.
    for (size_t i = 4; i < lpc->size(); ++i) (*lpc)[i] = uint8_t(i ^ (i >> 8));  // IDs stay 8086:2918
    sim::M().pci.cycles.clear();
  }
  static UINT64 Address(UINT8 bus, UINT8 dev, UINT8 fn, UINT8 reg, UINT32 extended) {
    return EfiPeiPciCfgAddress(bus, dev, fn, reg) | (UINT64(extended) << 32);
  }
  // The cycles that reached a function, without those of the window probe (bus 0, device 0).
  std::vector<sim::PciCycle> FunctionCycles() const {
    std::vector<sim::PciCycle> out;
    // This also drops real accesses to 0:0.0, so the tests that count cycles have to address
    // another function.
    for (const sim::PciCycle& c : sim::M().pci.cycles)
      if (!(c.bus == 0 && c.dev == 0 && c.fn == 0)) out.push_back(c);
    return out;
  }
  coretest::CoreRecord core;
  EFI_PEI_PCI_CFG2_PPI* cfg = nullptr;
  std::vector<uint8_t>* lpc = nullptr;
};

TEST_F(PciCfgExtendedTest, TheRegisterNamedDecidesThePathAndEveryByteComesFromIt) {
  struct Case {
    const char* name;
    UINT32 width;
    UINT8 reg;
    UINT32 extended;
    bool window;           // reached through the window (else the legacy ports)
    UINT16 offsets[2];     // registers the cycles address (0xFFFF: no second cycle)
  } cases[] = {
      {"Register alone", EfiPeiPciCfgWidthUint32, 0x44, 0, false, {0x44, 0xFFFF}},
      {"extended below 0x100 replaces Register", EfiPeiPciCfgWidthUint32, 0x40, 0x10, false, {0x10, 0xFFFF}},
      {"extended 0x100", EfiPeiPciCfgWidthUint32, 0x00, 0x100, true, {0x100, 0xFFFF}},
      {"extended byte at 0x101", EfiPeiPciCfgWidthUint8, 0x00, 0x101, true, {0x101, 0xFFFF}},
      {"last dword of the function", EfiPeiPciCfgWidthUint32, 0x00, 0xFFC, true, {0xFFC, 0xFFFF}},
      {"64 bits from 0xFC cross into the extended space", EfiPeiPciCfgWidthUint64, 0xFC, 0, true, {0xFC, 0x100}},
      {"64 bits at 0x200", EfiPeiPciCfgWidthUint64, 0x00, 0x200, true, {0x200, 0x204}},
  };
  for (const Case& c : cases) {
    sim::M().pci.cycles.clear();
    // Starts at zero and is compared in full, so a narrow read that writes more than its width is
    // caught.
    UINT64 value = 0;
    const UINT32 reg = c.extended != 0 ? c.extended : c.reg;
    const UINT32 size = 1u << c.width;
    ASSERT_EQ(cfg->Read(core.Services(), cfg, c.width, Address(0, 31, 0, c.reg, c.extended), &value), EFI_SUCCESS)
        << c.name;
    UINT64 expected = 0;
    // Builds the little-endian value from the register bytes. For 64 bits at 0xFC it runs from
    // 0xFC to 0x103, across the border between the two spaces.
    for (UINT32 i = 0; i < size; ++i) expected |= UINT64((*lpc)[reg + i]) << (8 * i);
    EXPECT_EQ(value, expected) << c.name;
    std::vector<sim::PciCycle> cycles = FunctionCycles();
    const size_t count = c.offsets[1] == 0xFFFF ? 1 : 2;
    ASSERT_EQ(cycles.size(), count) << c.name;
    for (size_t i = 0; i < count; ++i) {
      // Both halves of an access take the same path: the 64-bit read at 0xFC uses the window even
      // for its first dword, which the ports could reach.
      EXPECT_EQ(cycles[i].mmio, c.window) << c.name;
      EXPECT_EQ(cycles[i].offset, c.offsets[i]) << c.name;
      EXPECT_FALSE(cycles[i].write) << c.name;
    }
  }
}

TEST_F(PciCfgExtendedTest, WritesAndModifyReachTheExtendedRegisterOnly) {
  UINT32 v = 0xA5A5A5A5;
  // 0x04 and 0x104 share their low byte, so an implementation that dropped the upper bits would
  // hit 0x04, which is checked below.
  ASSERT_EQ(cfg->Write(core.Services(), cfg, EfiPeiPciCfgWidthUint32, Address(0, 31, 0, 0x04, 0x104), &v), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(lpc->begin() + 0x104, lpc->begin() + 0x108), (std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0xA5}));
  EXPECT_EQ((*lpc)[0x04], 0x04) << "Register is not written when ExtendedRegister names another";
  UINT32 set = 0x0F, clear = 0xFF;
  ASSERT_EQ(cfg->Modify(core.Services(), cfg, EfiPeiPciCfgWidthUint32, Address(0, 31, 0, 0x04, 0x104), &set, &clear),
            EFI_SUCCESS);
  // Only the lowest byte is in the clear mask: 0xA5 becomes 0x0F, and its neighbour keeps 0xA5.
  EXPECT_EQ((*lpc)[0x104], 0x0F);
  EXPECT_EQ((*lpc)[0x105], 0xA5);
  EXPECT_EQ((*lpc)[0x04], 0x04);
}

TEST_F(PciCfgExtendedTest, WithoutTheWindowExtendedRegistersAreUnsupported) {
  sim::M().pci.windowDecoded = false;
  UINT32 v = 0x12345678;
  EXPECT_EQ(cfg->Read(core.Services(), cfg, EfiPeiPciCfgWidthUint32, Address(0, 31, 0, 0x00, 0x100), &v),
            EFI_UNSUPPORTED);
  // A refused read leaves the caller's buffer as it was.
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(cfg->Write(core.Services(), cfg, EfiPeiPciCfgWidthUint32, Address(0, 31, 0, 0x04, 0x104), &v),
            EFI_UNSUPPORTED);
  UINT64 q = 0;
  // The ports could reach the first half, but the access is refused as a whole and not half done.
  EXPECT_EQ(cfg->Read(core.Services(), cfg, EfiPeiPciCfgWidthUint64, Address(0, 31, 0, 0xFC, 0), &q), EFI_UNSUPPORTED);
  EXPECT_TRUE(FunctionCycles().empty());
  EXPECT_EQ((*lpc)[0x04], 0x04);
  // What the legacy mechanism reaches still works, ExtendedRegister below 0x100 included.
  EXPECT_EQ(cfg->Read(core.Services(), cfg, EfiPeiPciCfgWidthUint32, Address(0, 31, 0, 0x00, 0x10), &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x13121110u);
}

// These are argument errors, found before the chipset is even probed, so the unfiltered cycle list
// must be empty. The 64-bit read at 0xFFC would end at 0x1003, and 0xFFFFFFFF plus a size of 1
// would wrap to 0 in 32 bits, so the bound has to hold without that sum overflowing. Device 32 and
// function 8 are refused here, whereas the legacy address encoding folds them into other bits.
TEST_F(PciCfgExtendedTest, RegistersOutsideAFunctionOrTheWindowAreRefused) {
  struct Case {
    const char* name;
    UINT32 width;
    UINT64 address;
  } cases[] = {
      {"past the 4 KiB of a function", EfiPeiPciCfgWidthUint32, Address(0, 31, 0, 0, 0x1000)},
      {"64 bits from the last dword", EfiPeiPciCfgWidthUint64, Address(0, 31, 0, 0, 0xFFC)},
      {"extended register misaligned", EfiPeiPciCfgWidthUint32, Address(0, 31, 0, 0, 0x102)},
      {"largest extended register", EfiPeiPciCfgWidthUint8, Address(0, 31, 0, 0, 0xFFFFFFFF)},
      {"device 32 in the window", EfiPeiPciCfgWidthUint32, Address(0, 32, 0, 0, 0x100)},
      {"function 8 in the window", EfiPeiPciCfgWidthUint32, Address(0, 31, 8, 0, 0x100)},
      {"bus past the window", EfiPeiPciCfgWidthUint32, Address(64, 0, 0, 0, 0x100)},
  };
  for (const Case& c : cases) {
    sim::M().pci.cycles.clear();
    UINT64 v = 0;
    EXPECT_EQ(cfg->Read(core.Services(), cfg, c.width, c.address, &v), EFI_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(sim::M().pci.cycles.empty()) << c.name;
  }
}

}  // namespace
