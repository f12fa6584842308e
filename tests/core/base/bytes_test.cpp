// SPDX-License-Identifier: MIT
// Little-endian field access at any alignment: known bytes read back as known values, writes lay the
// bytes out least significant first, and nothing outside the field is touched.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/base/bytes.h"

namespace {

// Nine distinct bytes, so that every width can start at an odd offset.
constexpr uint8_t kBytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

TEST(BaseBytes, ReadsLeastSignificantByteFirstAtAnyOffset) {
  EXPECT_EQ(Get16(kBytes), 0x2211);
  EXPECT_EQ(Get16(kBytes + 1), 0x3322);
  EXPECT_EQ(Get24(kBytes + 1), 0x443322u);
  EXPECT_EQ(Get32(kBytes), 0x44332211u);
  EXPECT_EQ(Get32(kBytes + 3), 0x77665544u);
  EXPECT_EQ(Get64(kBytes), 0x8877665544332211ull);
  EXPECT_EQ(Get64(kBytes + 1), 0x9988776655443322ull);
}

TEST(BaseBytes, HighBitsAreNotSignExtended) {
  constexpr uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(Get16(ones), 0xFFFF);
  EXPECT_EQ(Get24(ones), 0xFFFFFFu);
  EXPECT_EQ(Get32(ones), 0xFFFFFFFFu);
  EXPECT_EQ(Get64(ones), 0x80FFFFFFFFFFFFFFull);
}

TEST(BaseBytes, WritesOnlyTheFieldLeastSignificantByteFirst) {
  struct Case {
    int width;
    uint64_t value;
    uint8_t expected[10];  // a guard byte before and after the field at offset 1
  };
  const Case cases[] = {
      {2, 0xBEEF, {0xEE, 0xEF, 0xBE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {3, 0xC0FFEE, {0xEE, 0xEE, 0xFF, 0xC0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {4, 0x12345678, {0xEE, 0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {8, 0x0102030405060708, {0xEE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xEE}},
  };
  for (const Case& c : cases) {
    uint8_t buffer[10];
    for (uint8_t& b : buffer) b = 0xEE;
    switch (c.width) {
      case 2: Put16(buffer + 1, uint16_t(c.value)); break;
      case 3: Put24(buffer + 1, uint32_t(c.value)); break;
      case 4: Put32(buffer + 1, uint32_t(c.value)); break;
      case 8: Put64(buffer + 1, c.value); break;
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], c.expected[i]) << "width " << c.width << " byte " << i;
  }
}

TEST(BaseBytes, Put24DropsTheTopByte) {
  uint8_t buffer[4] = {0, 0, 0, 0x5A};
  Put24(buffer, 0xFF123456u);
  EXPECT_EQ(Get32(buffer), 0x5A123456u);
}

}  // namespace
