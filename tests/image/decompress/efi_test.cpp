// SPDX-License-Identifier: MIT
// EFI standard decoder: header checks, hand-made streams for the format's corners, and every limit the
// decoder enforces on untrusted streams (with guard bytes around all three buffers).
#include <gtest/gtest.h>

#include <cstring>

#include "image/decompress/decompress.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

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
// The block header up to its Position set.
Bits TwoSymbolHeader(uint16_t blockSize, int match) {
  Bits b;
  b.Put(16, blockSize);
  b.Put(5, 4).Put(3, 0).Put(3, 0).Put(3, 1).Put(2, 0).Put(3, 1);  // Extra lengths 0,0,1,(no zeros),1
  b.Put(9, uint32_t(match + 1));
  b.Put(1, 0).Put(9, 65 - 20).Put(1, 1);                  // 65 zero lengths, then 'A' of length 1
  b.Put(1, 0).Put(9, uint32_t(match - 66 - 20)).Put(1, 1);  // zeros up to `match`, which has length 1
  return b;
}
Bits TwoSymbolBlock(uint16_t blockSize, int match, int posBits, int pos) {
  Bits b = TwoSymbolHeader(blockSize, match);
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

// A stream is accepted only when it is consistent to its end: its last bit lies in the last of its
// CompSize bytes, its last block's symbol count is used up, its symbols produce exactly OrigSize bytes
// and no block names a single position symbol other than 0 without using it. Anything else fails under
// both widths instead of decoding something.
TEST(EfiDecompress, AcceptsOnlyStreamsConsistentToTheirEnd) {
  std::vector<uint8_t> full = EfiStream(SingleSymbolBlock(5, 'A', 5), 5);
  const uint32_t used = uint32_t(full.size() - 8);  // bytes the block's bits occupy
  Bits matchPast = TwoSymbolBlock(2, 509, 5, 0);     // 'A', then a match of 256 at distance 1
  matchPast.Put(1, 0).Put(1, 1);
  Bits twoMatches = TwoSymbolBlock(3, 256, 5, 1);    // 'A', 'A', a match of 3: five bytes
  Bits unusedPosition;  // five 'A's; the Position set is the single symbol 19 (4 with a 4-bit count)
  unusedPosition.Put(16, 5).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'A').Put(5, 0).Put(5, 19);
  twoMatches.Put(1, 0).Put(1, 0).Put(1, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    uint32_t orig;
    EFI_STATUS status;
    std::string out;
  } cases[] = {
      {"exact", full, 5, EFI_SUCCESS, "AAAAA"},
      {"cut inside the code tables", EfiStream(SingleSymbolBlock(5, 'A', 5), 5, used - 1), 5,
       EFI_INVALID_PARAMETER, ""},
      {"CompSize 0", EfiStream(SingleSymbolBlock(5, 'A', 5), 5, 0), 5, EFI_INVALID_PARAMETER, ""},
      {"CompSize 0, no bits at all", EfiStream(Bits(), 1 << 20, 0), 1 << 20, EFI_INVALID_PARAMETER, ""},
      {"a whole byte left over", EfiStream(SingleSymbolBlock(5, 'A', 5).Put(8, 0), 5), 5,
       EFI_INVALID_PARAMETER, ""},
      {"block count larger than the symbols", EfiStream(SingleSymbolBlock(6, 'A', 5), 5), 5,
       EFI_INVALID_PARAMETER, ""},
      {"match runs past OrigSize", EfiStream(matchPast, 10), 10, EFI_INVALID_PARAMETER, ""},
      {"matches end at OrigSize", EfiStream(twoMatches, 5), 5, EFI_SUCCESS, "AAAAA"},
      {"output shorter than the stream", EfiStream(twoMatches, 4), 4, EFI_INVALID_PARAMETER, ""},
      {"block names a position it never uses", EfiStream(unusedPosition, 5), 5, EFI_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    Buffers b(c.orig);
    EXPECT_EQ(b.Decode(c.src, c.orig), c.status) << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(b.Out(c.out.size()), c.out) << c.name;
    }
    EXPECT_TRUE(b.GuardsIntact()) << c.name;
  }
}

// Found in 3,118 inputs compressed in the UEFI form: this stream of 01 00 01 01 also parses with the
// Tiano width, as 01 01 00 00, but not to its end; the UEFI width decodes it consistently.
TEST(EfiDecompress, UefiFormStreamThatAlsoParsesAsTianoDecodesRight) {
  const std::vector<uint8_t> src = {0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                                    0x00, 0x04, 0x00, 0xC0, 0x40, 0x16};
  Buffers b(4);
  ASSERT_EQ(b.Decode(src, 4), EFI_SUCCESS);
  EXPECT_EQ(b.Out(4), std::string("\x01\x00\x01\x01", 4));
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
    // 'A' and a match of 3 at distance 1. The Position set is {0, 1} of one bit each, sent with a 4-bit
    // count (0010 001 001); read with a 5-bit count (00100: four lengths) it does not decode.
    Bits b = TwoSymbolHeader(2, 256);
    b.Put(4, 2).Put(3, 1).Put(3, 1);
    b.Put(1, 0).Put(1, 1).Put(1, 0);
    cases.push_back({"4-bit count decodes on the second attempt", b, "AAAA"});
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


// Differential round trip: inputs compressed in both forms by the image tools' compressor, each decoded
// by the firmware decoder, which is not told the form. A success with other bytes is the fault guarded
// against here.
struct RoundTrip {
  uint32_t total = 0, wrong = 0, failed = 0;
  void Run(const std::vector<uint8_t>& input, fwcompress::EfiFormat format) {
    std::vector<uint8_t> stream = fwcompress::EfiCompress(input, format);
    std::vector<uint8_t> out(input.size());
    std::vector<uint8_t> scratch(EFI_DECOMPRESS_SCRATCH_SIZE);
    EFI_STATUS status = EfiDecompress(stream.data(), uint32_t(stream.size()), out.data(), uint32_t(out.size()),
                                      scratch.data(), uint32_t(scratch.size()));
    ++total;
    if (status != EFI_SUCCESS) {
      ++failed;
    } else if (out != input) {
      ++wrong;
    }
  }
};

// Inputs with repeats in every block (text, and small alphabets) come back exactly in both forms.
TEST(EfiDecompress, RoundTripInBothFormsNeverSucceedsWithWrongBytes) {
  for (auto format : {fwcompress::EfiFormat::Efi, fwcompress::EfiFormat::Tiano}) {
    RoundTrip t;
    for (uint32_t i = 0; i < 1000; ++i) {
      const size_t size = 300 + (i * 7919u) % 8000;
      if (i % 2 == 0) {
        t.Run(corpus::Text(size, i + 1), format);
      } else {
        std::vector<uint8_t> input = corpus::Random(size, i + 1);
        const uint32_t alphabet = 2u << (i % 5);  // 2 to 32 distinct bytes
        for (uint8_t& x : input) x = uint8_t(x % alphabet);
        t.Run(input, format);
      }
    }
    EXPECT_EQ(t.wrong, 0u) << (format == fwcompress::EfiFormat::Efi ? "UEFI" : "Tiano") << " of " << t.total;
    EXPECT_EQ(t.failed, 0u) << (format == fwcompress::EfiFormat::Efi ? "UEFI" : "Tiano") << " of " << t.total;
  }
}

// EfiDecompressForm names the form that decoded: text has matches in every block, so its position
// sets tell the two widths apart, and each stream reports the width it was written with.
TEST(EfiDecompress, FormIsTheOneTheStreamWasWrittenIn) {
  struct Case {
    fwcompress::EfiFormat format;
    UINT8 bits;
  };
  const Case cases[] = {{fwcompress::EfiFormat::Efi, 4}, {fwcompress::EfiFormat::Tiano, 5}};
  for (const auto& c : cases) {
    for (uint32_t i = 0; i < 200; ++i) {
      std::vector<uint8_t> input = corpus::Text(500 + i * 37, i + 1);
      std::vector<uint8_t> stream = fwcompress::EfiCompress(input, c.format);
      std::vector<uint8_t> out(input.size()), scratch(EFI_DECOMPRESS_SCRATCH_SIZE);
      UINT8 bits = 0xEE;
      ASSERT_EQ(EfiDecompressForm(stream.data(), uint32_t(stream.size()), out.data(), uint32_t(out.size()),
                                  scratch.data(), uint32_t(scratch.size()), &bits),
                EFI_SUCCESS);
      EXPECT_EQ(bits, c.bits) << i;
      EXPECT_EQ(out, input) << i;
    }
  }
  // A failed decode reports no form.
  std::vector<uint8_t> bad(16, 0xFF), out(8), scratch(EFI_DECOMPRESS_SCRATCH_SIZE);
  bad[0] = 8, bad[1] = bad[2] = bad[3] = 0, bad[4] = 8, bad[5] = bad[6] = bad[7] = 0;
  UINT8 bits = 0xEE;
  EXPECT_NE(EfiDecompressForm(bad.data(), 16, out.data(), 8, scratch.data(), uint32_t(scratch.size()), &bits),
            EFI_SUCCESS);
  EXPECT_EQ(bits, 0);
}

// Short and incompressible inputs, every alphabet from one byte value to 256: the Tiano form, tried
// first, always comes back exactly, and no UEFI-form stream is refused. A UEFI-form block without a
// match has the same position header in both widths (0000 0000 reads as 00000 000xx) and, for about a
// tenth of these inputs, also decodes to its end as a Tiano stream; the Tiano reading wins those.
TEST(EfiDecompress, ShortAndIncompressibleInputsRoundTrip) {
  RoundTrip tiano, uefi;
  for (uint32_t i = 0; i < 2500; ++i) {
    const size_t size = 1 + (i * 7919u) % 300;
    std::vector<uint8_t> input = corpus::Random(size, i + 1);
    const uint32_t alphabet = 1u << (i % 9);
    for (uint8_t& x : input) x = uint8_t(x % alphabet);
    tiano.Run(input, fwcompress::EfiFormat::Tiano);
    uefi.Run(input, fwcompress::EfiFormat::Efi);
  }
  EXPECT_EQ(tiano.wrong, 0u);
  EXPECT_EQ(tiano.failed, 0u);
  EXPECT_EQ(uefi.failed, 0u);
}

}  // namespace
