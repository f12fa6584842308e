// SPDX-License-Identifier: MIT
// Hexadecimal and GUID text: the prefix, upper-case digits, minimum widths, and buffers that are too
// small, which keep a NUL inside their size.
#include <gtest/gtest.h>

#include <string>

#include "core/base/hex.h"

namespace {

TEST(BaseHex, FormatsWithPrefixUpperCaseAndMinimumDigits) {
  struct Case {
    UINT64 value;
    UINT32 minDigits;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, "0x0"},
      {0, 0, "0x0"},  // zero still has one digit
      {0xABCDEF, 1, "0xABCDEF"},
      {0x1F, 4, "0x001F"},
      {0x12345, 4, "0x12345"},  // a minimum, never a cut
      {0x10, 8, "0x00000010"},
      {0xFFFFFFFFFFFFFFFFull, 1, "0xFFFFFFFFFFFFFFFF"},
      {0x7, 40, "0x0000000000000007"},  // at most 16 digits
  };
  for (const Case& c : cases) {
    char text[19];
    UINTN length = HexToText(text, sizeof text, c.value, c.minDigits);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(length, std::string(c.text).size());
  }
}

TEST(BaseHex, ASmallBufferGetsTheLeadingPartAndItsNul) {
  char text[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(HexToText(text, 4, 0xABCD), 3u);
  EXPECT_EQ(std::string(text), "0xA");
  EXPECT_EQ(text[4], '#');
  char one[1] = {'#'};
  EXPECT_EQ(HexToText(one, 1, 0xABCD), 0u);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(HexToText(nullptr, 0, 0xABCD), 0u);
}

TEST(BaseHex, GuidsInRegistryForm) {
  char text[kGuidTextSize];
  EXPECT_EQ(GuidToText(text, sizeof text, EfiGuid(0x229832D3, 0x7A30, 0x4B36, 0xB827F40CB7D45436)), 36u);
  EXPECT_EQ(std::string(text), "229832D3-7A30-4B36-B827-F40CB7D45436");
  GuidToText(text, sizeof text, EfiGuid(0x0DCA793A, 0x0A96, 0x02D8, 0x0D7BDC7F684E38C1));
  EXPECT_EQ(std::string(text), "0DCA793A-0A96-02D8-0D7B-DC7F684E38C1");  // leading zeros kept
  char shorter[10];
  EXPECT_EQ(GuidToText(shorter, sizeof shorter, EfiGuid(0x229832D3, 0x7A30, 0x4B36, 0xB827F40CB7D45436)), 9u);
  EXPECT_EQ(std::string(shorter), "229832D3-");
}

}  // namespace
