// SPDX-License-Identifier: MIT
// EFI standard decoder: header checks, hand-made streams for the format's corners, and every limit the
// decoder enforces on untrusted streams (with guard bytes around all three buffers).
#include <gtest/gtest.h>

#include <cstring>

#include "image/decompress/decompress.h"
#include "tests/image/decompress/corpus.h"

namespace {

using corpus::Bits;
using corpus::EfiStream;

constexpr uint8_t kGuard = 0xE7;
constexpr size_t kPad = 64;

// Destination and scratch with guard bytes on both sides, so a stray write shows.
struct Buffers {
  explicit Buffers(size_t dst, size_t scratch = EFI_DECOMPRESS_SCRATCH_SIZE, size_t scratchOffset = 0)
      : dstSize(dst), scratchSize(scratch), offset(scratchOffset), d(dst + 2 * kPad, kGuard),
        s(scratch + 2 * kPad + 4, kGuard) {}
  uint8_t* Dst() { return d.data() + kPad; }
  uint8_t* Scratch() { return s.data() + kPad + offset; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kPad; ++i)
      if (d[i] != kGuard || d[kPad + dstSize + i] != kGuard) return false;
    for (size_t i = 0; i < kPad + offset; ++i)
      if (s[i] != kGuard) return false;
    for (size_t i = kPad + offset + scratchSize; i < s.size(); ++i)
      if (s[i] != kGuard) return false;
    return true;
  }
  EFI_STATUS Decode(const std::vector<uint8_t>& src, uint32_t destinationSize) {
    return EfiDecompress(src.data(), uint32_t(src.size()), Dst(), destinationSize, Scratch(), uint32_t(scratchSize));
  }
  std::string Out(size_t n) const { return std::string(d.begin() + kPad, d.begin() + kPad + n); }
  size_t dstSize, scratchSize, offset;
  std::vector<uint8_t> d, s;
};

// A block whose Extra set is {2, 3} (one bit each), whose Char&Len set is {'A' = 0, `match` = 1} and whose
// Position set is the single symbol `pos`, written with a count field of `posBits`.
Bits TwoSymbolBlock(uint16_t blockSize, int match, int posBits, int pos) {
  Bits b;
  b.Put(16, blockSize);
  b.Put(5, 4).Put(3, 0).Put(3, 0).Put(3, 1).Put(2, 0).Put(3, 1);  // Extra lengths 0,0,1,(no zeros),1
  b.Put(9, uint32_t(match + 1));
  b.Put(1, 0).Put(9, 65 - 20).Put(1, 1);                  // 65 zero lengths, then 'A' of length 1
  b.Put(1, 0).Put(9, uint32_t(match - 66 - 20)).Put(1, 1);  // zeros up to `match`, which has length 1
  b.Put(posBits, 0).Put(posBits, uint32_t(pos));
  return b;
}

// A block of one Char&Len symbol: no bits per symbol.
Bits SingleSymbolBlock(uint16_t blockSize, uint32_t symbol, int posBits) {
  Bits b;
  b.Put(16, blockSize).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, symbol).Put(posBits, 0).Put(posBits, 0);
  return b;
}

TEST(EfiGetInfo, ReportsOrigSizeAndScratch) {
  std::vector<uint8_t> src = EfiStream(SingleSymbolBlock(1, 'A', 5), 1234);
  uint32_t dst = 0, scratch = 0;
  EXPECT_EQ(EfiGetInfo(src.data(), 8, &dst, &scratch), EFI_SUCCESS);
  EXPECT_EQ(dst, 1234u);
  EXPECT_EQ(scratch, 13368u);
}

TEST(EfiGetInfo, ShortSourceFailsButReportsScratch) {
  uint8_t src[7] = {};
  uint32_t dst = 77, scratch = 0;
  EXPECT_EQ(EfiGetInfo(src, 7, &dst, &scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(scratch, 13368u);
  EXPECT_EQ(dst, 77u);
}

// Argument checks: each fails before anything is written.
TEST(EfiDecompress, RejectsBadArgumentsWithoutWriting) {
  std::vector<uint8_t> good = EfiStream(SingleSymbolBlock(10, 'A', 5), 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    uint32_t sourceSize, destinationSize, scratchSize;
  } cases[] = {
      {"scratch one byte short", good, uint32_t(good.size()), 10, 13367},
      {"source shorter than header", good, 7, 10, 13368},
      {"source shorter than CompSize", good, uint32_t(good.size() - 1), 10, 13368},
      {"destination larger than OrigSize", good, uint32_t(good.size()), 11, 13368},
      {"destination smaller than OrigSize", good, uint32_t(good.size()), 9, 13368},
      {"CompSize + 8 wraps", EfiStream(SingleSymbolBlock(10, 'A', 5), 10, 0xFFFFFFF9), uint32_t(good.size()), 10,
       13368},
  };
  for (const Case& c : cases) {
    Buffers b(16, 13368);
    EFI_STATUS st = EfiDecompress(c.src.data(), c.sourceSize, b.Dst(), c.destinationSize, b.Scratch(), c.scratchSize);
    EXPECT_EQ(st, EFI_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(b.Out(16), std::string(16, char(kGuard))) << c.name;
    EXPECT_TRUE(b.GuardsIntact()) << c.name;
  }
}

TEST(EfiDecompress, ZeroOrigSizeSucceedsWithoutTouchingAnything) {
  std::vector<uint8_t> src = EfiStream(Bits(), 0, 0x7FFFFFFF);  // CompSize far beyond the source
  Buffers b(8);
  EXPECT_EQ(b.Decode(src, 12345), EFI_SUCCESS);
  EXPECT_EQ(b.Out(8), std::string(8, char(kGuard)));
  EXPECT_TRUE(b.GuardsIntact());
}

TEST(EfiDecompress, SingleSymbolSetsConsumeNoBits) {
  // Exactly the header bits: each of the 300 symbols costs nothing, in two blocks.
  Bits both;
  both.Put(16, 200).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'A').Put(5, 0).Put(5, 0);
  both.Put(16, 100).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'B').Put(5, 0).Put(5, 0);
  Buffers b(300);
  ASSERT_EQ(b.Decode(EfiStream(both, 300), 300), EFI_SUCCESS);
  EXPECT_EQ(b.Out(300), std::string(200, 'A') + std::string(100, 'B'));
  EXPECT_TRUE(b.GuardsIntact());
}

TEST(EfiDecompress, BitsPastCompSizeReadAsZero) {
  // The last header byte holds only zero bits of the Position set, so dropping it changes nothing;
  // with CompSize 0 every field reads zero: symbol 0 in every set, so the output is zero bytes.
  std::vector<uint8_t> full = EfiStream(SingleSymbolBlock(5, 'A', 5), 5);
  std::vector<uint8_t> cut = EfiStream(SingleSymbolBlock(5, 'A', 5), 5, int64_t(full.size() - 8 - 1));
  Buffers b(5);
  ASSERT_EQ(b.Decode(cut, 5), EFI_SUCCESS);
  EXPECT_EQ(b.Out(5), "AAAAA");
  std::vector<uint8_t> none = EfiStream(SingleSymbolBlock(5, 'A', 5), 5, 0);
  ASSERT_EQ(b.Decode(none, 5), EFI_SUCCESS);
  EXPECT_EQ(b.Out(5), std::string(5, '\0'));
  EXPECT_TRUE(b.GuardsIntact());
}

TEST(EfiDecompress, MatchIsCutAtOrigSize) {
  // 'A', then a match of 256 bytes at distance 1 into an output of 10 bytes.
  Bits bits = TwoSymbolBlock(2, 509, 5, 0);
  bits.Put(1, 0).Put(1, 1);
  Buffers b(10);
  ASSERT_EQ(b.Decode(EfiStream(bits, 10), 10), EFI_SUCCESS);
  EXPECT_EQ(b.Out(10), std::string(10, 'A'));
  EXPECT_TRUE(b.GuardsIntact());
}

TEST(EfiDecompress, OverlappingMatchRepeatsRecentBytes) {
  // 'A','A', then a match of 3 at distance 2 (position symbol 1): copies A A A.
  Bits bits = TwoSymbolBlock(3, 256, 5, 1);
  bits.Put(1, 0).Put(1, 0).Put(1, 1);
  Buffers b(5);
  ASSERT_EQ(b.Decode(EfiStream(bits, 5), 5), EFI_SUCCESS);
  EXPECT_EQ(b.Out(5), "AAAAA");
}

// The 5-bit position count is tried first and a 4-bit one only after a bad table; the first attempt that
// decodes without one is returned, even when the other width would decode the stream as well.
TEST(EfiDecompress, PositionCountWidthOrder) {
  struct Case {
    const char* name;
    Bits bits;
    std::string out;
  };
  std::vector<Case> cases;
  {
    // Read with a 5-bit count, the Position set of this block is a single length-7 code: not a code.
    Bits b;
    b.Put(16, 4).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'Z').Put(4, 0).Put(4, 15);
    cases.push_back({"4-bit count decodes on the second attempt", b, "ZZZZ"});
  }
  {
    // Both widths decode this: with 4 bits the Position fields leave two zero bits, which shift the second
    // block's fields to 2 symbols of 'B' >> 2, and zero bytes after them.
    Bits b = SingleSymbolBlock(1, 'A', 5);
    b.Put(16, 8).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'B').Put(5, 0).Put(5, 0);
    cases.push_back({"5-bit count wins when both decode", b, "ABBBBBBBB"});
  }
  for (const Case& c : cases) {
    Buffers b(c.out.size());
    ASSERT_EQ(b.Decode(EfiStream(c.bits, uint32_t(c.out.size())), uint32_t(c.out.size())), EFI_SUCCESS) << c.name;
    EXPECT_EQ(b.Out(c.out.size()), c.out) << c.name;
    EXPECT_TRUE(b.GuardsIntact()) << c.name;
  }
}

TEST(EfiDecompress, UnalignedScratchStaysInsideItsBytes) {
  for (size_t offset : {1u, 2u, 3u}) {
    Bits bits = TwoSymbolBlock(3, 256, 5, 1);
    bits.Put(1, 0).Put(1, 0).Put(1, 1);
    Buffers b(5, EFI_DECOMPRESS_SCRATCH_SIZE, offset);
    ASSERT_EQ(b.Decode(EfiStream(bits, 5), 5), EFI_SUCCESS) << offset;
    EXPECT_EQ(b.Out(5), "AAAAA");
    EXPECT_TRUE(b.GuardsIntact()) << offset;
  }
}

// Streams that break one of the decoder's limits. Each must fail with EFI_INVALID_PARAMETER under both
// position-count widths, touching nothing outside the three buffers.
TEST(EfiDecompress, RejectsStreamsBreakingALimit) {
  struct Case {
    const char* name;
    Bits bits;
    uint32_t origSize;
  };
  std::vector<Case> cases;
  {
    Bits b;  // an Extra code length of 17: 111, ten 1 bits, 0
    b.Put(16, 1).Put(5, 4).Put(3, 0).Put(3, 0).Put(14, 0x3FFE).Put(2, 0).Put(3, 1);
    cases.push_back({"code length above 16", b, 4});
  }
  {
    Bits b;  // four Extra codes of length 1: twice the code space, 0 modulo 2^16
    b.Put(16, 1).Put(5, 4).Put(3, 1).Put(3, 1).Put(3, 1).Put(2, 0).Put(3, 1);
    cases.push_back({"over-full code", b, 4});
  }
  {
    Bits b;  // one Extra code of length 1: half the code space
    b.Put(16, 1).Put(5, 1).Put(3, 1);
    cases.push_back({"incomplete code", b, 4});
  }
  {
    Bits b;  // 20 Extra lengths for a set of 19
    b.Put(16, 1).Put(5, 20);
    for (int i = 0; i < 20; ++i) b.Put(3, 5).Put(i == 2 ? 2 : 0, 0);
    cases.push_back({"Extra count above its set", b, 4});
  }
  {
    Bits b;  // single-symbol Extra set naming symbol 19
    b.Put(16, 1).Put(5, 0).Put(5, 19).Put(9, 0).Put(9, 'A');
    cases.push_back({"Extra symbol outside its set", b, 4});
  }
  {
    Bits b;  // 511 Char&Len lengths for a set of 510
    b.Put(16, 1).Put(5, 4).Put(3, 0).Put(3, 0).Put(3, 1).Put(2, 0).Put(3, 1).Put(9, 511);
    cases.push_back({"Char&Len count above its set", b, 4});
  }
  {
    Bits b;  // single-symbol Char&Len set naming symbol 510
    b.Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 510);
    cases.push_back({"Char&Len symbol outside its set", b, 4});
  }
  {
    Bits b;  // a run of 531 zero lengths at the start of a set of 510
    b.Put(16, 1).Put(5, 4).Put(3, 0).Put(3, 0).Put(3, 1).Put(2, 0).Put(3, 1).Put(9, 510);
    b.Put(1, 0).Put(9, 511);
    cases.push_back({"zero run past the Char&Len array", b, 4});
  }
  // In the next two, the 5-bit Position fields leave two bits behind when read with a 4-bit count, and
  // those begin a match before any output: the retry fails as well.
  {
    Bits b = TwoSymbolBlock(2, 256, 5, 31);  // the single Position symbol 31 of a set of 31
    b.Put(1, 0);
    cases.push_back({"Position symbol outside its set", b, 4});
  }
  {
    Bits b = TwoSymbolBlock(1, 256, 5, 3);  // a match as the very first symbol
    b.Put(1, 1).Put(2, 0);
    cases.push_back({"match before any output", b, 8});
  }
  {
    Bits b = TwoSymbolBlock(3, 256, 5, 5);  // 'A', 'A', then a match at distance 17
    b.Put(1, 0).Put(1, 0).Put(1, 1).Put(4, 0);
    cases.push_back({"match reaching before the start", b, 8});
  }
  for (const Case& c : cases) {
    Buffers b(c.origSize);
    std::vector<uint8_t> src = EfiStream(c.bits, c.origSize);
    EXPECT_EQ(b.Decode(src, c.origSize), EFI_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(b.GuardsIntact()) << c.name;
  }
}

// A large output from a few bytes (every field zero) ends after OrigSize bytes.
TEST(EfiDecompress, ZeroStreamEndsAtOrigSize) {
  std::vector<uint8_t> src = EfiStream(Bits(), 1 << 20, 0);
  Buffers b(1 << 20);
  EXPECT_EQ(b.Decode(src, 1 << 20), EFI_SUCCESS);
  EXPECT_TRUE(b.GuardsIntact());
}

}  // namespace
