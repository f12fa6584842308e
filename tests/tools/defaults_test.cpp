// SPDX-License-Identifier: MIT
// keel-defaults' library: the table it lays out (against one written byte for byte), the descriptions
// it refuses, and its reader of binary tables with the problems it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/defaults_fixture.h"
#include "tools/defaults/defaults_db.h"
#include "variable/platform_data.h"

namespace {

// Checks the path from a text description through Parse and Build to a binary table, and from
// there through Decode to the tree and JSON forms. Refusal tests take the fixture's description,
// swap or append lines and look for part of the error text. Damage tests change one byte of the
// fixture's table or its length, and look for a problem at a given offset. Both depend on the
// fixture's exact line numbers and layout, so a change there must be carried into the cases here.
fwtool::Result<std::vector<uint8_t>> BuildText(const std::string& text) {
  // The name t becomes the prefix of the messages, which is why the expected errors begin with t:
  // and a line number.
  auto d = defaults::Parse(text, "t");
  if (!d) return d.TakeError();
  return defaults::Build(*d);
}

// The fixture with lines replaced (1-based), for refusal cases.
std::string WithLines(const std::vector<std::pair<int, std::string>>& replacements) {
  std::string text = dbfix::kDescription, out;
  size_t start = 0;
  // Relies on the description's last line ending in a newline, since the next start is one past
  // the newline found.
  for (int n = 1; start < text.size(); ++n) {
    size_t end = text.find('\n', start);
    std::string l = text.substr(start, end - start);
    // A replacement takes the place of a line without removing it, so an empty string blanks the
    // line and the numbers of later lines in the expected errors stay as they were.
    for (const auto& [line, r] : replacements)
      if (line == n) l = r;
    out += l + "\n";
    start = end + 1;
  }
  return out;
}
std::string WithLine(int line, const std::string& replacement) { return WithLines({{line, replacement}}); }

TEST(DefaultsTool, BuildsTheTableOfTheFormat) {
  auto t = BuildText(dbfix::kDescription);
  ASSERT_TRUE(t.ok()) << t.error();
  // Compares the whole table at once, so a change in padding or pool order fails here even if
  // Decode would accept it.
  EXPECT_EQ(*t, dbfix::kTable);
}

TEST(DefaultsTool, RefusesDescriptionsThatBreakAnOrderOrASize) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // part of the error, with its line
  };
  const std::string d = dbfix::kDescription;
  // The order cases turn on signed bytes: 0x80 counts as -128 and so sorts before 0x7F, which is
  // 127. In the last case the two runs of 40000 bytes share nothing with each other or with the
  // fixture's 7 bytes, which gives 40000 + 40000 + 7 = 80007.
  const Case cases[] = {
      // Groups: 0x80... must come before 0x7F... (signed bytes); unsigned order would accept this.
      {"groups in unsigned order",
       "guid Hi 0000007F-0000-0000-0000-000000000000\nguid Lo 00000080-0000-0000-0000-000000000000\n"
       "group Hi\n  item 1 01\ngroup Lo\n  item 1 01\n",
       "t:5: group Lo must come before group Hi"},
      {"items out of order", WithLine(11, "  item 10 11 22"), "t:12: item 9 after item 10"},
      {"an item twice", WithLine(12, "  item 7 33"), "t:12: item 7 after item 7"},
      {"item Id 0", WithLine(14, "  item 0 22"), "t:14: Id 0 is not an item"},
      // "A" sorts before "Ab" (a prefix first); the same name sorts by GUID, 0x80... before 0x7F....
      {"variables out of order", WithLines({{5, "variable Ab Hi 2"}, {6, ""}, {7, ""}, {8, "variable A Lo 4"}, {9, ""}}),
       "t:8: variable A must come before Ab"},
      {"same name, GUIDs in unsigned order",
       WithLines({{3, "name X"}, {5, "variable A Hi 2"}, {6, ""}, {7, ""}, {8, "variable A Lo 4"}, {9, ""}}),
       "t:8: variable A must come before A"},
      {"field outside its variable", WithLine(7, "  field 9 Lo 3 2"), "t:7: field 9 does not lie inside A (4 bytes)"},
      {"fields overlapping", WithLine(7, "  field 9 Lo 1 1"), "t:7: field at offset 1 overlaps the field before it"},
      {"fields out of order", WithLines({{6, "  field 9 Lo 3 1"}, {7, "  field 7 Lo 0 2"}}),
       "t:7: field at offset 0 comes after offset 3 (fields are sorted by offset)"},
      {"field size against its item", WithLine(6, "  field 7 Lo 0 1"), "t:6: field 7 is 1 bytes but its item is 2"},
      {"variable size 0", WithLine(8, "variable Ab Hi 0"), "t:8: a variable's size is 1 to 65535 bytes"},
      {"variable too large", WithLine(8, "variable Ab Hi 65536"), "t:8: a variable's size is 1 to 65535 bytes"},
      {"whole default of another size", WithLine(9, "whole A Lo 01 02 03"),
       "t:9: the whole default of A is 3 bytes but the variable is 4"},
      {"whole default from fields without a variable", WithLine(9, "whole Ab Lo fields 00"),
       "t:9: 'fields' needs a variable Ab of that GUID"},
      {"whole default twice", d + "whole A Lo 01 02 03 04\n", "t:15: a second whole default of A"},
      {"variable not in the pool", WithLine(4, "name B"), "t:5: 'A' is not in the name pool"},
      {"data pool past 16 bits",
       d + "guid Z 0000007F-0000-0000-0000-000000000001\ngroup Z\n  item 8 00*40000\n  item 9 01*40000\n",
       "t: the data pool needs 80007 bytes, more than 65535"},
  };
  for (const auto& c : cases) {
    auto t = BuildText(c.text);
    // Stops the whole test at the first description that is accepted, because error() is read next
    // and needs a failed result.
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_NE(t.error().find(c.message), std::string::npos) << c.name << ": " << t.error();
  }
}

TEST(DefaultsTool, RefusesLinesItCannotRead) {
  struct Case {
    const char* text;
    const char* message;
  };
  // These are refused by Parse alone, before Build is reached. Several are near misses: a GUID one
  // digit short, one with G as a digit, a repeat count of 0, and a size larger than 32 bits can
  // hold.
  const Case cases[] = {
      {"gid A 00000001-0000-0000-0000-000000000000\n", "t:1: unknown line 'gid'"},
      {"guid A 00000001-0000-0000-0000-00000000000\n", "t:1: '00000001-0000-0000-0000-00000000000' is not a GUID"},
      {"guid A 00000001-0000-0000-0000-00000000000G\n", "is not a GUID"},
      {"guid A 00000001-0000-0000-0000-000000000000\nguid A 00000002-0000-0000-0000-000000000000\n",
       "t:2: GUID name 'A' given twice"},
      {"guid A 00000001-0000-0000-0000-000000000000\nguid B 00000001-0000-0000-0000-000000000000\n",
       "t:2: GUID 00000001-0000-0000-0000-000000000000 given twice (as A)"},
      {"field 1 A 0 1\n", "t:1: a field belongs to a variable, and none came before"},
      {"item 1 01\n", "t:1: an item belongs to a group, and none came before"},
      {"guid A 00000001-0000-0000-0000-000000000000\ngroup A\n  item 1 0x1\n", "t:3: '0x1' is not a hex byte"},
      {"guid A 00000001-0000-0000-0000-000000000000\ngroup A\n  item 1 00*0\n", "t:3: '00*0' is not a hex byte"},
      {"guid A 00000001-0000-0000-0000-000000000000\ngroup B\n", "t:2: unknown GUID name 'B'"},
      {"name A\nname A\n", "t:2: name 'A' given twice"},
      {"guid A 00000001-0000-0000-0000-000000000000\nvariable X A 99999999999\n", "t:2: '99999999999' is not a size"},
  };
  for (const auto& c : cases) {
    auto d = defaults::Parse(c.text, "t");
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_NE(d.error().find(c.message), std::string::npos) << c.text << ": " << d.error();
  }
}

TEST(DefaultsTool, EqualItemValuesShareDataPoolBytes) {
  // Two items of one value, one that is a run inside it, and one that is not: 5 bytes, not 10.
  auto t = BuildText(
      "guid A 00000001-0000-0000-0000-000000000000\n"
      "group A\n  item 1 AA BB CC\n  item 2 AA BB CC\n  item 3 BB\n  item 4 CC DD\n");
  ASSERT_TRUE(t.ok()) << t.error();
  defaults::Decoded d = defaults::Decode(*t);
  EXPECT_TRUE(d.problems.empty());
  // counts[7] is the data pool's length in bytes. The expected pool is AA BB CC CC DD.
  EXPECT_EQ(d.counts[7], 5);
  ASSERT_EQ(d.groups.size(), 1u);
  // Item 3 points into the middle of the first value, at offset 1. Item 4 starts at 3 and not at
  // 2: its leading CC is not merged with the CC that ends the first value, so sharing needs the
  // whole value to be in the pool already.
  const size_t offsets[] = {0, 0, 1, 3};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d.groups[0].items[i].dataOffset, offsets[i]) << i;
}

TEST(DefaultsTool, DecodesItsOwnTableWithoutProblems) {
  defaults::Decoded d = defaults::Decode(dbfix::kTable);
  EXPECT_TRUE(d.problems.empty()) << defaults::FormatTree(d);
  EXPECT_EQ(d.size, 173u);
  // The size checks are ASSERTs because the lines after them index into the vectors.
  ASSERT_EQ(d.namePool.size(), 2u);
  // The pool holds Ab before A, while the variables below are sorted with A first: pool order and
  // variable order are separate.
  EXPECT_EQ(d.namePool[0], u"Ab");
  ASSERT_EQ(d.variables.size(), 2u);
  EXPECT_EQ(d.variables[0].name, u"A");
  EXPECT_EQ(d.variables[0].hasWholeDefault, 1);
  ASSERT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.groups[1].items[0].value, std::vector<uint8_t>{0x22});
  ASSERT_EQ(d.wholes.size(), 1u);
  EXPECT_EQ(d.wholes[0].value, (std::vector<uint8_t>{0x11, 0x22, 0xEE, 0x33}));
  // The built-in table's length is written out here, so a change to that table must update 7634
  // and the counts below. Too small a number would make Decode see a table shorter than its own
  // counts.
  defaults::Decoded q35 = defaults::Decode(std::vector<uint8_t>(kDefaultsDatabase, kDefaultsDatabase + 7634));
  EXPECT_TRUE(q35.problems.empty()) << defaults::FormatTree(q35);
  EXPECT_EQ(q35.groups.size(), 1u);
  EXPECT_EQ(q35.fields.size(), 162u);
}

TEST(DefaultsTool, NamesEachProblemOfADamagedTableWithItsOffset) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    size_t offset;
    const char* reason;
  };
  // The reported offset is often not the changed byte. Setting the second GUID's first byte to
  // 0x7F makes it equal to the first, so the second group is blamed, at 80. Id 0x0A in the first
  // item puts the next item, 8 bytes on, out of order. The name pool is A, b, NUL, A, NUL in
  // 16-bit units; overwriting the last NUL at byte 8 is reported where that name starts, at byte
  // 6.
  const Case cases[] = {
      {"item data past the pool", dbfix::kItemsAt + 4, 0x06, dbfix::kItemsAt + 4, "is past the data pool (7 bytes)"},
      {"groups out of order", dbfix::kGuidsAt + 16, 0x7F, 80, "group out of order"},
      {"items out of order", dbfix::kItemsAt, 0x0A, dbfix::kItemsAt + 8, "item out of order"},
      {"group GUID index past the table", dbfix::kGroupsAt, 0x05, dbfix::kGroupsAt, "GUID index 5 is past the Guids table"},
      {"field order names a field twice", 154, 0x00, 154, "field order names field 0 twice"},
      {"variable name past the pool", 16, 0x09, 16, "name offset 9 is past the name pool (5 units)"},
      {"last pool name unterminated", dbfix::kNamePoolAt + 8, 0x41, dbfix::kNamePoolAt + 6, "has no terminator"},
      {"field outside its variable", 48 + 8, 0x05, 48 + 6, "field lies outside its variable"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    std::vector<uint8_t> t = dbfix::kTable;
    t[c.at] = c.value;
    defaults::Decoded d = defaults::Decode(t);
    bool found = false;
    // Looks for the expected problem among those reported and does not count them, since one bad
    // byte may upset more than one check.
    for (const auto& p : d.problems) found |= p.offset == c.offset && p.text.find(c.reason) != std::string::npos;
    EXPECT_TRUE(found) << c.name << "\n" << defaults::FormatTree(d);
  }
  // A table shorter than its counts: one problem at its end, nothing decoded past it.
  std::vector<uint8_t> shortTable(dbfix::kTable.begin(), dbfix::kTable.end() - 1);
  defaults::Decoded d = defaults::Decode(shortTable);
  ASSERT_EQ(d.problems.size(), 1u);
  // With 172 of 173 bytes left, the problem's offset is that of the first missing byte.
  EXPECT_EQ(d.problems[0].offset, 172u);
  EXPECT_NE(d.problems[0].text.find("call for 173 bytes, the table has 172"), std::string::npos);
  std::vector<uint8_t> longTable = dbfix::kTable;
  longTable.push_back(0);
  // An extra byte is reported at its own offset, 173. Using at(0) makes an empty problem list
  // throw and fail the test instead of reading past the vector.
  EXPECT_EQ(defaults::Decode(longTable).problems.at(0).offset, 173u);
}

TEST(DefaultsTool, TreeAndJsonShowProblems) {
  std::vector<uint8_t> t = dbfix::kTable;
  // Moves the first item's data offset to 6. With its 2 bytes the data would end at 8, past the
  // 7-byte pool, which both outputs print as 6+2.
  t[dbfix::kItemsAt + 4] = 0x06;
  defaults::Decoded d = defaults::Decode(t);
  EXPECT_NE(defaults::FormatTree(d).find("! 0x5C: data 6+2 is past the data pool (7 bytes)\n"), std::string::npos)
      << defaults::FormatTree(d);
  std::string json = defaults::FormatJson(d);
  // The JSON gives the offset in decimal and the tree in hexadecimal: 92 and 0x5C are the same
  // place.
  EXPECT_NE(json.find("\"problems\": [{\"offset\": 92, \"reason\": \"data 6+2 is past the data pool (7 bytes)\"}]"),
            std::string::npos)
      << json;
  // The GUIDs are expected in the order of the table's GUID list, 7F before 80, which is not the
  // signed order that the groups follow.
  EXPECT_NE(json.find("\"guids\": [\"0000007F-0000-0000-0000-000000000000\", \"00000080-0000-0000-0000-000000000000\"]"),
            std::string::npos)
      << json;
}

TEST(DefaultsTool, SourceDefinesTheAlignedTable) {
  std::string s = defaults::CppSource({0x01, 0xAB}, "kTable", "board/x.txt");
  EXPECT_NE(s.find("made by keel-defaults from board/x.txt"), std::string::npos) << s;
  // The extern declaration matters because a const array at namespace scope has internal linkage
  // in C++; without it, other source files could not link to the table. The match is on exact
  // text, down to the indent and the trailing comma.
  EXPECT_NE(s.find("extern const UINT8 kTable[2];\nalignas(8) const UINT8 kTable[2] = {\n    0x01, 0xAB,\n};\n"),
            std::string::npos)
      << s;
}

}  // namespace
