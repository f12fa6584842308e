// SPDX-License-Identifier: MIT
// The firmware's DVAR reader: record decoding, lookups by GUID number and key, flag journals, the
// GUID-record list, damaged areas (read only inside their bounds), and agreement with keel-dvar's
// independent reader on sound, damaged and mutated areas.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/variable/dvar_fixture.h"
#include "tools/dvar/dvar_area.h"
#include "variable/numbered_variable.h"

namespace {

const EFI_GUID kG = {0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x02}};
const EFI_GUID kOther = {0x00000003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x00}};

// An area in its own heap block of exactly its size: a read past it is an AddressSanitizer report.
struct Area {
  explicit Area(const std::vector<uint8_t>& bytes, uint32_t length = 0)
      : data(new uint8_t[bytes.size()]), size(bytes.size()) {
    std::memcpy(data.get(), bytes.data(), bytes.size());
    desc.Address = desc.Address2 = uint32_t(uintptr_t(data.get()));
    desc.Length = length ? length : DvarUsedLength(data.get(), uint32_t(size));
    desc.HeaderLength = 9;
  }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
  DVAR_STORE_DESC desc{};
};

std::vector<uint8_t> Build(const std::string& records, uint32_t size = 0x200, const std::string& area = "") {
  std::string text = "area size=" + std::to_string(size) + " " + area + "\n" +
                     "guid G 00000001-0000-0000-0000-000000000002\n"
                     "guid O 00000003-0000-0000-0000-000000000000\n" + records;
  auto spec = dvar::Parse(text, "t");
  EXPECT_TRUE(spec.ok()) << spec.error();
  auto bytes = dvar::Build(*spec);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return *bytes;
}

struct Scanned {
  uint32_t offset, length;
  uint8_t type;
  uint32_t key;
};

std::vector<Scanned> Scan(const DVAR_STORE_DESC& desc) {
  DVAR_CURSOR c;
  DvarCursorStart(&c, &desc);
  std::vector<Scanned> out;
  while (DvarNextRecord(&c)) {
    out.push_back({c.Offset, c.Length, c.Type, c.Key});
    if (out.size() > 100000) break;  // a scan that does not end
  }
  return out;
}

TEST(DvarReader, DecodesTheRecordsOfTheFormat) {
  Area a(dvarfix::kArea);
  EXPECT_EQ(a.desc.Length, 47u);
  DVAR_CURSOR c;
  DvarCursorStart(&c, &a.desc);
  ASSERT_TRUE(DvarNextRecord(&c));
  EXPECT_EQ(c.Offset, 9u);
  EXPECT_EQ(c.Length, 25u);
  EXPECT_EQ(c.Type, 0x05);
  EXPECT_EQ(c.Flags, 0x06);
  EXPECT_EQ(c.Key, 0x1234u);
  EXPECT_EQ(c.GuidNumber, 1u);
  EXPECT_EQ(c.GuidOffset, 14u);
  EXPECT_EQ(c.Attributes, 7u);
  EXPECT_EQ(c.DataSize, 1u);
  EXPECT_EQ(c.DataOffset, 33u);
  const UINT8 sizes[4] = {1, 1, 2, 1};
  EXPECT_EQ(std::memcmp(c.FieldSize, sizes, 4), 0);
  ASSERT_TRUE(DvarNextRecord(&c));
  EXPECT_EQ(c.Offset, 34u);
  EXPECT_EQ(c.Length, 13u);
  EXPECT_EQ(c.Type, 0x15);
  EXPECT_EQ(c.GuidOffset, 0u);
  EXPECT_EQ(c.NameLength, 4u);
  EXPECT_EQ(c.NameOffset, 40u);
  EXPECT_TRUE(DvarMatch(&c, u"Ab", 0));
  EXPECT_FALSE(DvarMatch(&c, u"A", 0));
  EXPECT_FALSE(DvarMatch(&c, u"Abc", 0));
  EXPECT_FALSE(DvarMatch(&c, nullptr, 0x1234));  // a named record has no key
  EXPECT_FALSE(DvarNextRecord(&c));
  EXPECT_FALSE(DvarNextRecord(&c));
}

TEST(DvarReader, UsedLengthIsClampedToTheConfiguredLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    uint32_t configured, used;
  };
  const Case cases[] = {
      {"normal", {'D', 'V', 'A', 'R', 0xD0, 0xFF, 0xFF, 0xFF, 0x7C}, 0x40, 0x2F},
      {"retired keeps its used length", {'D', 'V', 'A', 'R', 0xD0, 0xFF, 0xFF, 0xFF, 0x78}, 0x40, 0x2F},
      {"past the area", {'D', 'V', 'A', 'R', 0x00, 0xFF, 0xFF, 0xFF, 0x7C}, 0x40, 0x40},
      // ~0x00000000 is 4 GiB - 1: a scan that took it would run past the area and wrap.
      {"all of 4 GiB", {'D', 'V', 'A', 'R', 0x00, 0x00, 0x00, 0x00, 0x7C}, 0x40, 0x40},
      {"erased", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x40, 0x40},
      {"other state", {'D', 'V', 'A', 'R', 0xD0, 0xFF, 0xFF, 0xFF, 0x70}, 0x40, 0x40},
      {"shorter than a header", {'D', 'V', 'A', 'R', 0xD0, 0xFF, 0xFF, 0xFF, 0x7C}, 8, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(DvarUsedLength(c.header.data(), c.configured), c.used) << c.name;
  EXPECT_TRUE(DvarHeaderIs(cases[0].header.data(), 0x40, 0x7C));
  EXPECT_FALSE(DvarHeaderIs(cases[1].header.data(), 0x40, 0x7C));
  EXPECT_TRUE(DvarHeaderIs(cases[1].header.data(), 0x40, 0x78));
}

// A used length far past the area: the scan stops at the area's end, never past it.
TEST(DvarReader, OverlongUsedLengthScansOnlyTheArea) {
  std::string records;
  for (int i = 1; i <= 20; ++i) records += "record current G id=" + std::to_string(i) + " 11*8\n";
  std::vector<uint8_t> bytes = Build(records, 0x200, "used=0xFFFFFFF0");
  bytes.resize(9 + 31 + 19 * 15);  // the area ends right after the last record (the first carries the GUID)
  Area a(bytes);
  EXPECT_EQ(a.desc.Length, bytes.size());
  EXPECT_EQ(Scan(a.desc).size(), 20u);
}

TEST(DvarReader, RecordsThatWouldOverrunOrWrapAreInvalid) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;  // after the header
  };
  const Case cases[] = {
      // data size 0xFFFFFFF0 (4-byte code): the 32-bit sum of the fields wraps to a small length
      {"wrapping data size", {0xFA, 0xFD, 0xFD, 0xF8, 0xFE, 0xFE, 0x0F, 0x00, 0x00, 0x00, 0xAA}},
      // name length 0xFFFFFFFF
      {"wrapping name length", {0xFA, 0xFF, 0xF7, 0xF8, 0xFE, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x41}},
      {"data past the used length", {0xFA, 0xFD, 0xFF, 0xF8, 0xFE, 0xFE, 0xF0, 0xAA}},
      {"truncated header", {0xFA, 0xFD}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = {'D', 'V', 'A', 'R', 0, 0, 0, 0, 0x7C};
    bytes.insert(bytes.end(), c.record.begin(), c.record.end());
    uint32_t used = uint32_t(bytes.size());
    for (int i = 0; i < 4; ++i) bytes[size_t(4 + i)] = uint8_t(~(used >> (8 * i)));
    Area a(bytes);
    EXPECT_TRUE(Scan(a.desc).empty()) << c.name;
  }
}

TEST(DvarReader, ValidityRules) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // Each breaks the first record of the fixture; the scan then yields nothing.
  const Case cases[] = {
      {"type 0x07", 9, 0xF8}, {"type erased", 9, 0xFF},   {"reserved flag 0x08", 10, 0xF1},
      {"reserved flag 0x80", 10, 0x79}, {"absent field", 11, 0xF8}, {"GUID number 0", 13, 0xFF},
      {"data size 0", 32, 0xFF},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = dvarfix::kArea;
    bytes[c.at] = c.value;
    Area a(bytes);
    EXPECT_TRUE(Scan(a.desc).empty()) << c.name;
  }
  std::vector<uint8_t> key0 = dvarfix::kArea;
  key0[30] = key0[31] = 0xFF;
  EXPECT_TRUE(Scan(Area(key0).desc).empty());
  std::vector<uint8_t> name0 = dvarfix::kArea;
  name0[39] = 0xFF;
  EXPECT_EQ(Scan(Area(name0).desc).size(), 1u);
  std::vector<uint8_t> flag10 = dvarfix::kArea;
  flag10[10] = uint8_t(~0x16);  // 0x10 has no meaning here: still valid
  EXPECT_EQ(Scan(Area(flag10).desc).size(), 2u);
}

TEST(DvarReader, FindPrefersTheCurrentRecordThenTheLastSuperseded) {
  struct Case {
    const char* name;
    std::string records;
    bool found;
    uint8_t value;
  };
  const Case cases[] = {
      {"superseded, then current", "record superseded G id=7 01\nrecord current G id=7 02\n", true, 0x02},
      {"current, then superseded", "record current G id=7 02\nrecord superseded G id=7 03\n", true, 0x02},
      {"only superseded: the last", "record superseded G id=7 01\nrecord superseded G id=7 03\n", true, 0x03},
      {"dead only", "record dead G id=7 09\n", false, 0},
      {"dead after superseded", "record superseded G id=7 04\nrecord dead G id=7 09\n", true, 0x04},
      {"other key", "record current G id=8 05\n", false, 0},
      {"other GUID", "record current O id=7 06\n", false, 0},
      {"other GUID first", "record current O id=7 06\nrecord current G id=7 07\n", true, 0x07},
      {"named record", "record current G name=X 08\n", false, 0},
  };
  for (const auto& c : cases) {
    Area a(Build(c.records));
    DVAR_CURSOR cur;
    DvarCursorStart(&cur, &a.desc);
    BOOLEAN found = DvarFind(nullptr, &cur, &kG, nullptr, 7);
    EXPECT_EQ(found, c.found ? TRUE : FALSE) << c.name;
    if (found) {
      EXPECT_EQ(a.data[cur.DataOffset], c.value) << c.name;
    }
  }
  // By name, 16-bit and 8-bit.
  Area named(Build("record current G name=Boot 01\nrecord current G ascii=Fan 02\n"));
  DVAR_CURSOR cur;
  DvarCursorStart(&cur, &named.desc);
  ASSERT_TRUE(DvarFind(nullptr, &cur, &kG, u"Fan", 0));
  EXPECT_EQ(named.data[cur.DataOffset], 0x02);
  DvarCursorStart(&cur, &named.desc);
  ASSERT_TRUE(DvarFind(nullptr, &cur, &kG, u"Boot", 0));
  EXPECT_EQ(named.data[cur.DataOffset], 0x01);
}

TEST(DvarReader, GuidRecordListKeepsTheNewestThirtyTwo) {
  std::string records;
  std::vector<uint32_t> offsets;
  // 40 records, each of a GUID of its own: every one carries its GUID.
  std::string guids;
  for (int i = 0; i < 40; ++i) {
    char line[96];
    std::snprintf(line, sizeof(line), "guid V%d 000000%02X-0000-0000-0000-0000000000AA\n", i, 0x10 + i);
    guids += line;
    records += "record current V" + std::to_string(i) + " id=1 01\n";
  }
  auto spec = dvar::Parse("area size=0x1000\n" + guids + records, "t");
  ASSERT_TRUE(spec.ok()) << spec.error();
  auto bytes = dvar::Build(*spec);
  ASSERT_TRUE(bytes.ok());
  Area a(*bytes);
  for (const auto& r : Scan(a.desc)) offsets.push_back(r.offset);
  ASSERT_EQ(offsets.size(), 40u);
  NUMBERED_VARIABLE_CONTEXT ctx{};
  DVAR_CURSOR cur;
  DvarCursorStart(&cur, &a.desc);
  EXPECT_FALSE(DvarFind(&ctx, &cur, &kOther, nullptr, 1));
  EXPECT_EQ(ctx.GuidRecordCount, 32u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(ctx.GuidRecords[i], offsets[39 - i]) << i;
  EXPECT_EQ(a.desc.HighestListed, offsets[39]);
  // A second scan lists nothing again.
  DvarCursorStart(&cur, &a.desc);
  DvarFind(&ctx, &cur, &kOther, nullptr, 1);
  EXPECT_EQ(ctx.GuidRecordCount, 32u);
  EXPECT_EQ(ctx.GuidRecords[0], offsets[39]);
}

TEST(DvarReader, FlagJournalDecoding) {
  struct Case {
    uint32_t journal;
    bool decoded;
    uint8_t value;
  };
  const Case cases[] = {
      {0xFFFFFFFE, true, 1},   // cell 0 taken with 1, cell 1 free
      {0xFFFFFFF2, true, 0},   // cell 0 taken with 1, cell 1 taken with 0
      {0x00000000, true, 0},
      {0xFFFFFFFF, false, 0},  // cell 0 free: the caller's byte stays
      {0xFFFFFFFA, true, 1},   // cells 0 and 1 taken with 1
      {0xFFFFFFF3, false, 0},  // cell 0 free, cell 1 taken: the run never starts
      {0xAAAAAAAA, true, 1},   // all sixteen cells taken with 1
      {0x7FFFFFFE, true, 1},
  };
  for (const auto& c : cases) {
    UINT8 v = 0xC5;
    EXPECT_EQ(DecodeFlagJournal(c.journal, &v), c.decoded ? TRUE : FALSE) << std::hex << c.journal;
    EXPECT_EQ(v, c.decoded ? c.value : 0xC5) << std::hex << c.journal;
  }
}

// keel-dvar's reader and the firmware's scan agree record for record, on sound areas and on areas
// with random damage: a difference means one of them reads the format wrongly.
TEST(DvarReader, AgreesWithTheToolOnSoundAndDamagedAreas) {
  std::vector<std::vector<uint8_t>> areas = {
      dvarfix::kArea,
      Build("record superseded G id=0x1010 u32:0xFFFFFFFE\nrecord current G id=0x1010 u32:0xFFFFFFF2\n"
            "record dead O ascii=Fan 05\nrecord current G id=0x12345678 attr=0x10000 11*300\n"
            "record current O name=BootOrder 00 01\n"),
  };
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> mutated;
  for (const auto& base : areas) {
    for (int n = 0; n < 400; ++n) {
      std::vector<uint8_t> m = base;
      size_t used = std::min<size_t>(m.size(), 9 + 340);
      for (int k = 0; k < 1 + n % 3; ++k) m[9 + rng() % (used - 9)] ^= uint8_t(1u << (rng() % 8));
      mutated.push_back(m);
    }
  }
  areas.insert(areas.end(), mutated.begin(), mutated.end());
  for (size_t i = 0; i < areas.size(); ++i) {
    Area a(areas[i]);
    dvar::DecodedArea d = dvar::Decode(areas[i]);
    std::vector<Scanned> fw = Scan(a.desc);
    ASSERT_EQ(fw.size(), d.records.size()) << "area " << i << "\n" << dvar::FormatTree(d);
    for (size_t r = 0; r < fw.size(); ++r) {
      EXPECT_EQ(fw[r].offset, d.records[r].offset) << i;
      EXPECT_EQ(fw[r].length, d.records[r].length) << i;
      EXPECT_EQ(fw[r].type, d.records[r].type) << i;
      EXPECT_EQ(fw[r].key, d.records[r].key.value_or(0)) << i;
    }
  }
}

}  // namespace
