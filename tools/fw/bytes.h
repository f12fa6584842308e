// SPDX-License-Identifier: MIT
// Byte buffers, sums and file input/output for the firmware-file tools; little-endian fields come
// from the base library (core/base/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "tools/fw/result.h"

namespace fwtool {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
inline void AppendFill(Bytes& to, size_t count, uint8_t value) { to.insert(to.end(), count, value); }

constexpr uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
constexpr bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// 8-bit sum of a range (FFS header and file checksums).
uint8_t Sum8(const uint8_t* p, size_t n);
// 16-bit sum of n/2 little-endian words (volume header checksum).
uint16_t Sum16(const uint8_t* p, size_t n);
// CRC-32 (IEEE 802.3, reflected), as used by the CRC32 GUID-defined section.
uint32_t Crc32(const uint8_t* p, size_t n);

// The largest input file any tool reads: 256 MiB, the largest volume the tools make. A file's size is
// checked before anything is read; a file that is not a regular one (a pipe, a device) is read up to
// the limit and refused when it holds more.
constexpr uint64_t kMaxInputFileSize = 256ull << 20;

// Whole-file input and output. The path is used only as a path. A directory, a file that cannot be
// opened and a file larger than `limit` are refused with a message that names the path.
Result<Bytes> ReadFile(const std::string& path, uint64_t limit = kMaxInputFileSize);
// The same for a tool's main input, which must not be empty either.
Result<Bytes> ReadInputFile(const std::string& path, uint64_t limit = kMaxInputFileSize);
Status WriteFile(const std::string& path, const Bytes& data);

}  // namespace fwtool
