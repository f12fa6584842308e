// SPDX-License-Identifier: MIT
// The numbered-variable service on the simulated machine with the q35 platform data: the context HOB,
// the sources in their order (CMOS, overrides, DVAR area, database; the database first in defaults
// mode), flag journals, read-only Ids, deletion, and what happens when HOB space runs out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ppi.h"
#include "pi/guids.h"
#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "tools/dvar/dvar_area.h"
#include "variable/defaults.h"
#include "variable/guid_hob.h"
#include "variable/numbered_variable.h"
#include "variable/platform_data.h"

namespace {

constexpr uint32_t kMain = 0xFFA40000, kMainBackup = 0xFFA48000;
const EFI_GUID& kLog = gErrorLogVendorGuid;
const EFI_GUID kOther = coretest::TestGuid(9);

std::vector<uint8_t> Area(const std::string& records, const std::string& settings = "") {
  std::string text = "area size=0x7000 " + settings +
                     "\nguid Log 417ACEE0-6FA9-4A82-99D7-F9B1DD271E48\n"
                     "guid Other 7E570009-1234-5678-9ABC-DEF000000009\n" + records;
  auto spec = dvar::Parse(text, "t");
  EXPECT_TRUE(spec.ok()) << spec.error();
  auto bytes = dvar::Build(*spec);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return *bytes;
}

// The q35 platform data in a record of its own, CMOS in order (state 0xA5) unless a test says else.
class NumberedVariableTest : public testing::Test {
 protected:
  explicit NumberedVariableTest(uint32_t hobBytes = 0x10000) : rec(hobBytes) {}
  void SetUp() override {
    sim::Reset();
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, rec.Services()), EFI_SUCCESS);
    ASSERT_EQ(PlatformDataEntry(nullptr, rec.Services()), EFI_SUCCESS);
    Cmos()[0x6F] = 0xA5;
  }
  void Flash(const std::vector<uint8_t>& area, uint32_t at = kMain) { sim::M().flash.Program(at, area.data(), area.size()); }
  uint8_t* Cmos() { return sim::M().cmos.bank[0]; }
  EFI_STATUS Start() { return NumberedVariableEntry(nullptr, rec.Services()); }
  EFI_STATUS Set(uint32_t id, const EFI_GUID& g, std::vector<uint8_t> data) {
    return NumberedVariableSet(rec.Services(), id, &g, uint32_t(data.size()), data.empty() ? nullptr : data.data());
  }
  EFI_STATUS Get(uint32_t id, const EFI_GUID& g, std::vector<uint8_t>* out, uint32_t room = 64) {
    out->assign(room ? room : 1, 0xCC);  // a buffer even when the room given is 0
    uint32_t size = room;
    EFI_STATUS s = NumberedVariableGet(rec.Services(), id, &g, &size, out->data());
    out->resize(s == EFI_SUCCESS ? size : 0);
    lastSize = size;
    return s;
  }
  std::vector<OVERRIDE_RECORD*> Overrides() {
    std::vector<OVERRIDE_RECORD*> r;
    EFI_HOB_GENERIC_HEADER* h = nullptr;
    for (auto* o = static_cast<OVERRIDE_RECORD*>(LocateGuidHob(rec.Services(), &gNumberedOverrideHobGuid, &h)); o;
         o = static_cast<OVERRIDE_RECORD*>(LocateNextGuidHob(rec.Services(), &gNumberedOverrideHobGuid, &h)))
      r.push_back(o);
    return r;
  }
  NUMBERED_VARIABLE_CONTEXT* Context() {
    return static_cast<NUMBERED_VARIABLE_CONTEXT*>(LocateGuidHob(rec.Services(), &gNumberedContextHobGuid, nullptr));
  }
  // Fills the HOB space up to `left` free bytes.
  void ExhaustHobs(uint32_t left) {
    EFI_HOB_HANDOFF_INFO_TABLE* p = rec.Phit();
    while (p->EfiFreeMemoryTop - p->EfiFreeMemoryBottom > left + 0xFFF8) AddGuidHob(rec.Services(), &kOther, 0xFFF8 - 24);
    uint64_t free = p->EfiFreeMemoryTop - p->EfiFreeMemoryBottom;
    if (free > left + 32) AddGuidHob(rec.Services(), &kOther, UINTN(free - left - 24) & ~UINTN(7));
  }
  coretest::CoreRecord rec;
  uint32_t lastSize = 0;
};

TEST_F(NumberedVariableTest, EntryInstallsThePpiAndMakesTheContext) {
  Flash(Area("record current Log id=0x5000 01\n"));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ(LocatePpi(rec.Services(), &gNumberedVariablePpiGuid, 0, &d, &ppi), EFI_SUCCESS);
  EXPECT_EQ(d->Flags, 0x80000010u);
  auto* p = static_cast<NUMBERED_VARIABLE_PPI*>(ppi);
  EXPECT_EQ(p->Set, &NumberedVariableSet);
  EXPECT_EQ(p->Get, &NumberedVariableGet);

  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  auto* c = static_cast<NUMBERED_VARIABLE_CONTEXT*>(LocateGuidHob(rec.Services(), &gNumberedContextHobGuid, &hob));
  ASSERT_NE(c, nullptr);
  // 0x17C + "Setup"'s 3579 bytes + 8 = 3967, in a HOB whose length is rounded up to 8 bytes.
  EXPECT_EQ(GuidHobPayloadSize(hob), 3968u);
  EXPECT_EQ(c->PeiServices, uint32_t(uintptr_t(rec.Services())));
  EXPECT_EQ(c->GuidRecordCount, 0u);
  EXPECT_EQ(c->Cursor.Area, uint32_t(uintptr_t(&c->Main)));
  EXPECT_EQ(c->Main.Address, kMain);
  EXPECT_EQ(c->Main.Length, 9u + 25);  // the area's used length: the header and one record
  EXPECT_EQ(c->Main.HeaderLength, 9u);
  EXPECT_EQ(c->Second.Address, 0xFFA47000u);
  EXPECT_EQ(c->Second.Length, 0x1000u);
  EXPECT_EQ(c->StoreValid, 1);
  EXPECT_EQ(c->DefaultsMode, 0);
  EXPECT_EQ(c->Db.Database, uint32_t(uintptr_t(kDefaultsDatabase)));
  EXPECT_EQ(c->Db.State, 0x110u);
  EXPECT_EQ(c->Db.Ppi, uint32_t(uintptr_t(NumberedVariablePpi())));
  EXPECT_EQ(c->Db.IndexCount, 1u);
  EXPECT_EQ(c->Db.IndexStart, uint32_t(uintptr_t(c)) + 0x17C);
  auto* index = reinterpret_cast<NUMBERED_ITEM_INDEX*>(c + 1);
  EXPECT_EQ(index->VariableIndex, 1);  // "Setup" is the database's second variable
  EXPECT_EQ(index->DataOffset, 0);
  // One context for the whole phase; later calls find it and take their services pointer.
  EXPECT_EQ(GetContext(rec.Services()), c);
  EXPECT_EQ(LocateNextGuidHob(rec.Services(), &gNumberedContextHobGuid, &hob), nullptr);
}

TEST_F(NumberedVariableTest, BackupAreaWhenTheMainOneIsNotInUse) {
  struct Case {
    const char* name;
    std::string main, backup;  // area settings; "erased" leaves the copy erased
    uint32_t expected;
    uint8_t storeValid;
    uint8_t value;  // what Get of Id 0x5000 reads
  };
  const Case cases[] = {
      {"main normal", "state=normal", "state=normal", kMain, 1, 0x01},
      {"main erased", "erased", "state=normal", kMainBackup, 1, 0x02},
      {"main retired", "state=retired", "state=normal", kMainBackup, 1, 0x02},
      {"both retired: the backup is still read", "state=retired", "state=retired", kMainBackup, 0, 0x02},
      {"main with another state, backup erased", "state=0x70", "erased", kMainBackup, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    coretest::CoreRecord r(0x10000);
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, r.Services()), EFI_SUCCESS);
    ASSERT_EQ(PlatformDataEntry(nullptr, r.Services()), EFI_SUCCESS);
    sim::M().cmos.bank[0][0x6F] = 0xA5;
    if (c.main != "erased") Flash(Area("record current Log id=0x5000 01\n", c.main), kMain);
    if (c.backup != "erased") Flash(Area("record current Log id=0x5000 02\n", c.backup), kMainBackup);
    NUMBERED_VARIABLE_CONTEXT* ctx = GetContext(r.Services());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->Main.Address, c.expected);
    EXPECT_EQ(ctx->Second.Address, c.expected == kMain ? 0xFFA47000u : 0xFFA4F000u);
    EXPECT_EQ(ctx->StoreValid, c.storeValid);
    uint8_t v = 0;
    uint32_t size = 1;
    EFI_STATUS s = NumberedVariableGet(r.Services(), 0x5000, &kLog, &size, &v);
    EXPECT_EQ(s, c.value ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (c.value) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST_F(NumberedVariableTest, CmosMappedItems) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<uint8_t> v;
  Cmos()[0x79] = 0x3C;
  EXPECT_EQ(Get(377, kLog, &v, 0), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(lastSize, 1u);
  EXPECT_EQ(Get(377, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x03});
  EXPECT_EQ(Get(121, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x0C});
  EXPECT_EQ(Set(377, kLog, {0x05}), EFI_SUCCESS);
  EXPECT_EQ(Cmos()[0x79], 0x5C);
  EXPECT_EQ(Set(377, kLog, {0x05, 0x00}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(377, kLog, {}), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Overrides().empty());
  // The same Id of another GUID is no CMOS item.
  EXPECT_EQ(Get(377, kOther, &v), EFI_NOT_FOUND);
}

TEST(NumberedVariableWithoutBanks, CmosMappedIdsAreDenied) {
  sim::Reset();
  coretest::CoreRecord rec;
  static constexpr CMOS_MAP_ENTRY map[] = {{2, 0, 0x6F, 0xFF, 0}, {0, 0, 0, 0, 0}};
  auto* m = static_cast<CMOS_MAP_HOB_DATA*>(AddGuidHob(rec.Services(), &gCmosMapHobGuid, sizeof(CMOS_MAP_HOB_DATA)));
  *m = {gErrorLogVendorGuid, uint32_t(uintptr_t(map)), 0};
  uint8_t b = 0;
  uint32_t size = 1;
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 2, &gErrorLogVendorGuid, &size, &b), EFI_ACCESS_DENIED);
  size = 0;
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 2, &gErrorLogVendorGuid, &size, &b), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(NumberedVariableSet(rec.Services(), 2, &gErrorLogVendorGuid, 1, &b), EFI_ACCESS_DENIED);
}

TEST_F(NumberedVariableTest, ParametersAreChecked) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t b = 0;
  uint32_t size = 1;
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 1026, nullptr, &size, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 1026, &kLog, nullptr, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 1026, &kLog, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NumberedVariableSet(rec.Services(), 0x5000, nullptr, 1, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NumberedVariableSet(rec.Services(), 0x5000, &kLog, 1, nullptr), EFI_INVALID_PARAMETER);
}

// Without defaults mode: override, then DVAR area, then database.
TEST_F(NumberedVariableTest, SourcesInTheirOrder) {
  Flash(Area("record current Log id=1026 07\nrecord current Log id=0x5000 08\n"));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<uint8_t> v;
  EXPECT_EQ(Get(1026, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x07});  // the area, not the database's 0x02
  EXPECT_EQ(Get(1032, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x01});  // the database
  EXPECT_EQ(Get(1174, kLog, &v, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(lastSize, 32u);
  EXPECT_EQ(Get(0x5001, kLog, &v), EFI_NOT_FOUND);
  EXPECT_EQ(Set(1026, kLog, {0x09}), EFI_SUCCESS);
  EXPECT_EQ(Get(1026, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x09});  // the override
  // The Id existed in the area when the override was made.
  ASSERT_EQ(Overrides().size(), 1u);
  EXPECT_EQ(Overrides()[0]->Flags, OVERRIDE_CURRENT | OVERRIDE_IN_STORE);
}

// State 0x5A with good checksums: no reload, defaults mode, and the marker item reads 1.
TEST_F(NumberedVariableTest, DefaultsModeFromTheStateByte) {
  Flash(Area("record current Log id=1026 07\n"));
  std::memset(Cmos() + 0x10, 0x44, 0x70);
  Cmos()[0x6F] = 0x5A;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Cmos()[0x20], 0x44);  // CMOS untouched
  EXPECT_EQ(Context()->DefaultsMode, 1);
  std::vector<uint8_t> v;
  EXPECT_EQ(Get(1026, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x02});  // the database before the area
  EXPECT_EQ(Get(kDefaultsModeMarkerId, gDefaultsModeMarkerGuid, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x01});
  auto o = Overrides();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0]->Id, 0xD001u);
  EXPECT_EQ(o[0]->Capacity, 1u);
  EXPECT_EQ(o[0]->Flags, OVERRIDE_CURRENT);
}

// A fresh machine: the check loads defaults, the state byte says so, and the load is reported once the
// Status Code PPI exists.
TEST_F(NumberedVariableTest, FreshCmosLoadsDefaultsAndEntersDefaultsMode) {
  std::memset(Cmos() + 0x10, 0x44, 0x70);
  Cmos()[0x6F] = 0x00;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Cmos()[0x6F], 0x5A);
  EXPECT_EQ(Cmos()[0x20], 0x00);
  EXPECT_EQ(Cmos()[0x32], 0x44);
  EXPECT_EQ(Context()->DefaultsMode, 1);
  coretest::StatusCodeProbe probe;
  ASSERT_EQ(InstallPpi(rec.Services(), probe.Descriptor()), EFI_SUCCESS);
  RunDispatchNotifications(rec.Services());
  ASSERT_EQ(probe.codes.size(), 1u);
  EXPECT_EQ(probe.codes[0].value, 0x92009802u);
}

TEST_F(NumberedVariableTest, AreaRecordsCurrentSupersededAndDead) {
  Flash(Area("record superseded Log id=0x5000 01\nrecord current Log id=0x5000 02\nrecord superseded Log id=0x5000 03\n"
             "record superseded Log id=0x5001 04\nrecord superseded Log id=0x5001 05\n"
             "record superseded Log id=0x5002 06\nrecord dead Log id=0x5002 07\nrecord dead Log id=0x5003 08\n"
             "record current Other id=0x5004 09\n"));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  struct Case {
    uint32_t id;
    const EFI_GUID* guid;
    EFI_STATUS status;
    uint8_t value;
  };
  const Case cases[] = {{0x5000, &kLog, EFI_SUCCESS, 0x02}, {0x5001, &kLog, EFI_SUCCESS, 0x05},
                        {0x5002, &kLog, EFI_SUCCESS, 0x06}, {0x5003, &kLog, EFI_NOT_FOUND, 0},
                        {0x5004, &kLog, EFI_NOT_FOUND, 0},  {0x5004, &kOther, EFI_SUCCESS, 0x09}};
  for (const auto& c : cases) {
    std::vector<uint8_t> v;
    EXPECT_EQ(Get(c.id, *c.guid, &v), c.status) << std::hex << c.id;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(v, std::vector<uint8_t>{c.value}) << std::hex << c.id;
    }
  }
  // Records that carry a GUID are listed, newest first.
  EXPECT_EQ(Context()->GuidRecordCount, 2u);
}

TEST_F(NumberedVariableTest, FlagJournals) {
  Flash(Area("record current Log id=0x1010 u32:0xFFFFFFF2\nrecord current Log id=0x1011 u32:0xFFFFFFFE\n"
             "record current Log id=0x1012 u32:0xFFFFFFFF\nrecord current Log id=0x1002 01 00\n"
             "record current Log id=0x1013 u32:0\n"));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  struct Case {
    uint32_t id;
    EFI_STATUS status;
    uint8_t value;
  };
  const Case cases[] = {
      {0x1010, EFI_SUCCESS, 0x00}, {0x1011, EFI_SUCCESS, 0x01}, {0x1013, EFI_SUCCESS, 0x00},
      {0x1012, EFI_SUCCESS, 0xCC},  // cell 0 free: the caller's byte is left
      {0x1002, EFI_SUCCESS, 0x01},  // stored with 2 bytes: the database answers (its default is 1 byte)
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> v;
    EXPECT_EQ(Get(c.id, kLog, &v), c.status) << std::hex << c.id;
    EXPECT_EQ(v, std::vector<uint8_t>{c.value}) << std::hex << c.id;
  }
  std::vector<uint8_t> v;
  EXPECT_EQ(Get(0x1010, kLog, &v, 0), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(lastSize, 1u);
  // Not in the area and not in the database: the room given is left as it was.
  uint8_t b;
  uint32_t size = 7;
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 0x1FFF, &kLog, &size, &b), EFI_NOT_FOUND);
  EXPECT_EQ(size, 7u);
}

TEST_F(NumberedVariableTest, OverridesGrowIntoANewRecord) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Set(0x4100, kLog, {0x01, 0x02}), EFI_SUCCESS);
  ASSERT_EQ(Set(0x4100, kLog, {0x03}), EFI_SUCCESS);  // fits: same record
  ASSERT_EQ(Overrides().size(), 1u);
  EXPECT_EQ(Overrides()[0]->DataSize, 1u);
  ASSERT_EQ(Set(0x4100, kLog, {0x04, 0x05, 0x06, 0x07}), EFI_SUCCESS);
  auto o = Overrides();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0]->Flags & OVERRIDE_CURRENT, 0);
  EXPECT_EQ(o[1]->Flags, OVERRIDE_CURRENT);
  EXPECT_EQ(o[1]->Capacity, 4u);
  std::vector<uint8_t> v;
  EXPECT_EQ(Get(0x4100, kLog, &v, 2), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(lastSize, 4u);
  EXPECT_EQ(Get(0x4100, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{0x04, 0x05, 0x06, 0x07}));
  // The override HOB layout as later phases read it.
  EXPECT_EQ(o[1]->Zero, 0);
  EXPECT_EQ(o[1]->Id, 0x4100u);
  EXPECT_EQ(std::memcmp(&o[1]->VendorGuid, &kLog, 16), 0);
}

TEST_F(NumberedVariableTest, OverrideGrowthCarriesTheInStoreFlag) {
  Flash(Area("record current Log id=0x5000 01\n"));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Set(0x5000, kLog, {0x02}), EFI_SUCCESS);
  ASSERT_EQ(Set(0x5000, kLog, {0x03, 0x04}), EFI_SUCCESS);
  auto o = Overrides();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[1]->Flags, OVERRIDE_CURRENT | OVERRIDE_IN_STORE);
}

TEST_F(NumberedVariableTest, Deletion) {
  Flash(Area("record current Log id=0x5000 01\n"));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<uint8_t> v;
  // An Id that exists nowhere: nothing to delete, and no HOB is made.
  EXPECT_EQ(Set(0x4100, kLog, {}), EFI_NOT_FOUND);
  EXPECT_TRUE(Overrides().empty());
  // After one Set: the first delete succeeds, the second finds nothing.
  ASSERT_EQ(Set(0x4101, kLog, {0x01}), EFI_SUCCESS);
  EXPECT_EQ(Set(0x4101, kLog, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(0x4101, kLog, &v), EFI_NOT_FOUND);
  EXPECT_EQ(Set(0x4101, kLog, {}), EFI_NOT_FOUND);
  // Set again after a delete: the value is back.
  EXPECT_EQ(Set(0x4101, kLog, {0x02}), EFI_SUCCESS);
  EXPECT_EQ(Get(0x4101, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x02});
  // An Id of the area: the delete is an override that hides the area's value.
  EXPECT_EQ(Set(0x5000, kLog, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(0x5000, kLog, &v), EFI_NOT_FOUND);
  auto o = Overrides();
  EXPECT_EQ(o.back()->Flags, OVERRIDE_CURRENT | OVERRIDE_DELETED | OVERRIDE_IN_STORE);
  EXPECT_EQ(o.back()->Capacity, 0u);
}

TEST_F(NumberedVariableTest, ReadOnlyIds) {
  Flash(Area("record current Log id=0x2011 01\n"));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Set(0x2011, kLog, {0x02}), EFI_ACCESS_DENIED);  // in the area
  EXPECT_EQ(Set(0x2012, kLog, {}), EFI_ACCESS_DENIED);      // a delete
  EXPECT_EQ(Set(0x2012, kLog, {0x03}), EFI_SUCCESS);        // new: allowed once
  EXPECT_EQ(Set(0x2012, kLog, {0x04}), EFI_ACCESS_DENIED);  // then its override is read-only
  std::vector<uint8_t> v;
  EXPECT_EQ(Get(0x2012, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x03});
  EXPECT_EQ(Get(0x2011, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x01});
}

// The override's size lives in a 16-bit HOB length: a larger value is refused, never made short.
TEST_F(NumberedVariableTest, ValuesTooLargeForAHobAreRefused) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Set(0x4100, kLog, {0x01}), EFI_SUCCESS);
  size_t before = Overrides().size();
  std::vector<uint8_t> big(kOverrideMaxCapacity + 1, 0x5A);
  EXPECT_EQ(Set(0x4100, kLog, big), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(0x4101, kLog, std::vector<uint8_t>(0x10000, 0x5A)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Overrides().size(), before);
  std::vector<uint8_t> v;
  EXPECT_EQ(Get(0x4100, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{0x01});
  EXPECT_EQ(kOverrideMaxCapacity, 0xFFF8u - 24 - 32);
}

TEST(NumberedVariableLargest, TheLargestValueFitsItsHob) {
  sim::Reset();
  coretest::CoreRecord rec(0x30000);
  ASSERT_EQ(PlatformDataEntry(nullptr, rec.Services()), EFI_SUCCESS);
  sim::M().cmos.bank[0][0x6F] = 0xA5;
  ASSERT_EQ(NumberedVariableEntry(nullptr, rec.Services()), EFI_SUCCESS);
  std::vector<uint8_t> big(kOverrideMaxCapacity, 0x5A);
  big.back() = 0xA5;
  ASSERT_EQ(NumberedVariableSet(rec.Services(), 0x4100, &gErrorLogVendorGuid, uint32_t(big.size()), big.data()), EFI_SUCCESS);
  std::vector<uint8_t> out(big.size());
  uint32_t size = uint32_t(out.size());
  ASSERT_EQ(NumberedVariableGet(rec.Services(), 0x4100, &gErrorLogVendorGuid, &size, out.data()), EFI_SUCCESS);
  EXPECT_EQ(out, big);
}

// Growing a value when no HOB space is left keeps the old value current.
TEST_F(NumberedVariableTest, FailedGrowthKeepsTheOldValue) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Set(0x4100, kLog, {0x01, 0x02}), EFI_SUCCESS);
  ExhaustHobs(16);
  EXPECT_EQ(Set(0x4100, kLog, std::vector<uint8_t>(64, 0x07)), EFI_OUT_OF_RESOURCES);
  std::vector<uint8_t> v;
  EXPECT_EQ(Get(0x4100, kLog, &v), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(Set(0x4100, kLog, {0x03}), EFI_SUCCESS);  // what fits still works
  EXPECT_EQ(Set(0x4102, kLog, std::vector<uint8_t>(64, 0x07)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(0x4102, kLog, &v), EFI_NOT_FOUND);
}

// Without the defaults database HOB there is no context: the area and the database answer nothing,
// CMOS items and overrides work, and CMOS is not checked.
TEST(NumberedVariableWithoutDatabase, CmosAndOverridesStillWork) {
  sim::Reset();
  coretest::CoreRecord rec(0x10000);
  ASSERT_EQ(CpuIoPreMemEntry(nullptr, rec.Services()), EFI_SUCCESS);
  auto* b = static_cast<CMOS_BANK_HOB_DATA*>(AddGuidHob(rec.Services(), &gCmosBankHobGuid, sizeof(CMOS_BANK_HOB_DATA)));
  *b = {uint32_t(uintptr_t(CmosBankTable)), 0};
  auto* m = static_cast<CMOS_MAP_HOB_DATA*>(AddGuidHob(rec.Services(), &gCmosMapHobGuid, sizeof(CMOS_MAP_HOB_DATA)));
  *m = {gErrorLogVendorGuid, uint32_t(uintptr_t(CmosMapTable)), 0};
  auto* map = static_cast<NUMBERED_STORE_MAP*>(AddGuidHob(rec.Services(), &gNumberedStoreMapHobGuid, sizeof(NUMBERED_STORE_MAP)));
  *map = kNumberedStoreMap;
  std::vector<uint8_t> area = Area("record current Log id=0x5000 01\n");
  sim::M().flash.Program(kMain, area.data(), area.size());
  sim::M().cmos.bank[0][0x6F] = 0x00;  // would load defaults if checked
  ASSERT_EQ(NumberedVariableEntry(nullptr, rec.Services()), EFI_SUCCESS);
  EXPECT_EQ(LocateGuidHob(rec.Services(), &gNumberedContextHobGuid, nullptr), nullptr);
  EXPECT_EQ(sim::M().cmos.bank[0][0x6F], 0x00);
  uint8_t v = 0;
  uint32_t size = 1;
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 0x5000, &gErrorLogVendorGuid, &size, &v), EFI_NOT_FOUND);
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 1026, &gErrorLogVendorGuid, &size, &v), EFI_NOT_FOUND);
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 2, &gErrorLogVendorGuid, &size, &v), EFI_SUCCESS);
  v = 0x42;
  EXPECT_EQ(NumberedVariableSet(rec.Services(), 0x4100, &gErrorLogVendorGuid, 1, &v), EFI_SUCCESS);
  v = 0;
  EXPECT_EQ(NumberedVariableGet(rec.Services(), 0x4100, &gErrorLogVendorGuid, &size, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x42);
}

// The HOB list moves into permanent memory: the context's pointers into itself follow it.
TEST_F(NumberedVariableTest, ContextPointersFollowTheMovedHobList) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_HOB_HANDOFF_INFO_TABLE* old = rec.Phit();
  size_t bytes = size_t(old->EfiMemoryTop - uintptr_t(old));
  std::vector<uint64_t> moved((bytes + 7) / 8);
  std::memcpy(moved.data(), old, bytes);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(moved.data());
  int64_t delta = int64_t(uintptr_t(phit)) - int64_t(uintptr_t(old));
  for (UINT64* f : {&phit->EfiMemoryTop, &phit->EfiMemoryBottom, &phit->EfiFreeMemoryTop, &phit->EfiFreeMemoryBottom,
                    &phit->EfiEndOfHobList})
    *f = UINT64(int64_t(*f) + delta);
  rec.Priv().HobList = phit;
  NUMBERED_VARIABLE_CONTEXT* c = GetContext(rec.Services());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(uintptr_t(c) - uintptr_t(phit), uintptr_t(Context()) - uintptr_t(phit));
  EXPECT_EQ(c->Db.IndexStart, uint32_t(uintptr_t(c)) + 0x17C);
  EXPECT_EQ(c->Db.IndexEnd, uint32_t(uintptr_t(c)) + 0x17C + 8);
  EXPECT_EQ(c->Cursor.Area, uint32_t(uintptr_t(&c->Main)));
  rec.Priv().HobList = old;
}

}  // namespace
