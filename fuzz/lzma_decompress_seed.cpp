// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_lzma_decompress: the image tools' LZMA output (several properties) and streams
// of the xz command with an end marker.
#include "fuzz/seed_corpus.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  auto save = [&](const std::vector<uint8_t>& v) { corpus.Add(v); };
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
  return corpus.Status();
}
