// SPDX-License-Identifier: MIT
// A small DVAR area written byte for byte from the format's tables (header fields complemented, sizes
// from the two-bit codes), and the description keel-dvar builds it from.
#pragma once

#include <cstdint>
#include <vector>

namespace dvarfix {

inline const char* kDescription =
    "area size=0x40\n"
    "guid G 00000001-0000-0000-0000-000000000002\n"
    "record current G id=0x1234 AB\n"
    "record superseded G name=Ab 01 02\n";

// clang-format off
inline const std::vector<uint8_t> kArea = {
    // header: "DVAR", used length 47 complemented (0xFFFFFFD0), state 0x7C
    'D', 'V', 'A', 'R', 0xD0, 0xFF, 0xFF, 0xFF, 0x7C,
    // record at 9: type 0x05, flags 0x06 (keyed, GUID), codes 0x04 (key 2 bytes), attributes 7,
    // GUID number 1, the GUID, key 0x1234, data size 1, data AB
    0xFA, 0xF9, 0xFB, 0xF8, 0xFE,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
    0xCB, 0xED, 0xFE, 0xAB,
    // record at 34: type 0x15, flags 0 (UTF-16 name), codes 0, attributes 7, GUID number 1, name
    // length 4, "Ab", data size 2, data 01 02
    0xEA, 0xFF, 0xFF, 0xF8, 0xFE, 0xFB, 0x41, 0x00, 0x62, 0x00, 0xFD, 0x01, 0x02,
    // erased to 0x40
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
// clang-format on

constexpr size_t kFirstRecord = 9, kSecondRecord = 34, kEnd = 47;

}  // namespace dvarfix
