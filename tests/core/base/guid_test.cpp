// SPDX-License-Identifier: MIT
// GUID equality: every one of the 16 bytes counts, and either GUID may lie at any alignment.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/guid.h"

namespace {

// gEfiPeiStatusCodePpiGuid, 229832D3-7A30-4B36-B827-F40CB7D45436, as it lies in memory.
constexpr UINT8 kStatusCodeBytes[16] = {0xD3, 0x32, 0x98, 0x22, 0x30, 0x7A, 0x36, 0x4B,
                                        0xB8, 0x27, 0xF4, 0x0C, 0xB7, 0xD4, 0x54, 0x36};

TEST(BaseGuid, EqualGuidsCompareEqualAtEveryAlignment) {
  const EFI_GUID guid = EfiGuid(0x229832D3, 0x7A30, 0x4B36, 0xB827F40CB7D45436);
  EXPECT_TRUE(GuidEqual(guid, guid));
  for (int offset = 0; offset < 4; ++offset) {
    UINT8 buffer[20] = {};
    std::memcpy(buffer + offset, kStatusCodeBytes, 16);
    EXPECT_TRUE(GuidEqual(buffer + offset, &guid)) << "offset " << offset;
    EXPECT_TRUE(GuidEqual(&guid, buffer + offset)) << "offset " << offset;
  }
}

TEST(BaseGuid, ADifferenceInAnyByteIsSeen) {
  for (int i = 0; i < 16; ++i) {
    UINT8 other[17] = {};
    std::memcpy(other + 1, kStatusCodeBytes, 16);
    other[1 + i] ^= 0x01;
    EXPECT_FALSE(GuidEqual(other + 1, kStatusCodeBytes)) << "byte " << i;
  }
}

}  // namespace
