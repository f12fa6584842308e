// SPDX-License-Identifier: MIT
// CMOS-held numbered items on the simulated RTC: the maps that name them, bit-field reads and writes,
// checksum ranges, and the clearing of the banks, which must leave the clock alone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "variable/defaults.h"
#include "variable/guid_hob.h"

namespace {

// Bank 0 with one checksum range over 0x40-0x4F (sum at 0x50/0x51) and an extended bank without ranges.
constexpr CMOS_CHECKSUM_RANGE kRanges[] = {{0x40, 0x4F, 0x50, 0x51}, {0, 0, 0, 0}};
constexpr CMOS_CHECKSUM_RANGE kNoRanges[] = {{0, 0, 0, 0}};
constexpr CMOS_BANK kBanks[] = {{kRanges, 0, 0x70, 0x71, {}}, {kNoRanges, 0, 0x72, 0x73, {}}, {nullptr, 0, 0, 0, {}}};

const EFI_GUID kVendorA = coretest::TestGuid(1), kVendorB = coretest::TestGuid(2);

class CmosItems : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, rec.Services()), EFI_SUCCESS);
  }
  void AddBankHob(const CMOS_BANK* banks) {
    auto* d = static_cast<CMOS_BANK_HOB_DATA*>(AddGuidHob(rec.Services(), &gCmosBankHobGuid, sizeof(CMOS_BANK_HOB_DATA)));
    d->BankTable = uint32_t(uintptr_t(banks));
    d->Zero = 0;
  }
  void AddMapHob(const EFI_GUID& vendor, const CMOS_MAP_ENTRY* map) {
    auto* d = static_cast<CMOS_MAP_HOB_DATA*>(AddGuidHob(rec.Services(), &gCmosMapHobGuid, sizeof(CMOS_MAP_HOB_DATA)));
    d->Vendor = vendor;
    d->Map = uint32_t(uintptr_t(map));
    d->Zero = 0;
  }
  uint8_t* Bank(int b) { return sim::M().cmos.bank[b]; }
  coretest::CoreRecord rec;
};

TEST_F(CmosItems, ReadShiftsTheMaskedBitsDown) {
  struct Case {
    uint8_t offset, mask, byte, value;
  };
  const Case cases[] = {
      {0x78, 0x40, 0x40, 1}, {0x78, 0x40, 0xBF, 0}, {0x79, 0x0F, 0xA5, 0x05}, {0x79, 0xF0, 0xA5, 0x0A},
      {0x6F, 0xFF, 0x5A, 0x5A}, {0x6F, 0x00, 0xFF, 0},  // an empty mask has no bits
  };
  for (const auto& c : cases) {
    Bank(0)[c.offset] = c.byte;
    CMOS_MAP_ENTRY e{9, 0, c.offset, c.mask, 0xFF};
    EXPECT_EQ(CmosReadItem(rec.Services(), kBanks, &e), c.value) << int(c.offset) << " " << int(c.mask);
  }
  // The extended bank through its own ports.
  Bank(1)[0x20] = 0x3C;
  CMOS_MAP_ENTRY ext{9, 1, 0x20, 0x3C, 0xFF};
  EXPECT_EQ(CmosReadItem(rec.Services(), kBanks, &ext), 0x0F);
}

TEST_F(CmosItems, WriteKeepsTheOtherBitsOfAPartialByte) {
  struct Case {
    uint8_t mask, before, value, after;
  };
  const Case cases[] = {
      {0xF0, 0x0C, 5, 0x5C},   // bits 7-4 become 0101, bits 3-0 keep their value
      {0x0F, 0xA0, 0x1F, 0xAF},  // bits beyond the field are dropped
      {0x40, 0xBF, 1, 0xFF}, {0x40, 0xFF, 0, 0xBF},
      {0xFF, 0x33, 0xC4, 0xC4},  // a whole byte is written without reading it
  };
  for (const auto& c : cases) {
    Bank(0)[0x79] = c.before;
    CMOS_MAP_ENTRY e{9, 0, 0x79, c.mask, 0xFF};
    sim::M().ioLog.clear();
    CmosWriteItem(rec.Services(), kBanks, &e, c.value);
    EXPECT_EQ(Bank(0)[0x79], c.after) << int(c.mask) << " " << int(c.value);
    // Every index write keeps NMIs masked (bit 7).
    for (const auto& a : sim::M().ioLog) {
      if (a.write && a.port == 0x70) {
        EXPECT_EQ(a.value, 0xF9u);
      }
    }
    int reads = 0;
    for (const auto& a : sim::M().ioLog) reads += !a.write && a.port == 0x71;
    EXPECT_EQ(reads, c.mask == 0xFF ? 0 : 1) << int(c.mask);
  }
}

TEST_F(CmosItems, EntriesOutsideTheTablesReadFFAndWriteNothing) {
  std::memset(Bank(0), 0x11, 128);
  const CMOS_MAP_ENTRY bad[] = {{9, 2, 0x40, 0xFF, 0xFF},   // bank 2: the table has two
                                {9, 0, 0x80, 0xFF, 0xFF}};  // past the bank's 128 bytes
  for (const auto& e : bad) {
    sim::M().ioLog.clear();
    EXPECT_EQ(CmosReadItem(rec.Services(), kBanks, &e), 0xFF);
    CmosWriteItem(rec.Services(), kBanks, &e, 0x22);
    EXPECT_TRUE(sim::M().ioLog.empty());
  }
  for (int i = 0; i < 128; ++i) EXPECT_EQ(Bank(0)[i], 0x11) << i;
}

TEST_F(CmosItems, WriteInARangeUpdatesItsChecksum) {
  for (int o = 0x40; o <= 0x4F; ++o) Bank(0)[o] = uint8_t(o);  // sum 0x40 + ... + 0x4F = 0x478
  CMOS_MAP_ENTRY e{9, 0, 0x45, 0xFF, 0};
  CmosWriteItem(rec.Services(), kBanks, &e, 0xF0);  // 0x478 - 0x45 + 0xF0 = 0x523
  EXPECT_EQ(Bank(0)[0x50], 0x05);
  EXPECT_EQ(Bank(0)[0x51], 0x23);
  EXPECT_TRUE(CmosChecksumsValid(rec.Services(), kBanks));
  // A range index at or past the list's end marker updates nothing; so does 0xFF.
  for (uint8_t index : {uint8_t(1), uint8_t(7), uint8_t(0xFF)}) {
    Bank(0)[0x50] = Bank(0)[0x51] = 0xEE;
    CMOS_MAP_ENTRY f{9, 0, 0x46, 0xFF, index};
    CmosWriteItem(rec.Services(), kBanks, &f, 0x01);
    EXPECT_EQ(Bank(0)[0x46], 0x01);
    EXPECT_EQ(Bank(0)[0x50], 0xEE) << int(index);
    EXPECT_EQ(Bank(0)[0x51], 0xEE) << int(index);
  }
}

TEST_F(CmosItems, ChecksumsValidCases) {
  struct Case {
    const char* name;
    const CMOS_BANK* banks;
    uint8_t high, low;
    bool valid;
  };
  static constexpr CMOS_CHECKSUM_RANGE stopAtZero[] = {{0x40, 0, 0x50, 0x51}, {0x40, 0x4F, 0x50, 0x51}, {0, 0, 0, 0}};
  static constexpr CMOS_BANK stopBanks[] = {{stopAtZero, 0, 0x70, 0x71, {}}, {nullptr, 0, 0, 0, {}}};
  static constexpr CMOS_BANK noRangeBanks[] = {{kNoRanges, 0, 0x70, 0x71, {}}, {nullptr, 0, 0, 0, {}}};
  const Case cases[] = {
      {"matching sum", kBanks, 0x00, 0x10, true},
      {"wrong low byte", kBanks, 0x00, 0x11, false},
      {"wrong high byte", kBanks, 0x01, 0x10, false},
      {"no ranges", noRangeBanks, 0xFF, 0xFF, true},
      {"a range with last offset 0 ends the list", stopBanks, 0xFF, 0xFF, true},
  };
  for (const auto& c : cases) {
    std::memset(Bank(0) + 0x40, 1, 16);  // sum 0x0010
    Bank(0)[0x50] = c.high;
    Bank(0)[0x51] = c.low;
    EXPECT_EQ(CmosChecksumsValid(rec.Services(), c.banks), c.valid ? TRUE : FALSE) << c.name;
  }
}

// Bank 0 keeps its clock (0x00-0x0F) and the century byte 0x32; everything else of every bank is 0.
TEST_F(CmosItems, ClearBanksKeepsTheClockAndItsCentury) {
  std::memset(Bank(0), 0xC3, 128);
  std::memset(Bank(1), 0xC3, 128);
  CmosClearBanks(rec.Services(), kBanks);
  for (int o = 0; o < 128; ++o) {
    bool kept = o < 0x10 || o == 0x32;
    EXPECT_EQ(Bank(0)[o], kept ? 0xC3 : 0x00) << "bank 0 offset " << o;
    EXPECT_EQ(Bank(1)[o], 0x00) << "bank 1 offset " << o;
  }
}

TEST_F(CmosItems, FindItemTakesTheFirstEntryOfAMapOfTheGuid) {
  static constexpr CMOS_MAP_ENTRY mapA[] = {{5, 0, 0x60, 0xFF, 0xFF}, {6, 0, 0x61, 0xFF, 0xFF}, {5, 0, 0x62, 0xFF, 0xFF}, {0, 0, 0, 0, 0}};
  static constexpr CMOS_MAP_ENTRY mapB[] = {{6, 0, 0x70, 0xFF, 0xFF}, {0, 0, 0, 0, 0}};
  static constexpr CMOS_MAP_ENTRY mapA2[] = {{7, 1, 0x10, 0xFF, 0xFF}, {0, 0, 0, 0, 0}};
  AddMapHob(kVendorA, mapA);
  AddMapHob(kVendorB, mapB);
  AddMapHob(kVendorA, mapA2);
  EXPECT_EQ(FindCmosItem(rec.Services(), 5, &kVendorA), &mapA[0]);
  EXPECT_EQ(FindCmosItem(rec.Services(), 6, &kVendorA), &mapA[1]);
  EXPECT_EQ(FindCmosItem(rec.Services(), 6, &kVendorB), &mapB[0]);
  EXPECT_EQ(FindCmosItem(rec.Services(), 7, &kVendorA), &mapA2[0]);  // a later map of the same GUID
  EXPECT_EQ(FindCmosItem(rec.Services(), 7, &kVendorB), nullptr);
  EXPECT_EQ(FindCmosItem(rec.Services(), 0, &kVendorA), nullptr);     // Id 0 ends a map; it is no item
  EXPECT_EQ(FindCmosItem(rec.Services(), 5, nullptr), nullptr);
}

TEST_F(CmosItems, AMapWithoutItsEndEntryIsReadOnlyUpToItsLimit) {
  std::vector<CMOS_MAP_ENTRY> map(kCmosMaxMapEntries + 1, CMOS_MAP_ENTRY{3, 0, 0x60, 0xFF, 0xFF});
  map.back().Id = 4;  // past the limit: never seen
  AddMapHob(kVendorA, map.data());
  EXPECT_EQ(FindCmosItem(rec.Services(), 3, &kVendorA), &map[0]);
  EXPECT_EQ(FindCmosItem(rec.Services(), 4, &kVendorA), nullptr);
}

TEST_F(CmosItems, BankTableComesFromItsHob) {
  EXPECT_EQ(CmosBankTableOf(rec.Services()), nullptr);
  AddBankHob(kBanks);
  EXPECT_EQ(CmosBankTableOf(rec.Services()), kBanks);
}

// Without a CPU I/O PPI in the services table the items still reach the RTC's ports.
TEST(CmosItemsWithoutCpuIo, PortsAreUsedDirectly) {
  sim::Reset();
  coretest::CoreRecord rec;
  ASSERT_EQ(rec.Table()->CpuIo, nullptr);
  sim::M().cmos.bank[0][0x6F] = 0xA5;
  CMOS_MAP_ENTRY e{2, 0, 0x6F, 0xFF, 0xFF};
  EXPECT_EQ(CmosReadItem(rec.Services(), kBanks, &e), 0xA5);
  CmosWriteItem(rec.Services(), kBanks, &e, 0x5A);
  EXPECT_EQ(sim::M().cmos.bank[0][0x6F], 0x5A);
}

}  // namespace
