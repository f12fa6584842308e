// SPDX-License-Identifier: MIT
// The defaults database lookups: items by GUID and Id, variables by name and GUID, on a table written
// byte for byte, on damaged copies of it, and on the q35 board's own database checked against its
// description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pi/platform_data.h"
#include "tests/variable/defaults_fixture.h"
#include "tools/defaults/defaults_db.h"
#include "variable/defaults.h"
#include "variable/platform_data.h"

namespace {

EFI_GUID Guid(uint8_t first) {
  EFI_GUID g{};
  g.Data1 = first;
  return g;
}
const EFI_GUID kHi = Guid(0x7F), kLo = Guid(0x80);
const EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

DEFAULTS_DATABASE_VIEW ViewOf(const void* table) {
  DEFAULTS_DATABASE_VIEW v{};
  DbViewInit(&v, table);
  return v;
}

TEST(DefaultsDatabase, ViewTablesFollowFromTheHeaderCounts) {
  auto v = ViewOf(dbfix::kTable.data());
  uint32_t base = uint32_t(uintptr_t(dbfix::kTable.data()));
  EXPECT_EQ(v.Database, base);
  const uint32_t offsets[] = {16, 48, 72, 88, 112, 120, 152, 156, 166};
  const uint32_t got[] = {v.Variables, v.Fields, v.Groups, v.Items, v.WholeDefaults, v.Guids, v.FieldOrder,
                          v.NamePool, v.DataPool};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i] - base, offsets[i]) << i;
  EXPECT_EQ(v.State, 0x100u);
  EXPECT_EQ(DbSize(dbfix::kTable.data()), 173u);
}

TEST(DefaultsDatabase, FindItemCases) {
  struct Case {
    const char* name;
    EFI_GUID guid;
    uint32_t id, room;
    bool data;
    EFI_STATUS status;
    uint32_t size;
    std::vector<uint8_t> value;
  };
  const Case cases[] = {
      {"two-byte item", kLo, 7, 8, true, EFI_SUCCESS, 2, {0x11, 0x22}},
      {"last item of the first group", kLo, 9, 1, true, EFI_SUCCESS, 1, {0x33}},
      // The group whose GUID's first byte is 0x7F sorts after 0x80 as signed bytes.
      {"item of the second group", kHi, 5, 1, true, EFI_SUCCESS, 1, {0x22}},
      {"room too small", kLo, 7, 1, true, EFI_BUFFER_TOO_SMALL, 2, {}},
      {"size query", kLo, 7, 0, false, EFI_BUFFER_TOO_SMALL, 2, {}},
      {"room enough, no buffer", kLo, 9, 4, false, EFI_SUCCESS, 1, {}},
      {"Id between two stored Ids", kLo, 8, 4, true, EFI_NOT_FOUND, 4, {}},
      {"Id below the first", kLo, 1, 4, true, EFI_NOT_FOUND, 4, {}},
      {"Id above the last", kLo, 0xFFFFFFFF, 4, true, EFI_NOT_FOUND, 4, {}},
      {"Id of the other group", kHi, 7, 4, true, EFI_NOT_FOUND, 4, {}},
      {"GUID without a group", Guid(0x01), 7, 4, true, EFI_NOT_FOUND, 4, {}},
  };
  auto v = ViewOf(dbfix::kTable.data());
  for (const auto& c : cases) {
    uint8_t buf[8];
    std::memset(buf, 0xAB, sizeof(buf));
    uint32_t size = c.room;
    EXPECT_EQ(DbFindItem(&v, c.id, &c.guid, &size, c.data ? buf : nullptr), c.status) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    if (!c.value.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.value.size()), c.value) << c.name;
    }
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(buf[0], 0xAB) << c.name << ": nothing copied";
    }
  }
}

TEST(DefaultsDatabase, EmptyDatabaseFindsNothing) {
  std::vector<uint8_t> empty(16, 0);
  auto v = ViewOf(empty.data());
  uint32_t size = 1;
  uint8_t b;
  EXPECT_EQ(DbFindItem(&v, 1, &kLo, &size, &b), EFI_NOT_FOUND);
  EXPECT_FALSE(DbFindVariable(&v, u"A", &kLo));
  DEFAULTS_DATABASE_VIEW none{};
  EXPECT_EQ(DbFindItem(&none, 1, &kLo, &size, &b), EFI_NOT_FOUND);
}

// Entries that point outside the tables their header declares give a status, never a read past them.
TEST(DefaultsDatabase, DamagedEntriesAreCorruptNotRead) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    EFI_GUID guid;
    uint32_t id;
  };
  const Case cases[] = {
      {"item data past the pool", dbfix::kItemsAt + 4, 0x06, kLo, 7},    // 6 + 2 > 7
      {"item size past the pool", dbfix::kItemsAt + 8 + 6, 0x09, kLo, 9},
      {"group GUID index past the table", dbfix::kGroupsAt, 0x02, kLo, 7},
      {"group items past the table", dbfix::kGroupsAt + 8 + 2, 0x03, kHi, 5},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> t = dbfix::kTable;
    t[c.at] = c.value;
    // The copy ends where its header says: anything read past it would be outside the allocation.
    auto v = ViewOf(t.data());
    uint8_t buf[8];
    uint32_t size = sizeof(buf);
    EXPECT_EQ(DbFindItem(&v, c.id, &c.guid, &size, buf), EFI_VOLUME_CORRUPTED) << c.name;
  }
}

TEST(DefaultsDatabase, FindVariableByNameThenGuid) {
  struct Case {
    const char16_t* name;
    EFI_GUID guid;
    bool found;
    INTN index;
  };
  const Case cases[] = {
      {u"A", kLo, true, 0},
      {u"Ab", kHi, true, 1},
      {u"A", kHi, false, -1},   // right name, other GUID
      {u"Ab", kLo, false, -1},
      {u"", kLo, false, -1},
      {u"Abc", kHi, false, -1},  // the entry is a prefix of the key
      {u"B", kLo, false, -1},
  };
  for (const auto& c : cases) {
    auto v = ViewOf(dbfix::kTable.data());
    EXPECT_EQ(DbFindVariable(&v, c.name, &c.guid), c.found ? TRUE : FALSE);
    EXPECT_EQ(DbFoundVariableIndex(&v), c.index);
  }
  // The search needs the view's ready bit.
  auto v = ViewOf(dbfix::kTable.data());
  v.State = 0;
  EXPECT_FALSE(DbFindVariable(&v, u"A", &kLo));
}

TEST(DefaultsDatabase, CompareNameOrdersEntryAgainstKey) {
  struct Case {
    const char16_t* key;
    const char16_t* entry;
    EFI_GUID keyGuid, entryGuid;
    int sign;  // of the result: the entry's place against the key
  };
  const Case cases[] = {
      {u"Setup", u"Setup", kLo, kLo, 0},
      {u"Setup", u"Set", kLo, kLo, -1},       // a prefix sorts first
      {u"Set", u"Setup", kLo, kLo, 1},
      {u"Setup", u"SetuP", kLo, kLo, -1},     // 'P' 0x50 before 'p' 0x70
      {u"B", u"a", kLo, kLo, 1},
      {u"Setup", u"Setup", kHi, kLo, -1},     // equal names: GUID bytes, signed (0x80 < 0x7F)
      {u"Setup", u"Setup", kLo, kHi, 1},
  };
  for (const auto& c : cases) {
    std::u16string e(c.entry);
    e.push_back(0);
    INTN r = DbCompareName(c.key, &c.keyGuid, &c.entryGuid, e.data(), e.size());
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << std::string(c.key, c.key + std::char_traits<char16_t>::length(c.key));
  }
  // An entry name without its terminator ends at the units it may be read.
  const char16_t unterminated[] = {u'A', u'b', u'c'};
  EXPECT_EQ(DbCompareName(u"Ab", &kLo, &kLo, unterminated, 2), 0);
}

TEST(DefaultsDatabase, UnterminatedOrMisplacedPoolNamesFindNothing) {
  std::vector<uint8_t> t = dbfix::kTable;
  t[16] = 0x05;  // variable "A" names unit 5: past the 5-unit pool
  auto v = ViewOf(t.data());
  EXPECT_FALSE(DbFindVariable(&v, u"A", &kLo));
  std::vector<uint8_t> u = dbfix::kTable;
  u[dbfix::kNamePoolAt + 8] = 'x';  // the pool's last name loses its terminator
  auto w = ViewOf(u.data());
  EXPECT_FALSE(DbFindVariable(&w, u"A", &kLo));
}

// ---- The q35 database ---------------------------------------------------------------------------------

std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Q35DefaultsDatabase, HeaderCountsOfThisConfiguration) {
  const UINT8* db = kDefaultsDatabase;
  const uint16_t want[8] = {2, 162, 1, 144, 2, 8, 144, 3726};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(uint16_t(db[2 * i] | db[2 * i + 1] << 8), want[i]) << i;
  EXPECT_EQ(PlatformDefaultsDatabase(), static_cast<const void*>(kDefaultsDatabase));
  EXPECT_EQ(DbSize(db), 7634u);
}

TEST(Q35DefaultsDatabase, TypicalRows) {
  auto v = ViewOf(kDefaultsDatabase);
  struct Row {
    uint32_t id;
    std::vector<uint8_t> value;
  };
  const Row rows[] = {{1026, {0x02}}, {1032, {0x01}}, {1039, {0x00}}, {1066, {0x04}}, {1621, {0x20}},
                      {1174, std::vector<uint8_t>(32, 0)}, {1588, std::vector<uint8_t>(32, 0)}};
  for (const auto& r : rows) {
    uint8_t buf[64];
    uint32_t size = sizeof(buf);
    ASSERT_EQ(DbFindItem(&v, r.id, &gErrorLogVendorGuid, &size, buf), EFI_SUCCESS) << r.id;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), r.value) << r.id;
  }
  uint32_t size = 0;
  EXPECT_EQ(DbFindItem(&v, 1174, &gErrorLogVendorGuid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
  size = 2;
  uint8_t two[2];
  EXPECT_EQ(DbFindItem(&v, 1818, &gErrorLogVendorGuid, &size, two), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_TRUE(DbFindVariable(&v, u"Setup", &kSetupGuid));
  EXPECT_EQ(DbFoundVariableIndex(&v), 1);
  EXPECT_FALSE(DbFindVariable(&v, u"Setup", &gErrorLogVendorGuid));
}

// None of the CMOS-held items has a database default, so a CMOS defaults load leaves them 0.
TEST(Q35DefaultsDatabase, NoCmosMappedItemHasADefault) {
  auto v = ViewOf(kDefaultsDatabase);
  int mapped = 0;
  for (const CMOS_MAP_ENTRY* e = CmosMapTable; e->Id != 0; ++e, ++mapped) {
    uint8_t b;
    uint32_t size = 1;
    EXPECT_EQ(DbFindItem(&v, e->Id, &gErrorLogVendorGuid, &size, &b), EFI_NOT_FOUND) << e->Id;
  }
  EXPECT_EQ(mapped, 13);
}

// Every item of the description is found with its value by the firmware's search, and Ids next to
// stored ones are not: the tool's order and the bisection agree.
TEST(Q35DefaultsDatabase, EveryDescribedItemIsFoundAndNoOther) {
  auto d = defaults::Parse(ReadText(KEEL_DEFAULTS_DESCRIPTION), "defaults.txt");
  ASSERT_TRUE(d.ok()) << d.error();
  auto v = ViewOf(kDefaultsDatabase);
  size_t checked = 0;
  for (const auto& g : d->groups) {
    const EFI_GUID& guid = d->guids[g.guid].value;
    for (size_t i = 0; i < g.items.size(); ++i) {
      const auto& it = g.items[i];
      uint8_t buf[64];
      uint32_t size = sizeof(buf);
      ASSERT_EQ(DbFindItem(&v, it.id, &guid, &size, buf), EFI_SUCCESS) << it.id;
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), it.value) << it.id;
      bool nextStored = i + 1 < g.items.size() && g.items[i + 1].id == it.id + 1;
      size = sizeof(buf);
      if (!nextStored) {
        EXPECT_EQ(DbFindItem(&v, it.id + 1, &guid, &size, buf), EFI_NOT_FOUND) << it.id + 1;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 144u);
}

// Bisection over many groups: each of 13 GUIDs, in the tool's signed-byte order, finds its own items.
TEST(DefaultsDatabase, ManyGroupsEachFindTheirItems) {
  std::string text;
  std::vector<EFI_GUID> guids;
  const uint8_t firsts[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x40, 0xC0, 0x10, 0x90, 0x20, 0xA0, 0x30, 0xB0};
  for (size_t i = 0; i < sizeof(firsts); ++i) {
    char line[80];
    std::snprintf(line, sizeof(line), "guid G%zu %08X-0000-0000-0000-0000000000%02zX\n", i, firsts[i], i);
    text += line;
  }
  auto parsed = defaults::Parse(text, "t");
  ASSERT_TRUE(parsed.ok());
  std::vector<size_t> order(sizeof(firsts));
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return defaults::CompareGuidBytes(parsed->guids[a].value, parsed->guids[b].value) < 0;
  });
  for (size_t i : order) {
    text += "group G" + std::to_string(i) + "\n";
    for (int k = 1; k <= int(i % 4) + 1; ++k) text += "  item " + std::to_string(k * 10) + " " + std::to_string(10 + i) + "\n";
  }
  auto d = defaults::Parse(text, "t");
  ASSERT_TRUE(d.ok()) << d.error();
  auto table = defaults::Build(*d);
  ASSERT_TRUE(table.ok()) << table.error();
  auto v = ViewOf(table->data());
  for (size_t i = 0; i < sizeof(firsts); ++i) {
    const EFI_GUID& g = d->guids[i].value;
    for (int k = 1; k <= 5; ++k) {
      uint8_t b = 0;
      uint32_t size = 1;
      EFI_STATUS s = DbFindItem(&v, uint32_t(k * 10), &g, &size, &b);
      if (k <= int(i % 4) + 1) {
        EXPECT_EQ(s, EFI_SUCCESS) << i << " " << k;
        EXPECT_EQ(b, std::stoi(std::to_string(10 + i), nullptr, 16)) << i << " " << k;
      } else {
        EXPECT_EQ(s, EFI_NOT_FOUND) << i << " " << k;
      }
    }
  }
}

}  // namespace
