// SPDX-License-Identifier: MIT
// The image tools' compressors against the firmware decoders: every codec round-trips the corpus, both
// EFI forms stay inside their format's limits, and the LZMA header carries the real size.
#include <gtest/gtest.h>

#include "image/decompress/decompress.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

namespace {

enum class Codec { Efi, Tiano, Lzma };

std::vector<uint8_t> Pack(Codec codec, const std::vector<uint8_t>& data) {
  switch (codec) {
    case Codec::Efi:
      return fwcompress::EfiCompress(data, fwcompress::EfiFormat::Efi);
    case Codec::Tiano:
      return fwcompress::EfiCompress(data, fwcompress::EfiFormat::Tiano);
    case Codec::Lzma:
      return fwcompress::LzmaCompress(data).value_or(std::vector<uint8_t>{});
  }
  return {};
}

// GetInfo, then Decompress with exactly what it asked for.
EFI_STATUS Unpack(Codec codec, const std::vector<uint8_t>& packed, std::vector<uint8_t>* out) {
  DECOMPRESS_GET_INFO getInfo;
  DECOMPRESS_DECOMPRESS decompress;
  if (!SelectDecoder(codec == Codec::Lzma ? LZMA_COMPRESSION : 1, &getInfo, &decompress)) return EFI_UNSUPPORTED;
  uint32_t size = 0, scratchSize = 0;
  EFI_STATUS st = getInfo(packed.data(), uint32_t(packed.size()), &size, &scratchSize);
  if (EfiError(st)) return st;
  out->assign(size, 0);
  std::vector<uint8_t> scratch(scratchSize);
  return decompress(packed.data(), uint32_t(packed.size()), out->data(), size, scratch.data(), scratchSize);
}

class CompressRoundTrip : public testing::TestWithParam<Codec> {};

TEST_P(CompressRoundTrip, Corpus) {
  for (const corpus::Sample& s : corpus::All()) {
    std::vector<uint8_t> packed = Pack(GetParam(), s.data);
    ASSERT_FALSE(packed.empty()) << s.name;
    std::vector<uint8_t> out;
    ASSERT_EQ(Unpack(GetParam(), packed, &out), EFI_SUCCESS) << s.name;
    EXPECT_TRUE(out == s.data) << s.name << ": " << out.size() << " bytes back of " << s.data.size();
  }
}

TEST_P(CompressRoundTrip, CompressesRedundantData) {
  std::vector<uint8_t> text = corpus::Text(100000);
  std::vector<uint8_t> zeros(100000, 0);
  EXPECT_LT(Pack(GetParam(), text).size(), text.size() / 2);
  EXPECT_LT(Pack(GetParam(), zeros).size(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressRoundTrip, testing::Values(Codec::Efi, Codec::Tiano, Codec::Lzma),
                         [](const testing::TestParamInfo<Codec>& i) {
                           return std::string(i.param == Codec::Efi ? "Efi" : i.param == Codec::Tiano ? "Tiano" : "Lzma");
                         });

// The original format's positions reach 8 KiB back at most: data repeating every 12 KiB gains nothing
// there, while the Tiano form's 512 KiB window finds the repeats. Both decode.
TEST(EfiCompress, OriginalFormatKeepsWithinItsWindow) {
  std::vector<uint8_t> block = corpus::Random(12 * 1024, 1);
  std::vector<uint8_t> data;
  for (int i = 0; i < 4; ++i) data.insert(data.end(), block.begin(), block.end());
  std::vector<uint8_t> efi = fwcompress::EfiCompress(data, fwcompress::EfiFormat::Efi);
  std::vector<uint8_t> tiano = fwcompress::EfiCompress(data, fwcompress::EfiFormat::Tiano);
  EXPECT_GT(efi.size(), data.size() * 9 / 10);  // no match reaches 12 KiB back
  EXPECT_LT(tiano.size(), data.size() / 3);     // the Tiano window does
  std::vector<uint8_t> out;
  ASSERT_EQ(Unpack(Codec::Efi, efi, &out), EFI_SUCCESS);
  EXPECT_TRUE(out == data);
}

TEST(EfiCompress, HeaderHoldsBothSizes) {
  std::vector<uint8_t> data = corpus::Text(3000);
  std::vector<uint8_t> packed = fwcompress::EfiCompress(data, fwcompress::EfiFormat::Tiano);
  ASSERT_GE(packed.size(), 8u);
  uint32_t comp = packed[0] | packed[1] << 8 | packed[2] << 16 | uint32_t(packed[3]) << 24;
  uint32_t orig = packed[4] | packed[5] << 8 | packed[6] << 16 | uint32_t(packed[7]) << 24;
  EXPECT_EQ(comp, packed.size() - 8);
  EXPECT_EQ(orig, data.size());
}

// Long blocks of skewed frequencies need the 16-bit length limit: a Fibonacci-like distribution makes a
// plain Huffman code deeper than 16.
TEST(EfiCompress, LengthLimitOnSkewedData) {
  std::vector<uint8_t> data;
  uint32_t a = 1, b = 1;
  for (int sym = 0; sym < 24; ++sym) {
    for (uint32_t i = 0; i < a && data.size() < 200000; ++i) data.push_back(uint8_t(sym * 11));
    uint32_t c = a + b;
    a = b;
    b = c;
  }
  // Interleave so that matches do not swallow the runs.
  std::vector<uint8_t> mixed(data.size());
  for (size_t i = 0, j = 0; i < data.size(); ++i, j = (j + 7919) % data.size()) mixed[j] = data[i];
  for (Codec codec : {Codec::Efi, Codec::Tiano}) {
    std::vector<uint8_t> out;
    ASSERT_EQ(Unpack(codec, Pack(codec, mixed), &out), EFI_SUCCESS);
    EXPECT_TRUE(out == mixed);
  }
}

TEST(LzmaCompress, HeaderHoldsPropertiesDictionaryAndRealSize) {
  std::vector<uint8_t> data = corpus::Text(50000);
  fwcompress::LzmaOptions o;
  o.lc = 1;
  o.lp = 2;
  o.pb = 0;
  auto packed = fwcompress::LzmaCompress(data, o);
  ASSERT_TRUE(packed.has_value());
  const std::vector<uint8_t>& p = *packed;
  EXPECT_EQ(p[0], (0 * 5 + 2) * 9 + 1);
  uint32_t dict = p[1] | p[2] << 8 | p[3] << 16 | uint32_t(p[4]) << 24;
  EXPECT_EQ(dict, 50000u);  // the preset's dictionary clamped to the data
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= uint64_t(p[5 + i]) << (8 * i);
  EXPECT_EQ(size, data.size());
  std::vector<uint8_t> out;
  ASSERT_EQ(Unpack(Codec::Lzma, p, &out), EFI_SUCCESS);
  EXPECT_TRUE(out == data);
}

TEST(LzmaCompress, RefusesOptionsTheLibraryRefuses) {
  fwcompress::LzmaOptions o;
  o.lc = 4;
  o.lp = 1;
  EXPECT_FALSE(fwcompress::LzmaCompress(corpus::Text(100), o).has_value());
}

TEST(CompressForSection, EachType) {
  std::vector<uint8_t> data = corpus::Text(10000);
  auto none = fwcompress::CompressForSection(0, data);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(*none == data);
  for (uint8_t type : {uint8_t(1), uint8_t(2)}) {
    auto packed = fwcompress::CompressForSection(type, data);
    ASSERT_TRUE(packed.has_value());
    std::vector<uint8_t> out;
    EXPECT_EQ(Unpack(type == 1 ? Codec::Tiano : Codec::Lzma, *packed, &out), EFI_SUCCESS);
    EXPECT_TRUE(out == data);
  }
  EXPECT_FALSE(fwcompress::CompressForSection(3, data).has_value());
}

}  // namespace
