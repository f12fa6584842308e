// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_decompress_ppi: compression sections of each type made by the image tools.
#include "fuzz/seed_corpus.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  for (size_t len : {0u, 100u, 4096u}) {
    std::vector<uint8_t> data = corpus::Text(len);
    for (uint8_t type : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
      auto packed = fwcompress::CompressForSection(type, data);
      // A combination that cannot be packed is skipped and the others still go in.
      if (!packed) continue;
      // Nine header bytes precede the payload: 24-bit size, section type, uncompressed length at
      // offset 4, compression type at 8.
      std::vector<uint8_t> s(9, 0);
      uint32_t size = uint32_t(9 + packed->size());
      // The size includes the header, low byte first: a 4096-byte payload gives 4105 (0x1009),
      // stored as 09 10 00.
      s[0] = uint8_t(size), s[1] = uint8_t(size >> 8), s[2] = uint8_t(size >> 16), s[3] = 0x01;
      corpus::PutLe32(s, 4, uint32_t(len));
      s[8] = type;
      s.insert(s.end(), packed->begin(), packed->end());
      corpus.Add(s);
    }
  }
  return corpus.Status();
}
