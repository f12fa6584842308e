// SPDX-License-Identifier: MIT
// Byte buffers, little-endian field access and file input/output for the firmware-file tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fw/result.h"

namespace fwtool {

using Bytes = std::vector<uint8_t>;

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | (uint32_t(Get16(p + 2)) << 16); }
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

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

// Whole-file input and output. The path is used only as a path.
Result<Bytes> ReadFile(const std::string& path);
Status WriteFile(const std::string& path, const Bytes& data);

}  // namespace fwtool
