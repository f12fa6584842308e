// SPDX-License-Identifier: MIT
// The flash layout table from the flash layout description that keel-flash composes the image from
// (tools/fw/flash_layout.h), so table and image always agree. One FLASH_AREA_ENTRY per volume item, in
// the description's order, then the zero entry. A volume's size is its size= or, without one, the
// FvLength of its file; it is placed by base= or end= as keel-flash places it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pi/flash_layout.h"
#include "tools/fw/flash_layout.h"
#include "tools/fw/result.h"

namespace layout {

// The size of a volume item that has no size= (keel-layout reads the FvLength of its file).
using VolumeSize = std::function<fwtool::Result<uint64_t>(const fwtool::FlashItem&)>;

// The table's entries without the terminator. Refused: a volume without a size, one that does not fit
// 32 bits or lies outside the flash, a volume overlapping a reserve or another volume.
fwtool::Result<std::vector<FLASH_AREA_ENTRY>> PlaceVolumes(const fwtool::FlashLayout& flash, const VolumeSize& sizeOf);

// The table file: the entries and the zero entry, little-endian.
std::vector<uint8_t> TableBytes(const std::vector<FLASH_AREA_ENTRY>& entries);

// FvLength of a volume image, refused when it is no volume ("_FVH").
fwtool::Result<uint64_t> VolumeLengthOf(const std::vector<uint8_t>& image);

}  // namespace layout
