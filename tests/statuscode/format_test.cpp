// SPDX-License-Identifier: MIT
// The message formatter: conversions, widths and fill, the room rule, status names, and the bounded
// form used for caller-supplied formats and arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pi/guids.h"
#include "statuscode/format.h"

namespace {

// A slot is 32 bits wide, so only the low 32 bits of an address are kept; the pointer cases hold
// only where the test's data lies below 4 GiB.
uint32_t P(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

const EFI_GUID kGuid = gEfiPeiStatusCodePpiGuid;  // 229832D3-7A30-4B36-B827-F40CB7D45436
const CHAR16 kWide[] = u"AB";

// Slots are laid out as the formatter reads them: one per 32-bit value, two with the low half
// first for an l conversion, and one ahead of the value for a star width.
struct FormatCase {
  const char* name;
  const char* format;
  std::vector<uint32_t> slots;
  const char* expected;
  // Room in bytes with the closing NUL counted, so a size of 4 leaves "abc" of "abcdef".
  size_t size = 64;
};

// Returns the text up to its NUL. The buffer starts with no NUL in it, so a case needs a size of
// at least 1: with 0 the formatter writes nothing and the string would have no end.
std::string Format(const FormatCase& c, INT32* count) {
  std::vector<char> buf(c.size + 8, '#');
  *count = FormatAsciiList(buf.data(), c.size, c.format, c.slots.data());
  EXPECT_EQ(buf[c.size], '#') << "wrote past Size";
  return std::string(buf.data());
}

class FormatTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, WritesExpectedText) {
  const FormatCase& c = GetParam();
  INT32 count;
  std::string out = Format(c, &count);
  EXPECT_EQ(out, c.expected);
  // The count is the text actually stored, without the NUL, not the length an uncut text would
  // have: CutToRoom gives 3, not 6.
  EXPECT_EQ(count, INT32(std::strlen(c.expected)));
}

// Fill goes in front of the whole number, sign included: -42 has three characters, so %05d puts
// two zeros first and gives "00-42". In SmallestInt64 the high slot 0x80000000 over a low slot of
// 0 makes -2^63. A letter that is no conversion uses no slot, which is why %q%d still prints 5
// from the first one.
const FormatCase kCases[] = {
    {"PlainText", "abcdef", {}, "abcdef"},
    {"CutToRoom", "abcdef", {}, "abc", 4},
    {"SizeOneIsEmpty", "abc%d", {1}, "", 1},
    {"Percent", "100%%", {}, "100%"},
    {"ZeroFillHex", "%08x", {0x1F}, "0000001f"},
    {"UpperHexOneSlot", "%X", {0xFFFFFFFF}, "FFFFFFFF"},
    {"UpperHex64", "%lX", {0xFFFFFFFF, 0xFFFFFFFF}, "FFFFFFFFFFFFFFFF"},
    {"Hex64LowSlotFirst", "%lx", {0x89ABCDEF, 0x01234567}, "123456789abcdef"},
    {"Decimal", "%d", {uint32_t(-5)}, "-5"},
    {"DecimalI", "%i", {123}, "123"},
    {"Zero", "%d %x", {0, 0}, "0 0"},
    {"SmallestInt64", "%ld", {0, 0x80000000}, "-9223372036854775808"},
    {"BlankFillBeforeSign", "%5d", {uint32_t(-42)}, "  -42"},
    {"ZeroFillBeforeSign", "%05d", {uint32_t(-42)}, "00-42"},
    {"StarWidth", "%*d", {6, 7}, "     7"},
    {"MinusWidthIgnored", "%-5d|", {7}, "7|"},
    {"NegativeStarWidthIgnored", "%*d|", {0xFFFFFFFF, 7}, "7|"},
    {"WidthStopsAtBufferEnd", "%99d", {1}, "       ", 8},
    {"WidthIgnoredOnString", "%10s|", {}, "|"},  // slot filled in below
    {"CharsCountAgainstRoom", "%c%c", {0x41, 0x42}, "A", 2},
    {"UnknownConversionPrintsLetter", "%q%d", {5}, "q5"},
    {"UnsignedIsNotAConversion", "%u", {5}, "u"},
    {"LBeforePercentRestarts", "%l%d", {3}, "3"},
    {"TrailingPercent", "ab%", {}, "ab"},
    {"NullString", "[%s][%a][%S][%g]", {0, 0, 0, 0}, "[][][][]"},
    {"StatusName", "%r", {0x8000000E}, "EFI_NOT_FOUND"},
    {"PiWarningName", "%r", {0x20000001}, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
    {"PiErrorName", "%r", {0xA0000002}, "EFI_NOT_AVAILABLE_YET"},
    {"OemErrorName", "%r", {0xC0000001}, "EFI_DBE_EOF"},
    {"UnnamedStatus", "%r", {0xC0000000}, "Status Code(C0000000)"},
    {"EndOfFileIs31", "%r", {0x8000001F}, "EFI_END_OF_FILE"},
    {"InvalidLanguageIs32", "%r", {0x80000020}, "EFI_INVALID_LANGUAGE"},
    {"Code29HasNoName", "%r", {0x8000001D}, "Status Code(8000001D)"},
    {"StatusCutToRoom", "%r", {0xC0000000}, "Status Co", 10},
    {"Success", "%r", {0}, "EFI_SUCCESS"},
};

// Adds the cases whose slots hold addresses to a copy of kCases. The data behind them needs static
// storage, because the formatter reads it later, when the tests run.
std::vector<FormatCase> Cases() {
  std::vector<FormatCase> v(std::begin(kCases), std::end(kCases));
  // The entry is found by its name, so a rename must be made in both places; otherwise it runs
  // with no slot for its %s.
  for (auto& c : v)
    if (std::string(c.name) == "WidthIgnoredOnString") c.slots = {P("abc")}, c.expected = "abc|";
  v.push_back({"AsciiString", "<%s><%a>", {P("one"), P("two")}, "<one><two>"});
  v.push_back({"WideString", "%S", {P(kWide)}, "AB"});
  v.push_back({"GuidUpper", "%G", {P(&kGuid)}, "229832D3-7A30-4B36-B827-F40CB7D45436"});
  v.push_back({"GuidLower", "%g", {P(&kGuid)}, "229832d3-7a30-4b36-b827-f40cb7d45436"});
  v.push_back({"GuidCutToRoom", "%G", {P(&kGuid)}, "229832D3-", 10});
  v.push_back({"StringCutToRoom", "%s", {P("abcdef")}, "abcd", 5});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Formatter, FormatTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST(Formatter, NullBufferFormatOrSizeZeroGiveMinusOneAndWriteNothing) {
  char buf[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(FormatAsciiList(nullptr, 4, "x", nullptr), -1);
  EXPECT_EQ(FormatAsciiList(buf, 4, nullptr, nullptr), -1);
  EXPECT_EQ(FormatAsciiList(buf, 0, "x", nullptr), -1);
  EXPECT_EQ(buf[0], '#');
}

TEST(Formatter, FormatOfLengthZeroIsEmptyText) {
  // Found by the fuzz target: a bounded format of no bytes is an empty text, not a missing format.
  char buf[4] = {'#', '#', '#', '#'};
  const char none = 'x';
  EXPECT_EQ(FormatAsciiBounded(buf, sizeof(buf), &none, 0, nullptr, 0), 0);
  EXPECT_EQ(buf[0], 0);
}

TEST(Formatter, VariableArgumentsAreSlots) {
  char buf[64];
  // The 64-bit argument fills two slots, low half 0 and high half 1, and prints as 1 followed by
  // eight zeros. The Z after it comes out right only if both slots were consumed.
  EXPECT_EQ(FormatAscii(buf, sizeof(buf), "%d %s %lx %c", -3, "hi", 0x100000000ULL, 'Z'), 17);
  EXPECT_STREQ(buf, "-3 hi 100000000 Z");
}

struct BoundedCase {
  const char* name;
  std::string format;  // may hold no NUL within formatLength
  size_t formatLength;
  std::vector<uint32_t> slots;
  size_t argumentBytes;
  const char* expected;
};

class BoundedTable : public testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedTable, ReadsOnlyInsideItsBounds) {
  const BoundedCase& c = GetParam();
  // Exact-size heap copies, so a read past either bound is caught by the address sanitizer.
  std::vector<char> format(c.format.begin(), c.format.begin() + c.formatLength);
  std::vector<uint8_t> args(c.argumentBytes);
  // With no argument bytes data() may be null, which memcpy must not be given.
  // PartialSlotIsMissing copies 6 of its 8 bytes: the whole 7 and half of the 8.
  if (!args.empty()) std::memcpy(args.data(), c.slots.data(), std::min(args.size(), c.slots.size() * 4));
  char buf[64];
  INT32 n = FormatAsciiBounded(buf, sizeof(buf), format.data(), format.size(), args.data(), args.size());
  EXPECT_STREQ(buf, c.expected);
  EXPECT_EQ(n, INT32(std::strlen(c.expected)));
}

// Running out of arguments ends the text at that conversion but keeps what came before: with 4
// bytes, "%d %d %d" prints 1 and the blank, then stops. A 64-bit value with only its low half
// present prints nothing of itself.
INSTANTIATE_TEST_SUITE_P(
    Formatter, BoundedTable,
    testing::Values(BoundedCase{"UnterminatedFormatStopsAtBound", "abcdef", 3, {}, 0, "abc"},
                    BoundedCase{"PercentAtBound", "ab%d", 3, {1}, 4, "ab"},
                    BoundedCase{"MissingSlotEndsText", "%d %d %d", 8, {1, 2}, 4, "1 "},
                    BoundedCase{"MissingHighHalfEndsText", "x%ld", 4, {1, 2}, 4, "x"},
                    BoundedCase{"MissingStarSlotEndsText", "<%*d>", 5, {}, 0, "<"},
                    BoundedCase{"PartialSlotIsMissing", "%d|%d", 5, {7, 8}, 6, "7|"},
                    BoundedCase{"WidthDigitsAtBound", "%12", 3, {1}, 4, ""}),
    [](const testing::TestParamInfo<BoundedCase>& i) { return std::string(i.param.name); });

struct ParseCase {
  const char* text;
  UINT32 base;
  INT32 value;
  size_t end;
};

TEST(Formatter, ParseIntegerCases) {
  // A minus may be followed by a plus but not the reverse, so "+-3" stops after one character with
  // 0. Values out of range stay at the limit while their remaining digits are still consumed. Base
  // 0 goes by the prefix: 0x is hex, a leading 0 octal (017 is 15), anything else decimal.
  const ParseCase cases[] = {
      {"42x", 10, 42, 2},
      {" \t7", 10, 7, 3},
      {"-+12;", 10, -12, 4},
      {"+-3", 10, 0, 1},
      {"", 10, 0, 0},
      {"   ", 10, 0, 3},
      {"2147483647", 10, 0x7FFFFFFF, 10},
      {"2147483648", 10, 0x7FFFFFFF, 10},
      {"-2147483648", 10, INT32(0x80000000), 11},
      {"-2147483649", 10, INT32(0x80000000), 11},
      {"99999999999999999999z", 10, 0x7FFFFFFF, 20},
      {"0x1f", 0, 31, 4},
      {"017", 0, 15, 3},
      {"95", 0, 95, 2},
      {"zZ", 36, 35 * 36 + 35, 2},
      {"12", 1, 0, 0},
  };
  for (const auto& c : cases) {
    const CHAR8* end = nullptr;
    EXPECT_EQ(ParseInteger(c.text, &end, c.base, 1), c.value) << c.text;
    EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
  }
  // Step 2: UCS-2 text, read by its low bytes.
  const CHAR16 wide[] = u"-31x";
  const CHAR8* end;
  // Three characters of two bytes each are consumed, so end is 6 bytes in, at the x.
  EXPECT_EQ(ParseInteger(reinterpret_cast<const CHAR8*>(wide), &end, 10, 2), -31);
  EXPECT_EQ(end, reinterpret_cast<const CHAR8*>(wide + 3));
}

TEST(Formatter, NumberToTextCases) {
  struct {
    UINT64 value;
    UINT32 base;
    // FALSE keeps only the low 32 bits of value, so 0xFFFFFFFF00000012 prints as 12 in hex.
    BOOLEAN wide;
    const char* text;
  } const cases[] = {
      {0, 10, FALSE, "0"},
      {UINT64(-1), 10, TRUE, "-1"},
      {0xFFFFFFFF00000012ull, 16, FALSE, "12"},
      {0xFFFFFFFF00000012ull, 16, TRUE, "ffffffff00000012"},
      {18446744073709551615ull, 16, TRUE, "ffffffffffffffff"},
      {123, 7, FALSE, "123"},  // an unknown base is decimal
  };
  for (const auto& c : cases) {
    char text[kNumberScratchSize];
    EXPECT_STREQ(NumberToText(c.value, text, c.base, c.wide), c.text);
  }
}

TEST(Formatter, StatusNamesFollowTheirRanges) {
  struct {
    UINT32 status;
    // Null means that no name is expected. Neighbouring rows pin the end of a range: 0xC0000002
    // has a name and 0xC0000003 has none.
    const char* name;
  } const cases[] = {
      {0x00000001, "EFI_WARN_UNKNOWN_GLYPH"},
      {0x00000004, "EFI_WARN_BUFFER_TOO_SMALL"},
      {0x00000005, nullptr},
      {0x40000001, nullptr},
      {0x20000000, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {0x20000002, nullptr},
      {0xA0000000, "EFI_INTERRUPT_PENDING"},
      {0xA0000003, nullptr},
      {0xC0000002, "EFI_DBE_BOF"},
      {0xC0000003, nullptr},
      {0x80000000, nullptr},
      {0x80000001, "EFI_LOAD_ERROR"},
      {0x8000001C, "EFI_END_OF_MEDIA"},
      {0x8000001E, nullptr},
      {0x80000021, nullptr},
  };
  for (const auto& c : cases) {
    const CHAR8* n = StatusCodeName(c.status);
    if (c.name == nullptr)
      EXPECT_EQ(n, nullptr) << std::hex << c.status;
    else
      EXPECT_STREQ(n, c.name) << std::hex << c.status;
  }
}

}  // namespace
