// SPDX-License-Identifier: MIT
// Copy, fill and compare: overlap direction, word/byte split and signed byte differences.
#include "core/primitives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <numeric>
#include <vector>

#include "sim/machine.h"

namespace {

// Exercises the low-level memory, port, CPUID and division helpers one at a time, most of them
// against literal expected values. The copy cases instead run the same move through std::memmove
// on a twin buffer and compare both buffers whole. The port and CPUID tests go through the
// simulated machine, which is reset first and then either logs the accesses or answers through a
// hook the test installs.
std::vector<UINT8> Pattern(size_t n) {
  std::vector<UINT8> v(n);
  std::iota(v.begin(), v.end(), UINT8(1));
  return v;
}

// Offsets and length in bytes inside one 64-byte buffer, so source and destination may overlap.
// Both src + len and dst + len must stay within 64; the Aligned case ends exactly there, 32 + 32.
struct CopyCase {
  const char* name;
  size_t src, dst, len;
};

class CopyMemTest : public ::testing::TestWithParam<CopyCase> {};

// Every case is checked against the result of a byte-exact reference (memmove semantics).
TEST_P(CopyMemTest, MatchesMemmove) {
  const CopyCase& c = GetParam();
  auto buf = Pattern(64);
  auto ref = buf;
  std::memmove(ref.data() + c.dst, ref.data() + c.src, c.len);
  CopyMem(buf.data() + c.dst, buf.data() + c.src, c.len);
  // Comparing all 64 bytes also catches a write outside the destination. The pattern runs from 1
  // to 64 without repeats, so a byte copied from the wrong place shows.
  EXPECT_EQ(buf, ref);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyMemTest,
    ::testing::Values(CopyCase{"OverlapDestinationAbove", 0, 3, 10}, CopyCase{"OverlapDestinationBelow", 3, 0, 10},
                      CopyCase{"TwoApartBytewise", 0, 2, 20}, CopyCase{"TwoApartBackward", 2, 0, 20},
                      CopyCase{"SameMisalignment", 1, 33, 17}, CopyCase{"DifferentMisalignment", 1, 34, 21},
                      CopyCase{"Aligned", 0, 32, 32}, CopyCase{"Zero", 0, 8, 0}, CopyCase{"Self", 4, 4, 8},
                      CopyCase{"AdjacentAfter", 0, 10, 10}, CopyCase{"BackwardMisaligned", 5, 9, 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetMemTest, FillsOnlyTheRangeAtAnyAlignment) {
  for (size_t start = 0; start < 4; ++start) {
    // The furthest fill is start 3 with length 12, which covers indices 7 to 18 and leaves guard
    // bytes on both sides.
    for (size_t len = 0; len < 13; ++len) {
      std::vector<UINT8> buf(24, 0xEE);
      SetMem(buf.data() + 4 + start, len, 0x5A);
      for (size_t i = 0; i < buf.size(); ++i) {
        bool inside = i >= 4 + start && i < 4 + start + len;
        ASSERT_EQ(buf[i], inside ? 0x5A : 0xEE) << "start " << start << " len " << len << " at " << i;
      }
    }
  }
}

TEST(CompareMemTest, SignedByteDifference) {
  UINT8 a[] = {1, 2, 3, 0x80, 5, 6, 7, 8, 9};
  UINT8 b[] = {1, 2, 3, 0x01, 5, 6, 7, 8, 9};
  EXPECT_LT(CompareMem(a, b, sizeof a), 0);  // 0x80 is -128
  // Bytes are subtracted as signed values in a wider type: -128 - 1 gives -129, where an unsigned
  // comparison would give +127.
  EXPECT_EQ(CompareMem(a, b, sizeof a), -128 - 1);
  EXPECT_GT(CompareMem(b, a, sizeof a), 0);
  EXPECT_EQ(CompareMem(a, b, 3), 0);
  EXPECT_EQ(CompareMem(a, a, sizeof a), 0);
  UINT8 c[] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  UINT8 d[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(CompareMem(c, d, sizeof c), 1);  // difference in the tail after whole words
}

TEST(FindGuidInTableTest, OnlyWholeEntriesCount) {
  EFI_GUID t[3] = {EfiGuid(1, 2, 3, 4), EfiGuid(5, 6, 7, 8), EfiGuid(9, 10, 11, 12)};
  EFI_GUID g = t[2];
  EXPECT_EQ(FindGuidInTable(t, sizeof t, &g), &t[2]);
  // One byte short leaves two whole entries, and the match is the third.
  EXPECT_EQ(FindGuidInTable(t, sizeof t - 1, &g), nullptr);
  EXPECT_EQ(FindGuidInTable(t, 0, &g), nullptr);
}

TEST(PortIoTest, SixtyFourBitAccessIsLowHalfFirst) {
  sim::Reset();
  IoWrite64(0x510, 0x1122334455667788ULL);
  EXPECT_EQ(IoRead64(0x510), 0xFFFFFFFFFFFFFFFFULL);  // nothing answers there: a floating bus
  auto& log = sim::M().ioLog;
  struct Want {
    bool write;
    uint16_t port;
    uint32_t value;
  } want[] = {{true, 0x510, 0x55667788u}, {true, 0x514, 0x11223344u}, {false, 0x510, 0}, {false, 0x514, 0}};
  ASSERT_EQ(log.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(log[i].write, want[i].write) << i;
    EXPECT_EQ(log[i].port, want[i].port) << i;
    EXPECT_EQ(log[i].width, 4) << i;  // bytes
    // For reads the logged value is left unchecked.
    if (want[i].write) {
      EXPECT_EQ(log[i].value, want[i].value) << i;
    }
  }
}

TEST(CpuidTest, SubLeafComesThroughEcxAndEveryOutputIsOptional) {
  sim::Reset();
  std::vector<std::pair<UINT32, UINT32>> asked;
  sim::M().cpuid = [&](uint32_t leaf, uint32_t sub) {
    asked.push_back({leaf, sub});
    return hw::CpuidResult{leaf, sub, sub + 1, 4};
  };
  // c goes in as sub-leaf 7 and comes back as the third output, 7 + 1 = 8.
  UINT32 a = 0, b = 0, c = 7, d = 0;
  CpuidEx(0xB, &a, &b, &c, &d);
  EXPECT_EQ(a, 0xBu);
  EXPECT_EQ(b, 7u);
  EXPECT_EQ(c, 8u);
  EXPECT_EQ(d, 4u);
  CpuidEx(0xB, nullptr, &b, nullptr, nullptr);  // no sub-leaf pointer: sub-leaf 0, nothing read through it
  EXPECT_EQ(b, 0u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].second, 0u);
}

TEST(DivU64x32Test, QuotientAndRemainderAndAZeroDivisor) {
  UINT32 r = 1;
  EXPECT_EQ(DivU64x32(0x123456789ULL, 0x10, &r), 0x12345678ULL);
  EXPECT_EQ(r, 9u);
  // A zero divisor yields quotient 0 and the low 32 bits of the dividend as remainder, here 5.
  EXPECT_EQ(DivU64x32(0x100000005ULL, 0, &r), 0u);
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(DivU64x32(10, 3, nullptr), 3u);
}

}  // namespace
