// SPDX-License-Identifier: MIT
// LZMA decoder pair: header and size rules, the scratch it asks for and keeps to, streams with and without
// an end marker (ours and those of the xz command), and malformed streams.
#include <gtest/gtest.h>

#include "image/decompress/decompress.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

namespace {

constexpr uint8_t kGuard = 0xC3;
constexpr size_t kPad = 64;

std::vector<uint8_t> Header(uint8_t props, uint32_t dict, uint64_t size) {
  std::vector<uint8_t> h(13);
  h[0] = props;
  for (int i = 0; i < 4; ++i) h[1 + i] = uint8_t(dict >> (8 * i));
  for (int i = 0; i < 8; ++i) h[5 + i] = uint8_t(size >> (8 * i));
  return h;
}

std::vector<uint8_t> Ours(const std::vector<uint8_t>& data, fwcompress::LzmaOptions o = {}) {
  auto packed = fwcompress::LzmaCompress(data, o);
  EXPECT_TRUE(packed.has_value());
  return packed.value_or(std::vector<uint8_t>{});
}

// Decodes with exactly the scratch GetInfo asks for (or `scratchSize`), guard bytes around both buffers.
struct Decoded {
  EFI_STATUS status;
  std::vector<uint8_t> out;
  bool guardsIntact;
};
// The scratch starts `scratchOffset` bytes past a 64-byte boundary.
Decoded Decode(const std::vector<uint8_t>& src, uint32_t destinationSize, uint32_t scratchSize = 0,
               size_t scratchOffset = 0) {
  uint32_t want = 0, scratch = 0;
  if (LzmaGetInfo(src.data(), uint32_t(src.size()), &want, &scratch) == EFI_SUCCESS && scratchSize == 0)
    scratchSize = scratch;
  std::vector<uint8_t> d(destinationSize + 2 * kPad, kGuard), s(scratchSize + 3 * kPad, kGuard);
  uint8_t* scratchBase = s.data() + (kPad - reinterpret_cast<uintptr_t>(s.data()) % kPad) + scratchOffset;
  size_t lead = size_t(scratchBase - s.data());
  EFI_STATUS st = LzmaDecompress(src.data(), uint32_t(src.size()), d.data() + kPad, destinationSize, scratchBase,
                                 scratchSize);
  bool intact = true;
  for (size_t i = 0; i < kPad; ++i) {
    intact &= d[i] == kGuard && d[kPad + destinationSize + i] == kGuard;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (i < lead || i >= lead + scratchSize) intact &= s[i] == kGuard;
  }
  return {st, std::vector<uint8_t>(d.begin() + kPad, d.begin() + kPad + destinationSize), intact};
}

TEST(LzmaGetInfo, HeaderRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    EFI_STATUS status;
    uint32_t destination;
    uint32_t scratch;
  } cases[] = {
      {"13 bytes are only a header", Header(0x5D, 1 << 16, 100), EFI_INVALID_PARAMETER, 0xAAAA, 0xBBBB},
      {"14 bytes pass", [] { auto h = Header(0x5D, 1 << 16, 100); h.push_back(0); return h; }(), EFI_SUCCESS, 100,
       LzmaScratchSize(1 << 16, 100)},
      {"a size of 4 GiB + 16 does not fit the output",
       [] { auto h = Header(0x5D, 1 << 16, 0x100000010ull); h.push_back(0); return h; }(), EFI_INVALID_PARAMETER,
       0xAAAA, 0xBBBB},
      {"all ones but the top byte is a size, not unknown",
       [] { auto h = Header(0x5D, 1 << 16, 0x00FFFFFFFFFFFFFFull); h.push_back(0); return h; }(),
       EFI_INVALID_PARAMETER, 0xAAAA, 0xBBBB},
      {"unknown size passes through", [] { auto h = Header(0x5D, 1 << 16, ~0ull); h.push_back(0); return h; }(),
       EFI_SUCCESS, 0xFFFFFFFF, LzmaScratchSize(1 << 16, 0xFFFFFFFF)},
  };
  for (const Case& c : cases) {
    uint32_t dst = 0xAAAA, scratch = 0xBBBB;
    EXPECT_EQ(LzmaGetInfo(c.src.data(), uint32_t(c.src.size()), &dst, &scratch), c.status) << c.name;
    EXPECT_EQ(dst, c.destination) << c.name;
    EXPECT_EQ(scratch, c.scratch) << c.name;
  }
}

// The scratch asked for is the fixed part plus the dictionary clamped to the output (at least 4 KiB),
// not a fixed 64 KiB that cannot hold liblzma's memory and a real dictionary.
TEST(LzmaScratchSize, ClampsDictionaryToOutput) {
  uint32_t fixed = LzmaScratchSize(0, 0) - 4096;
  EXPECT_GT(fixed, 32000u);
  EXPECT_LT(fixed, 36000u);
  EXPECT_EQ(LzmaScratchSize(8 << 20, 100 * 1024), fixed + 100 * 1024);
  EXPECT_EQ(LzmaScratchSize(64 * 1024, 1 << 20), fixed + 64 * 1024);
  EXPECT_EQ(LzmaScratchSize(100, 1 << 20), fixed + 4096);
  EXPECT_EQ(LzmaScratchSize(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFu);
}

TEST(LzmaDecompress, RoundTripNeedsNoMoreThanGetInfoSays) {
  // 1 MiB with a 1 MiB dictionary: far more than 64 KiB of scratch, and exactly what GetInfo reports.
  std::vector<uint8_t> data = corpus::Text(1 << 20);
  fwcompress::LzmaOptions o;
  o.dictSize = 1 << 20;
  std::vector<uint8_t> src = Ours(data, o);
  Decoded r = Decode(src, uint32_t(data.size()));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_TRUE(r.out == data);
  EXPECT_TRUE(r.guardsIntact);
  uint32_t want = 0, scratch = 0;
  ASSERT_EQ(LzmaGetInfo(src.data(), uint32_t(src.size()), &want, &scratch), EFI_SUCCESS);
  EXPECT_EQ(Decode(src, want, scratch - 1).status, EFI_INVALID_PARAMETER);
}

// The library's blocks are placed at 16-byte boundaries inside the scratch; free memory handed out as
// scratch is only 8-byte aligned, so every start offset must still fit the size GetInfo reports.
TEST(LzmaDecompress, ReportedScratchFitsAtAnyAlignment) {
  struct Case {
    size_t length;
    uint32_t dictSize;
  } cases[] = {{100, 1 << 16}, {5000, 1 << 20}, {70000, 4096}, {70000, 1 << 23}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data = corpus::Text(c.length, uint32_t(c.length));
    fwcompress::LzmaOptions o;
    o.dictSize = c.dictSize;
    std::vector<uint8_t> src = Ours(data, o);
    for (size_t offset = 0; offset < 16; ++offset) {
      Decoded r = Decode(src, uint32_t(data.size()), 0, offset);
      EXPECT_EQ(r.status, EFI_SUCCESS) << c.length << "/" << c.dictSize << " at +" << offset;
      EXPECT_TRUE(r.out == data) << c.length << "/" << c.dictSize << " at +" << offset;
      EXPECT_TRUE(r.guardsIntact) << c.length << "/" << c.dictSize << " at +" << offset;
    }
  }
}

TEST(LzmaDecompress, ArgumentChecksWriteNothing) {
  std::vector<uint8_t> data = corpus::Text(5000);
  std::vector<uint8_t> src = Ours(data);
  uint32_t want = 0, scratch = 0;
  ASSERT_EQ(LzmaGetInfo(src.data(), uint32_t(src.size()), &want, &scratch), EFI_SUCCESS);
  struct Case {
    const char* name;
    uint32_t sourceSize, destinationSize, scratchSize;
  } cases[] = {
      {"source of 13 bytes", 13, want, scratch},
      {"header size above the destination", uint32_t(src.size()), want - 1, scratch},
      {"scratch below what GetInfo reported", uint32_t(src.size()), want, scratch - 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d(want, kGuard), s(scratch, kGuard);
    EXPECT_EQ(LzmaDecompress(src.data(), c.sourceSize, d.data(), c.destinationSize, s.data(), c.scratchSize),
              EFI_INVALID_PARAMETER)
        << c.name;
    EXPECT_EQ(d, std::vector<uint8_t>(want, kGuard)) << c.name;
  }
}

TEST(LzmaDecompress, MalformedStreamsFail) {
  std::vector<uint8_t> data = corpus::Text(20000);
  std::vector<uint8_t> good = Ours(data);
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
  };
  std::vector<Case> cases;
  cases.push_back({"14 bytes", [] { auto h = Header(0x5D, 4096, 100); h.push_back(0); return h; }()});
  cases.push_back({"properties byte 225", [&] { auto s = good; s[0] = 225; return s; }()});
  cases.push_back({"properties byte 255", [&] { auto s = good; s[0] = 255; return s; }()});
  cases.push_back({"lc 4, lp 2", [&] { auto s = good; s[0] = uint8_t((2 * 5 + 2) * 9 + 4); return s; }()});
  cases.push_back({"lc 4, lp 1", [&] { auto s = good; s[0] = uint8_t((2 * 5 + 1) * 9 + 4); return s; }()});
  cases.push_back({"truncated by half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)});
  cases.push_back({"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  cases.push_back({"corrupted middle", [&] {
                     auto s = good;
                     for (size_t i = s.size() / 3; i < s.size() / 3 + 16; ++i) s[i] ^= 0x5A;
                     return s;
                   }()});
  cases.push_back({"first range-coder byte not zero", [&] { auto s = good; s[13] = 1; return s; }()});
  for (const Case& c : cases) {
    Decoded r = Decode(c.src, uint32_t(data.size()));
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(r.guardsIntact) << c.name;
  }
}

// Streams of the xz command (end marker, the header's size patched to the real one) across the
// properties and dictionary sizes, and ours (no end marker).
TEST(LzmaDecompress, DecodesXzStreamsOfManyProperties) {
  std::vector<uint8_t> data = corpus::Text(150000);
  std::vector<uint8_t> elf = corpus::OwnImage(100000);
  data.insert(data.end(), elf.begin(), elf.end());
  const char* options[] = {"lc=3,lp=0,pb=2,dict=4KiB", "lc=0,lp=0,pb=0,dict=64KiB", "lc=4,lp=0,pb=2,dict=1MiB",
                           "lc=0,lp=4,pb=4,dict=32KiB", "lc=1,lp=3,pb=1,dict=8MiB", "lc=2,lp=2,pb=3,dict=12KiB"};
  for (const char* opt : options) {
    std::vector<uint8_t> src = corpus::XzLzma(data, opt, true);
    ASSERT_GT(src.size(), 13u) << opt;
    Decoded r = Decode(src, uint32_t(data.size()));
    EXPECT_EQ(r.status, EFI_SUCCESS) << opt;
    EXPECT_TRUE(r.out == data) << opt;
    EXPECT_TRUE(r.guardsIntact) << opt;
  }
}

TEST(LzmaDecompress, PropertiesByte5DWithDictionaryZero) {
  std::vector<uint8_t> data = corpus::Text(3000);
  std::vector<uint8_t> src = Ours(data);
  ASSERT_EQ(src[0], 0x5D);
  for (int i = 1; i < 5; ++i) src[i] = 0;
  Decoded r = Decode(src, uint32_t(data.size()));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_TRUE(r.out == data);
}

// With a destination larger than the header's size, an end marker ends the stream early (the rest of the
// destination untouched); a stream without one runs out of input and fails. A stream that ends before
// the size its header gives fails too: the caller takes the header's size as the output's length, and
// the bytes the stream never wrote would be read as output.
TEST(LzmaDecompress, HeaderSizeAgainstStreamAndDestination) {
  std::vector<uint8_t> data = corpus::Text(10000);
  std::vector<uint8_t> marked = corpus::XzLzma(data, "lc=3,lp=0,pb=2,dict=64KiB", true);
  ASSERT_GT(marked.size(), 13u);
  auto withHeaderSize = [](std::vector<uint8_t> s, uint64_t size) {
    for (int i = 0; i < 8; ++i) s[5 + i] = uint8_t(size >> (8 * i));
    return s;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    uint32_t destinationSize;
    EFI_STATUS status;
  } cases[] = {
      {"end marker at the header's size, larger destination", marked, uint32_t(data.size() + 100), EFI_SUCCESS},
      {"no end marker, larger destination", Ours(data), uint32_t(data.size() + 100), EFI_INVALID_PARAMETER},
      {"end marker before the header's size", withHeaderSize(marked, data.size() + 100),
       uint32_t(data.size() + 100), EFI_INVALID_PARAMETER},
      {"end marker before the header's size, larger destination", withHeaderSize(marked, data.size() + 100),
       uint32_t(data.size() + 200), EFI_INVALID_PARAMETER},
      {"end marker one byte before the header's size", withHeaderSize(marked, data.size() + 1),
       uint32_t(data.size() + 1), EFI_INVALID_PARAMETER},
      {"end marker after the header's size, larger destination", withHeaderSize(marked, data.size() - 100),
       uint32_t(data.size() + 100), EFI_SUCCESS},
      {"header size of 4 GiB + N, end marker", withHeaderSize(marked, data.size() + (1ull << 32)),
       uint32_t(data.size()), EFI_INVALID_PARAMETER},
      {"header size of 4 GiB + N, no end marker", withHeaderSize(Ours(data), data.size() + (7ull << 32)),
       uint32_t(data.size()), EFI_INVALID_PARAMETER},
      // "Size unknown": the output is the destination, and the stream must end there with its marker.
      {"unknown size, end marker at the destination's end", withHeaderSize(marked, ~0ull), uint32_t(data.size()),
       EFI_SUCCESS},
      {"unknown size, end marker before the destination's end", withHeaderSize(marked, ~0ull),
       uint32_t(data.size() + 1), EFI_INVALID_PARAMETER},
      {"unknown size, destination shorter than the stream", withHeaderSize(marked, ~0ull),
       uint32_t(data.size() - 1), EFI_INVALID_PARAMETER},
      {"unknown size, no end marker", withHeaderSize(Ours(data), ~0ull), uint32_t(data.size()),
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Decoded r = Decode(c.src, c.destinationSize);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.guardsIntact) << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), r.out.begin())) << c.name;
      EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + data.size(), r.out.end()),
                std::vector<uint8_t>(c.destinationSize - data.size(), kGuard))
          << c.name;
    }
  }
}

TEST(LzmaDecompress, TrailingBytesAreIgnored) {
  std::vector<uint8_t> data = corpus::Text(7000);
  for (auto src : {Ours(data), corpus::XzLzma(data, "lc=3,lp=0,pb=2,dict=64KiB", true)}) {
    src.insert(src.end(), {0xFF, 0x00, 0x12, 0x34});
    Decoded r = Decode(src, uint32_t(data.size()));
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(r.out == data);
  }
}

TEST(LzmaDecompress, EmptyOutput) {
  for (auto src : {Ours({}), corpus::XzLzma({}, "lc=3,lp=0,pb=2,dict=4KiB", true)}) {
    Decoded r = Decode(src, 0);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(r.guardsIntact);
  }
}

}  // namespace
