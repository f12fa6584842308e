// SPDX-License-Identifier: MIT
// libFuzzer target: the EFI standard decoder on arbitrary streams, with buffers of exactly the sizes it
// was promised so that AddressSanitizer catches any byte outside them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/decompress/decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> src(data, data + size);  // exactly SourceSize bytes
  uint32_t destinationSize = 0, scratchSize = 0;
  if (EfiGetInfo(src.data(), uint32_t(src.size()), &destinationSize, &scratchSize) != EFI_SUCCESS) return 0;
  if (destinationSize > (64u << 10)) return 0;  // large outputs only cost time
  std::vector<uint8_t> dst(destinationSize);
  std::vector<uint8_t> scratch(scratchSize);
  (void)EfiDecompress(src.data(), uint32_t(src.size()), dst.data(), destinationSize, scratch.data(), scratchSize);
  return 0;
}
