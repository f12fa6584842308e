// SPDX-License-Identifier: MIT
// LZMA compression through liblzma's raw LZMA1 encoder, behind the legacy 13-byte .lzma header that
// carries the real uncompressed size (so no end marker is written).
#include <lzma.h>

#include "tools/compress/compress.h"

namespace fwcompress {

std::optional<std::vector<uint8_t>> LzmaCompress(std::span<const uint8_t> input, const LzmaOptions& options) {
  if (input.size() >= (uint64_t(1) << 32)) return std::nullopt;
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, options.preset)) return std::nullopt;
  uint32_t dict = options.dictSize;
  if (dict == 0) {
    // The preset's dictionary, but no larger than the data: the decoder never needs more.
    dict = opt.dict_size;
    if (dict > input.size()) dict = uint32_t(input.size());
    if (dict < 4096) dict = 4096;
  }
  opt.dict_size = dict;
  opt.lc = options.lc;
  opt.lp = options.lp;
  opt.pb = options.pb;
  opt.ext_flags = 0;  // size known: no end marker
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return std::nullopt;
  std::vector<uint8_t> out(13 + input.size() + input.size() / 16 + 4096);
  out[0] = uint8_t((opt.pb * 5 + opt.lp) * 9 + opt.lc);
  for (int i = 0; i < 4; ++i) out[1 + i] = uint8_t(dict >> (8 * i));
  uint64_t size = input.size();
  for (int i = 0; i < 8; ++i) out[5 + i] = uint8_t(size >> (8 * i));
  strm.next_in = input.data();
  strm.avail_in = input.size();
  strm.next_out = out.data() + 13;
  strm.avail_out = out.size() - 13;
  lzma_ret ret;
  while ((ret = lzma_code(&strm, LZMA_FINISH)) == LZMA_OK) {
    if (strm.avail_out == 0) {
      size_t used = out.size();
      out.resize(out.size() * 2);
      strm.next_out = out.data() + used;
      strm.avail_out = out.size() - used;
    }
  }
  size_t total = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) return std::nullopt;
  out.resize(total);
  return out;
}

std::optional<std::vector<uint8_t>> CompressForSection(uint8_t compressionType, std::span<const uint8_t> input) {
  switch (compressionType) {
    case 0:
      return std::vector<uint8_t>(input.begin(), input.end());
    case 1: {
      std::vector<uint8_t> out = EfiCompress(input, EfiFormat::Tiano);
      if (out.empty()) return std::nullopt;
      return out;
    }
    case 2:
      return LzmaCompress(input);
    default:
      return std::nullopt;
  }
}

}  // namespace fwcompress
