// SPDX-License-Identifier: MIT
// This platform's CMOS bank and map tables and the platform base record, published through HOBs.
#include "variable/platform_data.h"

namespace {
constexpr CMOS_CHECKSUM_RANGE kNoRanges[] = {{0, 0, 0, 0}};
}  // namespace

// One bank at ports 0x70/0x71 with no checksum ranges.
constexpr CMOS_BANK CmosBankTable[] = {
    {kNoRanges, 0, 0x70, 0x71, {}},
    {nullptr, 0, 0, 0, {}},
};

// Items held in CMOS, all in bank 0 (error-log vendor GUID). Id 2 is the configuration-state byte.
constexpr CMOS_MAP_ENTRY CmosMapTable[] = {
    {2, 0, 0x6F, 0xFF, 0},    {1195, 0, 0x69, 0xFF, 0}, {1197, 0, 0x6B, 0xFF, 0}, {1199, 0, 0x6D, 0xFF, 0},
    {120, 0, 0x78, 0x40, 0},  {9434, 0, 0x64, 0xFF, 0}, {9435, 0, 0x66, 0xFF, 0}, {9436, 0, 0x67, 0xFF, 0},
    {9437, 0, 0x6A, 0xFF, 0}, {9438, 0, 0x6C, 0xFF, 0}, {9439, 0, 0x6E, 0xFF, 0}, {121, 0, 0x79, 0x0F, 0},
    {377, 0, 0x79, 0xF0, 0},  {0, 0, 0, 0, 0},
};

// 16-bit 0, 16-bit 0x002E (the Super I/O configuration port), 32-bit 0, 16-bit 0x1C00, 16-bit 0x1800,
// 32-bit 0xFED1C000; little-endian.
constexpr UINT8 PlatformBaseRecord[16] = {0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x1C, 0x00, 0x18, 0x00, 0xC0, 0xD1, 0xFE};

// The defaults database: made at build time from board/q35/defaults.txt by keel-defaults.
const VOID* PlatformDefaultsDatabase() { return kDefaultsDatabase; }
