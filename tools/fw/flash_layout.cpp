// SPDX-License-Identifier: MIT
// Flash layout descriptions and the composition of flash images.
#include "tools/fw/flash_layout.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "pi/fv.h"
#include "tools/common/text.h"
#include "tools/fw/cli.h"

namespace fwtool {
namespace {

using tools::Hex;

// Turns a line-based text description of a flash device into a list of items, then into the
// finished image and a printable map. ParseFlashLayout checks each line by itself and for repeated
// names, without opening files. ComposeFlash then fetches contents through the caller's loader,
// works out each address, and checks volume headers, bounds and overlaps before it copies anything
// into the erase-filled image. FlashMap prints the placed items that ComposeFlash returns. The
// table of attribute names is shared by the parser and the map.
struct AreaName {
  const char* name;
  uint32_t bit;
};
constexpr AreaName kAreaNames[] = {
    {"pre-memory", AREA_PUBLISH_PRE_MEMORY}, {"post-memory", AREA_PUBLISH_POST_MEMORY},
    {"dxe", AREA_PUBLISH_DXE},               {"copy-to-memory", AREA_COPY_TO_MEMORY},
    {"no-recovery", AREA_NO_RECOVERY},       {"nested", AREA_PUBLISH_NESTED},
};

}  // namespace

// Accepts nothing (0), a single number that fits 32 bits, or names joined by commas. The number is
// tried first, so the name loop sees just the text that did not parse as one.
Result<uint32_t> ParseAreaAttributes(std::string_view text) {
  if (text.empty()) return uint32_t(0);
  if (auto n = ParseNumber(text)) {
    if (*n > 0xFFFFFFFFull) return Fail("attribute value too large");
    return uint32_t(*n);
  }
  uint32_t bits = 0;
  std::string s(text);
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    // A trailing or doubled comma yields an empty word, which matches no name and is refused
    // below.
    std::string w = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    bool found = false;
    for (const auto& a : kAreaNames)
      if (w == a.name) bits |= a.bit, found = true;
    if (!found)
      return Fail("unknown area attribute '" + w + "' (pre-memory, post-memory, dxe, copy-to-memory, no-recovery, nested)");
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return bits;
}

std::string DescribeAreaAttributes(uint32_t attributes) {
  std::string out;
  uint32_t known = 0;
  for (const auto& a : kAreaNames) {
    known |= a.bit;
    if (attributes & a.bit) out += (out.empty() ? "" : ",") + std::string(a.name);
  }
  // Bits without a name are kept visible as one hexadecimal value after the names; a value of 0
  // prints as "-".
  if (attributes & ~known) out += (out.empty() ? "" : ",") + Hex(attributes & ~known);
  return out.empty() ? "-" : out;
}

Result<FlashLayout> ParseFlashLayout(std::string_view text, const std::string& origin) {
  FlashLayout layout;
  bool haveFlash = false;
  std::istringstream in{std::string(text)};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    auto where = [&] { return origin + ":" + std::to_string(lineNo) + ": "; };
    // The cut happens before the line is split into words, so no value can contain '#'. Values
    // cannot contain spaces either, since whitespace separates the fields.
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream words(line);
    std::string kind, field;
    if (!(words >> kind)) continue;
    FlashItem item;
    item.kind = kind;
    item.line = lineNo;
    // Left unset when the line has no erase=, so that an explicit erase=0 stays distinct from the
    // 0xFF default.
    std::optional<uint64_t> erase;
    bool haveAttributes = false;
    while (words >> field) {
      // The split is at the first '=', so a value may itself contain that character; a field with
      // nothing before it is refused.
      auto eq = field.find('=');
      if (eq == std::string::npos || eq == 0) return Fail(where() + "expected KEY=VALUE, found '" + field + "'");
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      auto number = [&](std::optional<uint64_t>& to) -> Status {
        auto n = ParseNumber(value);
        if (!n) return Fail(where() + key + ": " + n.error());
        to = *n;
        return Success();
      };
      if (key == "name") item.name = value;
      else if (key == "file") item.file = value;
      else if (key == "base") FW_TRY(number(item.base));
      else if (key == "end") FW_TRY(number(item.end));
      else if (key == "size") FW_TRY(number(item.size));
      else if (key == "erase" && kind == "flash") FW_TRY(number(erase));
      else if (key == "attributes" && kind == "volume") {
        auto a = ParseAreaAttributes(value);
        if (!a) return Fail(where() + a.error());
        item.attributes = *a;
        haveAttributes = true;
      } else {
        return Fail(where() + "'" + key + "' is not a field of '" + kind + "'");
      }
    }
    (void)haveAttributes;
    if (kind == "flash") {
      if (haveFlash) return Fail(where() + "second 'flash' line");
      if (!item.base || !item.size || *item.size == 0) return Fail(where() + "'flash' needs base= and size=");
      // The end is exclusive: base 0xFF000000 with size 0x1000000 sums to exactly 0x100000000 and
      // is accepted.
      if (*item.base + *item.size > 0x100000000ull) return Fail(where() + "the flash must lie below 4 GiB");
      if (erase && *erase > 0xFF) return Fail(where() + "erase= is one byte");
      layout.base = *item.base;
      layout.size = *item.size;
      layout.erase = erase ? uint8_t(*erase) : 0xFF;
      haveFlash = true;
      // The flash line sets the layout's own fields and never becomes an item. It may stand
      // anywhere in the text, as its absence is checked after the last line.
      continue;
    }
    if (kind != "volume" && kind != "raw" && kind != "reserve")
      return Fail(where() + "unknown item '" + kind + "' (flash, reserve, volume, raw)");
    if (item.name.empty()) return Fail(where() + kind + " needs name=");
    for (const auto& o : layout.items)
      if (o.name == item.name) return Fail(where() + "name '" + item.name + "' is used twice");
    if (item.base && item.end) return Fail(where() + "give base= or end=, not both");
    // Exactly one of base= and end= remains from here on, which ComposeFlash relies on when it
    // reads base without a check. With end=, the address is known only once the file's size is.
    if (!item.base && !item.end) return Fail(where() + kind + " needs base= or end=");
    if (kind == "reserve") {
      // A reserve has no file to take its size from. For the other kinds size= is optional and is
      // compared with the loaded file later.
      if (!item.size) return Fail(where() + "reserve needs size=");
      if (!item.file.empty()) return Fail(where() + "reserve takes no file=");
    } else if (item.file.empty()) {
      return Fail(where() + kind + " needs file=");
    }
    layout.items.push_back(std::move(item));
  }
  if (!haveFlash) return Fail(origin + ": no 'flash base=... size=...' line");
  return layout;
}

Result<ComposedFlash> ComposeFlash(const FlashLayout& layout, const FlashLoader& load) {
  ComposedFlash out;
  out.image.assign(layout.size, layout.erase);
  const uint64_t flashEnd = layout.base + layout.size;
  struct Span {
    uint64_t begin, end;
    const FlashItem* item;
  };
  std::vector<Span> spans;
  // Spans and contents both refer to items by pointer into layout.items. The pointer ties them
  // together again after the spans are sorted, so that vector must not change during the call.
  std::vector<std::pair<const FlashItem*, Bytes>> contents;
  for (const auto& item : layout.items) {
    std::string what = item.kind + " '" + item.name + "'";
    Bytes data;
    uint64_t size;
    if (item.kind == "reserve") {
      size = *item.size;
    } else {
      auto d = load(item);
      if (!d) return Fail(what + ": " + d.error());
      data = std::move(*d);
      size = data.size();
      // A given size= is an assertion about the file; contents are neither padded nor cut to match
      // it.
      if (item.size && *item.size != size)
        return Fail(what + ": size= says " + Hex(*item.size) + ", the file holds " + Hex(size) + " bytes");
      if (size == 0) return Fail(what + ": empty");
    }
    uint64_t base;
    if (item.end) {
      if (*item.end < size) return Fail(what + ": end " + Hex(*item.end) + " is below its size");
      // The end address is exclusive: end 0x100000000 and a file of 0x40000 bytes give base
      // 0xFFFC0000.
      base = *item.end - size;
    } else {
      base = *item.base;
    }
    // The room left is computed as flashEnd - base, which cannot wrap because base > flashEnd was
    // ruled out just before. Keep the comparisons in this order.
    if (base < layout.base || base > flashEnd || size > flashEnd - base)
      return Fail(what + ": " + Hex(base) + "-" + Hex(base + size) + " is not inside the flash " + Hex(layout.base) +
                  "-" + Hex(flashEnd));
    if (item.kind == "volume") {
      // The size test comes first so that the fixed header fields, read at offsets up to 48, lie
      // inside the data.
      if (size < 56 || Get32(data.data() + 40) != EFI_FVH_SIGNATURE) return Fail(what + ": not a firmware volume (no \"_FVH\")");
      uint64_t fvLength = Get64(data.data() + 32);
      if (fvLength != size) return Fail(what + ": its header says " + Hex(fvLength) + " bytes, the file holds " + Hex(size));
      uint16_t hl = Get16(data.data() + 48);
      // The header length is bounded before it is used as the range to sum; a valid header's
      // 16-bit words add up to zero.
      if (hl < 56 || hl > size || Sum16(data.data(), hl) != 0) return Fail(what + ": bad volume header checksum");
      // Bits 16 to 20 of the volume attributes hold the alignment as a power of two: 12 means
      // 4096. The test below applies to the absolute flash address, not to the offset in the
      // image.
      uint32_t log2 = (Get32(data.data() + 44) >> 16) & 0x1F;
      uint64_t align = 1ull << log2;
      if (base % align) return Fail(what + ": at " + Hex(base) + " it is not aligned to " + Hex(align) + " as its header asks");
    }
    spans.push_back({base, base + size, &item});
    contents.emplace_back(&item, std::move(data));
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Comparing neighbours is enough once the spans are sorted by start. Spans that merely touch are
  // allowed, since the end is exclusive.
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].begin < spans[i - 1].end)
      return Fail(spans[i].item->kind + " '" + spans[i].item->name + "' at " + Hex(spans[i].begin) + " overlaps " +
                  spans[i - 1].item->kind + " '" + spans[i - 1].item->name + "' (ends at " + Hex(spans[i - 1].end) + ")");
  // Walking the sorted spans puts the placed list in address order, whatever the order of the
  // description. A reserve has no contents, so its range keeps the erase value but is still
  // listed.
  for (const auto& s : spans) {
    for (const auto& c : contents)
      if (c.first == s.item && !c.second.empty())
        std::copy(c.second.begin(), c.second.end(), out.image.begin() + long(s.begin - layout.base));
    out.placed.push_back({s.item->kind, s.item->name, s.begin, s.end - s.begin, s.item->attributes});
  }
  return out;
}

std::string FlashMap(const ComposedFlash& flash) {
  char line[256];
  std::snprintf(line, sizeof line, "%-12s %-12s %-8s %-16s %s\n", "ADDRESS", "SIZE", "KIND", "NAME", "ATTRIBUTES");
  std::string out = line;
  for (const auto& p : flash.placed) {
    // The temporary strings behind these c_str() calls live until the end of the full expression,
    // so they outlast the snprintf call.
    std::snprintf(line, sizeof line, "%-12s %-12s %-8s %-16s %s\n", Hex(p.address).c_str(), Hex(p.size).c_str(),
                  p.kind.c_str(), p.name.c_str(), p.kind == "volume" ? DescribeAreaAttributes(p.attributes).c_str() : "");
    out += line;
  }
  return out;
}

}  // namespace fwtool
