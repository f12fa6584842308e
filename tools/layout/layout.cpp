// SPDX-License-Identifier: MIT
// Placement of the volume items of a flash layout description and the table made from it.
#include "tools/layout/layout.h"

#include <cstring>
#include <string>

#include "pi/fv.h"
#include "tools/common/text.h"

namespace layout {
namespace {

using tools::Hex;

// Places the sized items of a flash description at fixed addresses, then serializes the volumes
// among them. PlaceVolumes settles size first and address second, checks the range against the
// flash and against the spans accepted so far, and records it as a half-open Span. Reserves pass
// the same checks but yield no entry. TableBytes writes the resulting entries out, while
// VolumeLengthOf can supply a size that the description leaves open.
struct Span {
  uint64_t begin, end;
  const fwtool::FlashItem* item;
};

}  // namespace

fwtool::Result<std::vector<FLASH_AREA_ENTRY>> PlaceVolumes(const fwtool::FlashLayout& flash, const VolumeSize& sizeOf) {
  std::vector<FLASH_AREA_ENTRY> entries;
  std::vector<Span> spans;
  const uint64_t flashEnd = flash.base + flash.size;
  for (const auto& item : flash.items) {
    if (item.kind == "raw") continue;  // not a volume: not in the table, placed by keel-flash alone
    const std::string what = item.kind + " '" + item.name + "'";
    uint64_t size = 0;
    if (item.size) {
      size = *item.size;
    } else if (item.kind == "volume") {
      auto s = sizeOf(item);
      if (!s) return fwtool::Fail(what + ": " + s.error());
      size = *s;
    }
    // Also catches a non-volume item without a size, which still has 0 here. The upper bound makes
    // the later cast to uint32_t lossless.
    if (size == 0 || size > 0xFFFFFFFFull) return fwtool::Fail(what + ": size " + Hex(size) + " does not fit an entry");
    uint64_t base = 0;
    // An end address takes precedence over a base: end 0x100000000 with size 0x10000 gives base
    // 0xFFFF0000. Testing end against size first keeps the subtraction from wrapping.
    if (item.end) {
      if (*item.end < size) return fwtool::Fail(what + ": end " + Hex(*item.end) + " is below its size");
      base = *item.end - size;
    } else if (item.base) {
      base = *item.base;
    } else {
      return fwtool::Fail(what + ": needs base= or end=");
    }
    // The order matters: once base is known not to exceed flashEnd, flashEnd - base cannot wrap,
    // and the size is compared without forming base + size.
    if (base < flash.base || base > flashEnd || size > flashEnd - base)
      return fwtool::Fail(what + ": " + Hex(base) + "-" + Hex(base + size) + " is not inside the flash");
    // Ends are exclusive, so a volume starting at 0x20000 may directly follow one that ends there.
    for (const Span& s : spans)
      if (base < s.end && s.begin < base + size)
        return fwtool::Fail(what + " overlaps " + s.item->kind + " '" + s.item->name + "'");
    spans.push_back({base, base + size, &item});
    if (item.kind != "volume") continue;
    FLASH_AREA_ENTRY e{};
    e.Address = base;
    e.Offset = uint32_t(base - flash.base);
    e.Size = uint32_t(size);
    e.Type = 0;
    e.Attributes = item.attributes;
    entries.push_back(e);
  }
  if (entries.empty()) return fwtool::Fail("the layout has no volume");
  return entries;
}

std::vector<uint8_t> TableBytes(const std::vector<FLASH_AREA_ENTRY>& entries) {
  std::vector<uint8_t> out((entries.size() + 1) * sizeof(FLASH_AREA_ENTRY), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const FLASH_AREA_ENTRY& e = entries[i];
    uint8_t* p = out.data() + i * sizeof(FLASH_AREA_ENTRY);
    // Bytes are shifted out one by one, so the table is little-endian whatever the host's byte
    // order.
    for (int b = 0; b < 8; ++b) p[b] = uint8_t(e.Address >> (8 * b));
    const uint32_t words[4] = {e.Offset, e.Size, e.Type, e.Attributes};
    for (int w = 0; w < 4; ++w)
      for (int b = 0; b < 4; ++b) p[8 + 4 * w + b] = uint8_t(words[w] >> (8 * b));
  }
  return out;
}

fwtool::Result<uint64_t> VolumeLengthOf(const std::vector<uint8_t>& image) {
  if (image.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return fwtool::Fail("too short for a volume header");
  uint32_t signature;
  uint64_t length;
  std::memcpy(&signature, image.data() + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4);
  std::memcpy(&length, image.data() + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  if (signature != EFI_FVH_SIGNATURE) return fwtool::Fail("not a firmware volume (no \"_FVH\")");
  return length;
}

}  // namespace layout
