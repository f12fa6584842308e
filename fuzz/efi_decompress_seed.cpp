// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_efi_decompress: the image tools' EFI and Tiano output for a few small inputs.
#include <fstream>
#include <string>

#include "tests/image/decompress_corpus.h"
#include "tools/compress/compress.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int n = 0;
  for (size_t len : {1u, 40u, 700u, 5000u}) {
    for (const auto& input : {corpus::Text(len), corpus::Random(len, uint32_t(len)), std::vector<uint8_t>(len, 0)}) {
      for (auto format : {fwcompress::EfiFormat::Efi, fwcompress::EfiFormat::Tiano}) {
        std::vector<uint8_t> out = fwcompress::EfiCompress(input, format);
        std::ofstream(std::string(argv[1]) + "/seed_" + std::to_string(n++), std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
      }
    }
  }
  return 0;
}
