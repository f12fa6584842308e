// SPDX-License-Identifier: MIT
// keel-dvar's library: the area it builds (against one written byte for byte), the descriptions it
// refuses, and the reader's records and problems for sound and damaged areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/dvar_fixture.h"
#include "tools/dvar/dvar_area.h"

namespace {

// The name "t" given to Parse is what the expected messages begin with, as in "t:3: ...". Errors
// of Parse and of Build come back through the same Result, so a test need not know which of the
// two refused the text.
fwtool::Result<std::vector<uint8_t>> BuildText(const std::string& text) {
  auto spec = dvar::Parse(text, "t");
  if (!spec) return spec.TakeError();
  return dvar::Build(*spec);
}

// One problem must match both the offset and the text, and the text may be any part of the
// message. Further problems in the list are ignored, so a test that wants none or exactly one has
// to check problems itself.
bool HasProblem(const dvar::DecodedArea& a, size_t offset, const std::string& text) {
  for (const auto& p : a.problems)
    if (p.offset == offset && p.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(DvarTool, BuildsTheAreaOfTheFormat) {
  auto a = BuildText(dvarfix::kDescription);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, dvarfix::kArea);
}

TEST(DvarTool, SizeCodesGrowWithTheirValues) {
  // Each value is the smallest of its kind that the expected width makes sense for: attributes
  // 0x100 no longer fit one byte, the key takes four, and 11*300 stands for 300 bytes of 0x11,
  // whose count 0x12C needs two.
  auto a = BuildText(
      "area size=0x200\nguid G 00000001-0000-0000-0000-000000000002\n"
      "record current G id=0x12345678 attr=0x100 11*300\n");
  ASSERT_TRUE(a.ok()) << a.error();
  // codes: attributes 2 bytes (1), GUID number 1 byte (0), key 4 bytes (2), data size 2 bytes (1).
  EXPECT_EQ((*a)[11], uint8_t(~0x49));
  dvar::DecodedArea d = dvar::Decode(*a);
  ASSERT_EQ(d.records.size(), 1u) << dvar::FormatTree(d);
  EXPECT_EQ(d.records[0].attributes, 0x100u);
  EXPECT_EQ(*d.records[0].key, 0x12345678u);
  EXPECT_EQ(d.records[0].data.size(), 300u);
  // In order: type, flags and size codes (3), attributes (2), GUID number (1), the GUID itself
  // (16), key (4), data size (2) and the data, 328 bytes together.
  EXPECT_EQ(d.records[0].length, 3u + 2 + 1 + 16 + 4 + 2 + 300);
}

TEST(DvarTool, EachGuidGetsTheNextNumberAndIsCarriedOnce) {
  // A is declared first but B is used first. Numbers follow the first use by a record, so B
  // becomes 1 and A becomes 2.
  auto a = BuildText(
      "area size=0x100\nguid A 00000001-0000-0000-0000-000000000000\nguid B 00000002-0000-0000-0000-000000000000\n"
      "record current B id=1 01\nrecord current A id=1 02\nrecord current B id=2 03\n");
  ASSERT_TRUE(a.ok()) << a.error();
  dvar::DecodedArea d = dvar::Decode(*a);
  ASSERT_EQ(d.records.size(), 3u);
  EXPECT_EQ(d.records[0].guidNumber, 1u);
  EXPECT_TRUE(d.records[0].guid.has_value());
  // Data1 is 2 in B's text, which proves that number 1 went to B and not to the first guid line.
  EXPECT_EQ(d.records[0].guid->Data1, 2u);
  EXPECT_EQ(d.records[1].guidNumber, 2u);
  EXPECT_TRUE(d.records[1].guid.has_value());
  EXPECT_EQ(d.records[2].guidNumber, 1u);
  // The third record refers to B by number alone, because the first record already carried the 16
  // bytes.
  EXPECT_FALSE(d.records[2].guid.has_value());
  EXPECT_TRUE(d.problems.empty()) << dvar::FormatTree(d);
}

TEST(DvarTool, RefusesDescriptionsItCannotBuild) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string g = "guid G 00000001-0000-0000-0000-000000000000\n";
  // Except for the first case, which lacks the area line and so has no line number to report, the
  // faulty line is the last one. Missing data is tested twice: with attr=7 the message speaks of
  // the data, while the shorter line gets the form of a record line. u16:0x10000 is one more than
  // 16 bits hold, and 01*40 asks for 40 bytes in an area of 32.
  const Case cases[] = {
      {g + "record current G id=1 01\n", "t: no area line"},
      {"area\n", "t:1: the area needs size="},
      {"area size=8\n", "t:1: size= needs at least 9 bytes"},
      {"area size=0x20 state=odd\n", "t:1: state= is normal, retired or a byte"},
      {"area size=0x20 signature=DVARX\n", "t:1: signature= takes 4 characters"},
      {"area size=0x20 colour=red\n", "t:1: unknown area setting 'colour=red'"},
      {"area size=0x20\n" + g + "record fresh G id=1 01\n", "t:3: record type 'fresh' is not current, superseded or dead"},
      {"area size=0x20\n" + g + "record current H id=1 01\n", "t:3: unknown GUID name 'H'"},
      {"area size=0x20\n" + g + "record current G id=0 01\n", "t:3: id= takes a number other than 0"},
      {"area size=0x20\n" + g + "record current G key=1 01\n", "t:3: the record needs id=N, name=TEXT or ascii=TEXT"},
      {"area size=0x20\n" + g + "record current G id=1 attr=7\n", "t:3: a record holds at least one data byte"},
      {"area size=0x20\n" + g + "record current G id=1\n", "t:3: record TYPE GUID"},
      {"area size=0x20\n" + g + "record current G id=1 0x1\n", "t:3: '0x1' is not data"},
      {"area size=0x20\n" + g + "record current G id=1 flags=0x02 01\n", "t:3: flags= adds only bits 0x10 and 0xE8"},
      {"area size=0x20\n" + g + "record current G id=1 01*40\n", "t:3: the records do not fit the area's 32 bytes"},
      {"area size=0x20\n" + g + "record current G id=1 u16:0x10000\n", "t:3: 'u16:0x10000' is not data"},
  };
  for (const auto& c : cases) {
    auto a = BuildText(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_NE(a.error().find(c.message), std::string::npos) << c.text << "\n" << a.error();
  }
}

TEST(DvarTool, DecodesTheAreaOfTheFormat) {
  // The fixture's first record runs from 9 to 34 and holds its GUID at 14 and its key at 30. The
  // second runs from 34 to 47, with its name at 40 and its data at 45. The offsets in the damage
  // table below rely on this layout.
  dvar::DecodedArea d = dvar::Decode(dvarfix::kArea);
  EXPECT_TRUE(d.headerValid);
  EXPECT_EQ(d.usedLength, 47u);
  EXPECT_TRUE(d.problems.empty()) << dvar::FormatTree(d);
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.records[0].offset, 9u);
  EXPECT_EQ(d.records[0].type, 0x05);
  EXPECT_EQ(*d.records[0].key, 0x1234u);
  EXPECT_EQ(d.records[0].data, std::vector<uint8_t>{0xAB});
  EXPECT_EQ(d.records[1].offset, 34u);
  EXPECT_EQ(d.records[1].type, 0x15);
  EXPECT_EQ(d.records[1].name, u"Ab");
  EXPECT_EQ(d.records[1].data, (std::vector<uint8_t>{0x01, 0x02}));
  ASSERT_EQ(d.guidNumbers.size(), 1u);
  EXPECT_EQ(d.guidNumbers[0].first, 1u);
  EXPECT_EQ(d.endOfRecords, 47u);
}

TEST(DvarTool, NamesEachProblemOfADamagedAreaWithItsOffset) {
  struct Case {
    const char* name;
    // The byte that is overwritten. It can differ from the offset reported below: a wrong data
    // size at 44 is reported at 45, where the data starts.
    size_t at;
    uint8_t value;
    size_t offset;
    const char* reason;
    size_t records;  // decoded before the damage
  };
  // Record fields and the used length are stored complemented, the signature and state are not. So
  // 0xFF written to a field reads as 0, 0xEB as type 0x14, and 0xFE at byte 5 turns the used
  // length 0x2F into 0x12F. Damage to the header leaves both records readable. Damage inside the
  // second record leaves one, except for the undefined GUID number, which is reported at the
  // record's start while the record is kept.
  const Case cases[] = {
      {"no signature", 0, 'X', 0, "no \"DVAR\" signature", 2},
      {"unknown state", 8, 0x70, 8, "state 0x70 is neither 0x7C (normal) nor 0x78 (retired)", 2},
      {"used length past the area", 5, 0xFE, 4, "used length 0x12F is past the area's 0x40 bytes", 2},
      {"record type", 34, 0xEB, 34, "record type 0x14 is not 0x05, 0x15 or 0x55", 1},
      {"reserved flags", 35, 0xF7, 35, "flags 0x08 set reserved bits (0xE8)", 1},
      {"absent field", 36, 0xFC, 36, "size codes 0x03 mark a field absent", 1},
      {"GUID number 0", 38, 0xFF, 38, "GUID number 0", 1},
      {"name length 0", 39, 0xFF, 39, "name length 0", 1},
      {"data size 0", 44, 0xFF, 44, "data size 0", 1},
      {"data past the used length", 44, 0xF0, 45, "the data needs 15 bytes, 2 are left before 0x2F", 1},
      {"name past the used length", 39, 0x00, 40, "the name needs 255 bytes", 1},
      {"number before its definition", 38, 0xFD, 34, "GUID number 2 before any record defines it", 2},
      {"not erased after the used length", 60, 0x00, 60, "not erased after the used length", 2},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    std::vector<uint8_t> a = dvarfix::kArea;
    a[c.at] = c.value;
    dvar::DecodedArea d = dvar::Decode(a);
    EXPECT_TRUE(HasProblem(d, c.offset, c.reason)) << c.name << "\n" << dvar::FormatTree(d);
    EXPECT_EQ(d.records.size(), c.records) << c.name << "\n" << dvar::FormatTree(d);
  }
  // Key 0 breaks the first record: nothing is decoded after it.
  std::vector<uint8_t> key0 = dvarfix::kArea;
  // Both key bytes have to change, since 0xFF is the stored form of 0 and the key 0x1234 fills two
  // bytes.
  key0[30] = key0[31] = 0xFF;
  dvar::DecodedArea k = dvar::Decode(key0);
  EXPECT_TRUE(HasProblem(k, 30, "key 0; the records end here")) << dvar::FormatTree(k);
  EXPECT_TRUE(k.records.empty());
  // A header that does not fit at all:
  dvar::DecodedArea tiny = dvar::Decode({'D', 'V', 'A', 'R'});
  EXPECT_TRUE(HasProblem(tiny, 0, "shorter than the 9-byte header"));
}

TEST(DvarTool, AreaWithoutHeaderIsScannedUpToErasedBytes) {
  std::vector<uint8_t> a = dvarfix::kArea;
  a[0] = 0xFF;  // signature gone; records stay
  dvar::DecodedArea d = dvar::Decode(a);
  EXPECT_FALSE(d.headerValid);
  EXPECT_EQ(d.records.size(), 2u);
  // The missing signature is the one problem: reaching erased bytes without a used length to go by
  // is a normal end of the scan.
  EXPECT_EQ(d.problems.size(), 1u) << dvar::FormatTree(d);
  // With the first byte already erased the scan ends at once, with no record.
  std::vector<uint8_t> erased(0x1000, 0xFF);
  dvar::DecodedArea e = dvar::Decode(erased);
  EXPECT_TRUE(e.records.empty());
  EXPECT_TRUE(HasProblem(e, 0, "no \"DVAR\" signature"));
}

TEST(DvarTool, TreeAndJson) {
  // The used length of 60 in the JSON below adds up as 9 for the header, 28 for the first record
  // with its GUID, 12 for the second without it, and 11 for the one named Fan.
  auto a = BuildText(
      "area size=0x80\nguid G 00000001-0000-0000-0000-000000000002\n"
      "record superseded G id=0x1010 u32:0xFFFFFFFE\nrecord current G id=0x1010 u32:0xFFFFFFF2\n"
      "record dead G ascii=Fan 05\n");
  ASSERT_TRUE(a.ok()) << a.error();
  dvar::DecodedArea d = dvar::Decode(*a);
  std::string tree = dvar::FormatTree(d);
  EXPECT_NE(tree.find("  GUID #1: 00000001-0000-0000-0000-000000000002\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("  0x0009 superseded #1 key 0x1010, attributes 0x7, 4 bytes: FE FF FF FF (flag journal: 1)\n"),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find(" current #1 key 0x1010, attributes 0x7, 4 bytes: F2 FF FF FF (flag journal: 0)\n"),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find(" dead #1 name \"Fan\" (8-bit), attributes 0x7, 1 bytes: 05\n"), std::string::npos) << tree;
  std::string json = dvar::FormatJson(d);
  // State 124 is 0x7C, the normal state, since the JSON writes numbers in decimal.
  EXPECT_NE(json.find("\"header\": {\"signature\": \"DVAR\", \"usedLength\": 60, \"state\": 124, \"valid\": true}"),
            std::string::npos)
      << json;
  // The guid is null because an earlier record carried it, and the key is null because this record
  // is identified by its name.
  EXPECT_NE(json.find("\"type\": \"dead\", \"guidNumber\": 1, \"guid\": null, \"key\": null, \"name\": \"Fan\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"problems\": []"), std::string::npos) << json;
}

}  // namespace
