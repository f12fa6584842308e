// SPDX-License-Identifier: MIT
// The start-up CMOS check: when CMOS counts as in order, what a load of defaults leaves in the banks,
// and how the load is reported with and without the Status Code PPI.
#include <gtest/gtest.h>

#include <cstring>

#include "core/ppi.h"
#include "pi/guids.h"
#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "tools/defaults/defaults_db.h"
#include "variable/defaults.h"
#include "variable/guid_hob.h"
#include "variable/platform_data.h"

namespace {

constexpr CMOS_CHECKSUM_RANGE kRanges[] = {{0x40, 0x4F, 0x50, 0x51}, {0, 0, 0, 0}};
constexpr CMOS_BANK kBanks[] = {{kRanges, 0, 0x70, 0x71, {}}, {nullptr, 0, 0, 0, {}}};
// The state byte, two items with database defaults and one without.
constexpr CMOS_MAP_ENTRY kMap[] = {{2, 0, 0x6F, 0xFF, 0xFF},
                                   {1195, 0, 0x69, 0xFF, 0xFF},
                                   {120, 0, 0x78, 0x40, 0xFF},
                                   {9434, 0, 0x64, 0xFF, 0xFF},
                                   {0, 0, 0, 0, 0}};

std::vector<uint8_t> TestDatabase() {
  auto d = defaults::Parse(
      "guid ErrorLog 417ACEE0-6FA9-4A82-99D7-F9B1DD271E48\n"
      "group ErrorLog\n  item 2 33\n  item 120 01\n  item 1195 07\n  item 1196 00 01\n",
      "test");
  auto t = defaults::Build(*d);
  return *t;
}

// A CMOS-good PPI whose verdict the test sets.
BOOLEAN g_cmosGood = TRUE;
int g_cmosGoodCalls = 0;
BOOLEAN EFIAPI IsCmosGood(CONST EFI_PEI_SERVICES**) {
  ++g_cmosGoodCalls;
  return g_cmosGood;
}
CMOS_GOOD_PPI g_goodPpi = {IsCmosGood};

class CmosDefaultsCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, rec.Services()), EFI_SUCCESS);
    db = TestDatabase();
    DbViewInit(&view, db.data());
    g_cmosGood = TRUE;
    g_cmosGoodCalls = 0;
  }
  void AddTables(const CMOS_BANK* banks, const CMOS_MAP_ENTRY* map) {
    auto* b = static_cast<CMOS_BANK_HOB_DATA*>(AddGuidHob(rec.Services(), &gCmosBankHobGuid, sizeof(CMOS_BANK_HOB_DATA)));
    *b = {uint32_t(uintptr_t(banks)), 0};
    auto* m = static_cast<CMOS_MAP_HOB_DATA*>(AddGuidHob(rec.Services(), &gCmosMapHobGuid, sizeof(CMOS_MAP_HOB_DATA)));
    *m = {gErrorLogVendorGuid, uint32_t(uintptr_t(map)), 0};
  }
  void InstallProbe() { ASSERT_EQ(InstallPpi(rec.Services(), probe.Descriptor()), EFI_SUCCESS); }
  uint8_t* Cmos() { return sim::M().cmos.bank[0]; }
  // Fills CMOS with a marker byte, the range with a matching checksum, and the state byte.
  void FillCmos(uint8_t state, bool checksumGood) {
    std::memset(Cmos(), 0xEE, 128);
    Cmos()[0x6F] = state;
    uint16_t sum = 16 * 0xEE;
    Cmos()[0x50] = uint8_t(sum >> 8);
    Cmos()[0x51] = uint8_t(sum + (checksumGood ? 0 : 1));
  }
  coretest::CoreRecord rec;
  coretest::StatusCodeProbe probe;
  std::vector<uint8_t> db;
  DEFAULTS_DATABASE_VIEW view{};
};

TEST_F(CmosDefaultsCheckTest, DecidesFromChecksumsPlatformAndStateByte) {
  struct Case {
    const char* name;
    uint8_t state;
    bool checksumGood;
    int goodPpi;  // -1: no CMOS-good PPI; else its answer
    bool result, loaded;
  };
  const Case cases[] = {
      {"normal", 0xA5, true, -1, true, false},
      {"normal, other form", 0x55, true, -1, true, false},
      {"defaults were loaded before", 0x5A, true, -1, false, false},
      {"state never set", 0x00, true, -1, false, true},
      {"state damaged", 0xA4, true, -1, false, true},
      {"checksum wrong", 0xA5, false, -1, false, true},
      {"checksum wrong, after a load", 0x5A, false, -1, false, true},
      {"platform says good", 0xA5, true, 1, true, false},
      {"platform says bad", 0xA5, true, 0, false, true},
      {"platform says bad, after a load", 0x5A, true, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    coretest::CoreRecord fresh;
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, fresh.Services()), EFI_SUCCESS);
    auto* b = static_cast<CMOS_BANK_HOB_DATA*>(AddGuidHob(fresh.Services(), &gCmosBankHobGuid, sizeof(CMOS_BANK_HOB_DATA)));
    *b = {uint32_t(uintptr_t(kBanks)), 0};
    auto* m = static_cast<CMOS_MAP_HOB_DATA*>(AddGuidHob(fresh.Services(), &gCmosMapHobGuid, sizeof(CMOS_MAP_HOB_DATA)));
    *m = {gErrorLogVendorGuid, uint32_t(uintptr_t(kMap)), 0};
    EFI_PEI_PPI_DESCRIPTOR goodDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             const_cast<EFI_GUID*>(&gCmosGoodPpiGuid), &g_goodPpi};
    if (c.goodPpi >= 0) {
      g_cmosGood = c.goodPpi ? TRUE : FALSE;
      ASSERT_EQ(InstallPpi(fresh.Services(), &goodDescriptor), EFI_SUCCESS);
    }
    FillCmos(c.state, c.checksumGood);
    EXPECT_EQ(CmosDefaultsCheck(fresh.Services(), &view), c.result ? TRUE : FALSE);
    EXPECT_EQ(Cmos()[0x6F], c.loaded ? 0x5A : c.state);
    EXPECT_EQ(Cmos()[0x20], c.loaded ? 0x00 : 0xEE);  // cleared only by a load
    if (c.checksumGood) {
      EXPECT_EQ(g_cmosGoodCalls, c.goodPpi >= 0 ? 1 : 0);
    }
  }
}

// A load clears the banks (the clock and century stay), writes each mapped item's database default,
// then the state byte; an item without a default keeps the cleared 0.
TEST_F(CmosDefaultsCheckTest, LoadWritesTheDatabaseDefaultsIntoTheMappedItems) {
  AddTables(kBanks, kMap);
  FillCmos(0x00, true);
  EXPECT_FALSE(CmosDefaultsCheck(rec.Services(), &view));
  for (int o = 0; o < 128; ++o) {
    uint8_t want = o < 0x10 || o == 0x32 ? 0xEE : 0x00;
    if (o == 0x6F) want = 0x5A;   // state byte, after its own default 0x33
    if (o == 0x69) want = 0x07;   // Id 1195
    if (o == 0x78) want = 0x40;   // Id 120: value 1 in bit 6
    EXPECT_EQ(Cmos()[o], want) << "offset " << o;
  }
}

TEST_F(CmosDefaultsCheckTest, LoadWithoutDatabaseLeavesItemsZero) {
  AddTables(kBanks, kMap);
  FillCmos(0x00, true);
  EXPECT_FALSE(CmosDefaultsCheck(rec.Services(), nullptr));
  EXPECT_EQ(Cmos()[0x69], 0x00);
  EXPECT_EQ(Cmos()[0x6F], 0x5A);
}

TEST_F(CmosDefaultsCheckTest, WithoutBankHobNothingIsTouched) {
  FillCmos(0x00, false);
  sim::M().ioLog.clear();
  EXPECT_TRUE(CmosDefaultsCheck(rec.Services(), &view));
  for (const auto& a : sim::M().ioLog) EXPECT_FALSE(a.port >= 0x70 && a.port <= 0x73) << a.port;
  EXPECT_EQ(Cmos()[0x6F], 0x00);
}

// Without a map entry for the state byte the state counts as normal.
TEST_F(CmosDefaultsCheckTest, UnmappedStateByteCountsAsNormal) {
  static constexpr CMOS_MAP_ENTRY noState[] = {{1195, 0, 0x69, 0xFF, 0xFF}, {0, 0, 0, 0, 0}};
  AddTables(kBanks, noState);
  FillCmos(0x00, true);
  EXPECT_TRUE(CmosDefaultsCheck(rec.Services(), &view));
  EXPECT_EQ(Cmos()[0x69], 0xEE);
}

TEST_F(CmosDefaultsCheckTest, LoadIsReportedThroughAnInstalledStatusCodePpi) {
  AddTables(kBanks, kMap);
  InstallProbe();
  FillCmos(0x00, true);
  EXPECT_FALSE(CmosDefaultsCheck(rec.Services(), &view));
  ASSERT_EQ(probe.codes.size(), 1u);
  EXPECT_EQ(probe.codes[0].type, 0x00000002u);
  EXPECT_EQ(probe.codes[0].value, 0x92009802u);
  EXPECT_EQ(probe.codes[0].instance, 0u);
  EXPECT_EQ(probe.codes[0].callerId, nullptr);
  EXPECT_EQ(probe.codes[0].data, nullptr);
}

// Before the Status Code PPI exists the check registers a dispatch notification, which reports the
// code once the PPI is installed and dispatch notifications run.
TEST_F(CmosDefaultsCheckTest, LoadBeforeTheStatusCodePpiIsReportedByANotification) {
  AddTables(kBanks, kMap);
  FillCmos(0x00, true);
  EXPECT_FALSE(CmosDefaultsCheck(rec.Services(), &view));
  EXPECT_TRUE(probe.codes.empty());
  InstallProbe();
  RunDispatchNotifications(rec.Services());
  ASSERT_EQ(probe.codes.size(), 1u);
  EXPECT_EQ(probe.codes[0].value, 0x92009802u);
  RunDispatchNotifications(rec.Services());
  EXPECT_EQ(probe.codes.size(), 1u);
}

TEST_F(CmosDefaultsCheckTest, NoLoadNoReport) {
  AddTables(kBanks, kMap);
  FillCmos(0x5A, true);
  EXPECT_FALSE(CmosDefaultsCheck(rec.Services(), &view));
  InstallProbe();
  RunDispatchNotifications(rec.Services());
  EXPECT_TRUE(probe.codes.empty());
}

// This configuration: one bank without ranges and the q35 map, whose items have no database default.
TEST(Q35CmosDefaultsCheck, FreshCmosLoadsDefaultsAndMarksTheStateByte) {
  sim::Reset();
  coretest::CoreRecord rec(0x8000);
  ASSERT_EQ(CpuIoPreMemEntry(nullptr, rec.Services()), EFI_SUCCESS);
  ASSERT_EQ(PlatformDataEntry(nullptr, rec.Services()), EFI_SUCCESS);
  coretest::StatusCodeProbe probe;
  ASSERT_EQ(InstallPpi(rec.Services(), probe.Descriptor()), EFI_SUCCESS);
  uint8_t* cmos = sim::M().cmos.bank[0];
  std::memset(cmos, 0x77, 128);
  DEFAULTS_DATABASE_VIEW view{};
  DbViewInit(&view, kDefaultsDatabase);
  EXPECT_FALSE(CmosDefaultsCheck(rec.Services(), &view));
  for (int o = 0x10; o < 0x80; ++o) {
    uint8_t want = o == 0x32 ? 0x77 : o == 0x6F ? 0x5A : 0x00;
    EXPECT_EQ(cmos[o], want) << "offset " << o;
  }
  ASSERT_EQ(probe.codes.size(), 1u);
  EXPECT_EQ(probe.codes[0].value, 0x92009802u);
  // The next boot: checksums (none) in order and the state byte says defaults were loaded.
  probe.codes.clear();
  EXPECT_FALSE(CmosDefaultsCheck(rec.Services(), &view));
  EXPECT_TRUE(probe.codes.empty());
  cmos[0x6F] = 0xA5;
  EXPECT_TRUE(CmosDefaultsCheck(rec.Services(), &view));
}

}  // namespace
