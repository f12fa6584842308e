// SPDX-License-Identifier: MIT
// libFuzzer target: the LZMA decoder pair on arbitrary data, GetInfo first, then Decompress with exactly
// the output and scratch it asked for, so that AddressSanitizer catches any byte outside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/decompress/decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> src(data, data + size);
  uint32_t destinationSize = 0, scratchSize = 0;
  if (LzmaGetInfo(src.data(), uint32_t(src.size()), &destinationSize, &scratchSize) != EFI_SUCCESS) return 0;
  if (destinationSize > (64u << 10) || scratchSize > (1u << 20)) return 0;  // large ones only cost time
  std::vector<uint8_t> dst(destinationSize);
  std::vector<uint8_t> scratch(scratchSize);
  (void)LzmaDecompress(src.data(), uint32_t(src.size()), dst.data(), destinationSize, scratch.data(), scratchSize);
  return 0;
}
