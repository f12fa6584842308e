// SPDX-License-Identifier: MIT
// Flash images composed from a readable layout description: the flash window, regions kept erased,
// and the volumes and raw blobs placed in it, each with the publication attributes the flash layout
// table will carry.
//
// Description, one item per line, '#' starts a comment, fields are KEY=VALUE without spaces:
//   flash   base=0xFFA00000 size=6M [erase=0xFF]
//   reserve name=stores base=0xFFA00000 size=0x90000      kept erased; nothing may be placed there
//   volume  name=BOOT file=boot.fv end=0x100000000 [size=N] [attributes=pre-memory,...]
//   volume  name=MAIN file=main.fv base=0xFFA90000 attributes=post-memory,copy-to-memory
//   raw     name=BLOB file=blob.bin base=ADDR [size=N]
// A placed item gives base= or end= (one past its last byte). Volume attributes are names
// (pre-memory, post-memory, dxe, copy-to-memory, no-recovery, nested) or a number.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fw/bytes.h"

namespace fwtool {

// Attribute bits of a flash layout table entry.
constexpr uint32_t AREA_PUBLISH_PRE_MEMORY = 0x02;
constexpr uint32_t AREA_PUBLISH_POST_MEMORY = 0x04;
constexpr uint32_t AREA_PUBLISH_DXE = 0x08;
constexpr uint32_t AREA_COPY_TO_MEMORY = 0x20;
constexpr uint32_t AREA_NO_RECOVERY = 0x80;
constexpr uint32_t AREA_PUBLISH_NESTED = 0x100;

struct FlashItem {
  std::string kind;  // "volume", "raw" or "reserve"
  std::string name;
  std::string file;
  std::optional<uint64_t> base, end, size;
  uint32_t attributes = 0;
  int line = 0;
};

struct FlashLayout {
  uint64_t base = 0;
  uint64_t size = 0;
  uint8_t erase = 0xFF;
  std::vector<FlashItem> items;
};

Result<FlashLayout> ParseFlashLayout(std::string_view text, const std::string& origin);
Result<uint32_t> ParseAreaAttributes(std::string_view text);
std::string DescribeAreaAttributes(uint32_t attributes);

struct PlacedItem {
  std::string kind, name;
  uint64_t address;
  uint64_t size;
  uint32_t attributes;
};

struct ComposedFlash {
  Bytes image;
  std::vector<PlacedItem> placed;  // in address order, reserves included
};

// Loads the contents of a volume or raw item (the CLI reads item.file; tests hand in buffers).
using FlashLoader = std::function<Result<Bytes>(const FlashItem&)>;

Result<ComposedFlash> ComposeFlash(const FlashLayout& layout, const FlashLoader& load);
std::string FlashMap(const ComposedFlash& flash);

}  // namespace fwtool
