// SPDX-License-Identifier: MIT
// Compressors of the image tools: EFI standard compression (both variants) and LZMA with the legacy
// 13-byte header, as written into compression sections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fwcompress {

// The two block-header widths of EFI standard compression: the original format writes the position-set
// count in 4 bits (8 KiB window), the Tiano variant in 5 bits (512 KiB window).
enum class EfiFormat { Efi, Tiano };

// CompSize, OrigSize, then the bit stream. Empty when the input is 4 GiB or longer.
std::vector<uint8_t> EfiCompress(std::span<const uint8_t> input, EfiFormat format);

struct LzmaOptions {
  uint32_t preset = 9;    // liblzma preset level 0..9
  uint32_t dictSize = 0;  // 0: the preset's, clamped to the input (never below 4 KiB)
  uint32_t lc = 3;
  uint32_t lp = 0;
  uint32_t pb = 2;
};

// Properties byte, dictionary size, the real uncompressed size (64-bit), then the LZMA data without an
// end marker. Empty on a liblzma failure (invalid options, out of memory) or an input of 4 GiB or more.
std::optional<std::vector<uint8_t>> LzmaCompress(std::span<const uint8_t> input, const LzmaOptions& options = {});

// The data of a compression section of the given type (0 none, 1 EFI standard in its Tiano form,
// 2 LZMA): what follows the section's 9-byte header. Empty for another type or a compressor failure.
std::optional<std::vector<uint8_t>> CompressForSection(uint8_t compressionType, std::span<const uint8_t> input);

}  // namespace fwcompress
