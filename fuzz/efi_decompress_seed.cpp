// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_efi_decompress: the image tools' EFI and Tiano output for a few small inputs.
#include "fuzz/seed_corpus.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  for (size_t len : {1u, 40u, 700u, 5000u}) {
    for (const auto& input : {corpus::Text(len), corpus::Random(len, uint32_t(len)), std::vector<uint8_t>(len, 0)}) {
      for (auto format : {fwcompress::EfiFormat::Efi, fwcompress::EfiFormat::Tiano}) {
        corpus.Add(fwcompress::EfiCompress(input, format));
      }
    }
  }
  return corpus.Status();
}
