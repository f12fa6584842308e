// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_lzma_decompress: the image tools' LZMA output (several properties) and streams
// of the xz command with an end marker.
#include <fstream>
#include <string>

#include "tests/image/decompress_corpus.h"
#include "tools/compress/compress.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int n = 0;
  auto save = [&](const std::vector<uint8_t>& v) {
    std::ofstream(std::string(argv[1]) + "/seed_" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
  };
  for (size_t len : {0u, 1u, 300u, 4000u}) {
    std::vector<uint8_t> text = corpus::Text(len);
    for (uint32_t lc : {0u, 3u}) {
      fwcompress::LzmaOptions o;
      o.lc = lc;
      o.lp = lc == 0 ? 2 : 0;
      if (auto v = fwcompress::LzmaCompress(text, o)) save(*v);
    }
    save(corpus::XzLzma(text, "lc=3,lp=0,pb=2,dict=4KiB", true));
  }
  return 0;
}
