// SPDX-License-Identifier: MIT
// The defaults database tool's library: description parser, rule checks, layout and the reader of
// binary tables.
#include "tools/defaults/defaults_db.h"

#include "core/base/bytes.h"
#include "tools/common/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace defaults {

namespace {

using fwtool::Fail;
using fwtool::Result;

std::string At(const std::string& origin, int line) { return origin + ":" + std::to_string(line) + ": "; }

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

std::optional<uint64_t> Number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * uint64_t(base) + uint64_t(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<EFI_GUID> ParseGuid(const std::string& s) {
  // 8-4-4-4-12 hex digits.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : s)
    if (c != '-') {
      if (HexDigit(c) < 0) return std::nullopt;
      hex += c;
    }
  auto byte = [&](size_t i) { return uint8_t(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1])); };
  EFI_GUID g{};
  g.Data1 = uint32_t(byte(0)) << 24 | uint32_t(byte(1)) << 16 | uint32_t(byte(2)) << 8 | byte(3);
  g.Data2 = uint16_t(byte(4) << 8 | byte(5));
  g.Data3 = uint16_t(byte(6) << 8 | byte(7));
  for (int i = 0; i < 8; ++i) g.Data4[i] = byte(size_t(8 + i));
  return g;
}

// Hex bytes: "02", "2C 01", "00*32".
Result<std::vector<uint8_t>> Bytes(const std::vector<std::string>& words, size_t from) {
  std::vector<uint8_t> out;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string value = w, count = "1";
    size_t star = w.find('*');
    if (star != std::string::npos) {
      value = w.substr(0, star);
      count = w.substr(star + 1);
    }
    auto n = Number(count);
    if (value.size() != 2 || HexDigit(value[0]) < 0 || HexDigit(value[1]) < 0 || !n || *n == 0 || *n > 0xFFFF)
      return Fail("'" + w + "' is not a hex byte (HH, or HH*N)");
    out.insert(out.end(), size_t(*n), uint8_t(HexDigit(value[0]) * 16 + HexDigit(value[1])));
    if (out.size() > 0xFFFF) return Fail("more than 65535 bytes");
  }
  return out;
}

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool PlainName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void PutGuid(std::vector<uint8_t>& b, const EFI_GUID& g) {
  const uint8_t* raw = BytesOf(&g);
  b.insert(b.end(), raw, raw + 16);
}

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return ::Get16(b.data() + at); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) { return ::Get32(b.data() + at); }

}  // namespace

std::string GuidText(const EFI_GUID& g) { return tools::GuidString(g); }

int CompareGuidBytes(const EFI_GUID& a, const EFI_GUID& b) {
  int8_t x[16], y[16];
  std::memcpy(x, &a, 16);
  std::memcpy(y, &b, 16);
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

int CompareNames(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

Result<Description> Parse(const std::string& text, const std::string& origin) {
  Description d;
  d.origin = origin;
  std::map<std::string, uint16_t> guidIndex;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  auto guidOf = [&](const std::string& name) -> std::optional<uint16_t> {
    auto it = guidIndex.find(name);
    if (it == guidIndex.end()) return std::nullopt;
    return it->second;
  };
  while (std::getline(in, raw)) {
    ++line;
    size_t hash = raw.find('#');
    auto w = Words(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (w.empty()) continue;
    const std::string where = At(origin, line);
    const std::string& key = w[0];
    if (key == "guid") {
      if (w.size() != 3) return Fail(where + "guid NAME GUID");
      auto g = ParseGuid(w[2]);
      if (!g) return Fail(where + "'" + w[2] + "' is not a GUID (8-4-4-4-12 hex digits)");
      if (guidIndex.count(w[1])) return Fail(where + "GUID name '" + w[1] + "' given twice");
      for (const auto& e : d.guids)
        if (std::memcmp(&e.value, &*g, 16) == 0) return Fail(where + "GUID " + w[2] + " given twice (as " + e.name + ")");
      if (d.guids.size() >= 0xFFFF) return Fail(where + "more than 65535 GUIDs");
      guidIndex[w[1]] = uint16_t(d.guids.size());
      d.guids.push_back({w[1], *g, line});
    } else if (key == "name") {
      if (w.size() != 2 || !PlainName(w[1])) return Fail(where + "name NAME (printable ASCII, no blanks)");
      if (std::find(d.names.begin(), d.names.end(), w[1]) != d.names.end())
        return Fail(where + "name '" + w[1] + "' given twice");
      d.names.push_back(w[1]);
      d.nameLines.push_back(line);
    } else if (key == "variable") {
      if (w.size() != 4) return Fail(where + "variable NAME GUID SIZE");
      auto g = guidOf(w[2]);
      auto size = Number(w[3]);
      if (!g) return Fail(where + "unknown GUID name '" + w[2] + "'");
      if (!size) return Fail(where + "'" + w[3] + "' is not a size");
      d.variables.push_back({w[1], *g, uint32_t(*size), {}, line});
    } else if (key == "field") {
      if (d.variables.empty()) return Fail(where + "a field belongs to a variable, and none came before");
      if (w.size() != 5) return Fail(where + "field ID GUID OFFSET SIZE");
      auto id = Number(w[1]);
      auto g = guidOf(w[2]);
      auto off = Number(w[3]), size = Number(w[4]);
      if (!id) return Fail(where + "'" + w[1] + "' is not an Id");
      if (!g) return Fail(where + "unknown GUID name '" + w[2] + "'");
      if (!off || !size) return Fail(where + "offset and size must be numbers");
      d.variables.back().fields.push_back({uint32_t(*id), *g, uint32_t(*off), uint32_t(*size), line});
    } else if (key == "whole") {
      if (w.size() < 4) return Fail(where + "whole NAME GUID fields FILL, or whole NAME GUID BYTES...");
      auto g = guidOf(w[2]);
      if (!g) return Fail(where + "unknown GUID name '" + w[2] + "'");
      WholeEntry e{w[1], *g, false, 0, {}, line};
      if (w[3] == "fields") {
        auto fill = Bytes(w, 4);
        if (!fill || fill->size() != 1) return Fail(where + "whole ... fields FILL takes one fill byte");
        e.fromFields = true;
        e.fill = (*fill)[0];
      } else {
        auto bytes = Bytes(w, 3);
        if (!bytes) return Fail(where + bytes.error());
        e.bytes = *bytes;
      }
      d.wholes.push_back(std::move(e));
    } else if (key == "group") {
      if (w.size() != 2) return Fail(where + "group GUID");
      auto g = guidOf(w[1]);
      if (!g) return Fail(where + "unknown GUID name '" + w[1] + "'");
      d.groups.push_back({*g, {}, line});
    } else if (key == "item") {
      if (d.groups.empty()) return Fail(where + "an item belongs to a group, and none came before");
      if (w.size() < 3) return Fail(where + "item ID BYTES...");
      auto id = Number(w[1]);
      if (!id) return Fail(where + "'" + w[1] + "' is not an Id");
      auto bytes = Bytes(w, 2);
      if (!bytes) return Fail(where + bytes.error());
      d.groups.back().items.push_back({uint32_t(*id), *bytes, line});
    } else {
      return Fail(where + "unknown line '" + key + "' (guid, name, variable, field, whole, group, item)");
    }
  }
  return d;
}

Result<std::vector<uint8_t>> Build(const Description& d) {
  const std::string& o = d.origin;
  auto nameIndex = [&](const std::string& n) -> int {
    auto it = std::find(d.names.begin(), d.names.end(), n);
    return it == d.names.end() ? -1 : int(it - d.names.begin());
  };
  // Name pool: the names in the given order, each NUL-terminated.
  std::vector<uint32_t> nameOffset;
  uint32_t poolUnits = 0;
  for (const auto& n : d.names) {
    nameOffset.push_back(poolUnits);
    poolUnits += uint32_t(n.size()) + 1;
  }
  if (poolUnits > 0xFFFF) return Fail(o + ": the name pool needs " + std::to_string(poolUnits) + " units, more than 65535");

  // Items: ascending Ids within each group, groups ascending by GUID bytes.
  std::map<std::pair<uint16_t, uint32_t>, const ItemEntry*> items;
  size_t itemCount = 0;
  for (size_t g = 0; g < d.groups.size(); ++g) {
    const GroupEntry& group = d.groups[g];
    if (g > 0 && CompareGuidBytes(d.guids[d.groups[g - 1].guid].value, d.guids[group.guid].value) >= 0)
      return Fail(At(o, group.line) + "group " + d.guids[group.guid].name + " must come before group " +
                  d.guids[d.groups[g - 1].guid].name + " (groups are sorted by GUID bytes, signed)");
    if (group.items.empty()) return Fail(At(o, group.line) + "group without items");
    for (size_t i = 0; i < group.items.size(); ++i) {
      const ItemEntry& it = group.items[i];
      if (it.id == 0) return Fail(At(o, it.line) + "Id 0 is not an item");
      if (i > 0 && group.items[i - 1].id >= it.id)
        return Fail(At(o, it.line) + "item " + std::to_string(it.id) + " after item " +
                    std::to_string(group.items[i - 1].id) + ": items are sorted by Id, each once");
      if (it.value.empty()) return Fail(At(o, it.line) + "item without a value");
      items[{group.guid, it.id}] = &it;
    }
    itemCount += group.items.size();
  }
  if (itemCount > 0xFFFF) return Fail(o + ": more than 65535 items");
  if (d.groups.size() > 0xFFFF) return Fail(o + ": more than 65535 groups");

  // Variables: sorted by name, then GUID; fields by offset, inside the variable, not overlapping, and
  // as large as the item they map.
  size_t fieldCount = 0;
  for (size_t v = 0; v < d.variables.size(); ++v) {
    const VariableEntry& var = d.variables[v];
    if (nameIndex(var.name) < 0) return Fail(At(o, var.line) + "'" + var.name + "' is not in the name pool");
    if (var.size == 0 || var.size > 0xFFFF) return Fail(At(o, var.line) + "a variable's size is 1 to 65535 bytes");
    if (v > 0) {
      const VariableEntry& prev = d.variables[v - 1];
      int c = CompareNames(Utf16(prev.name), Utf16(var.name));
      if (c == 0) c = CompareGuidBytes(d.guids[prev.guid].value, d.guids[var.guid].value);
      if (c >= 0)
        return Fail(At(o, var.line) + "variable " + var.name + " must come before " + prev.name +
                    " (sorted by name, then GUID bytes, each once)");
    }
    uint32_t end = 0;
    for (size_t f = 0; f < var.fields.size(); ++f) {
      const FieldEntry& fld = var.fields[f];
      if (fld.id == 0) return Fail(At(o, fld.line) + "Id 0 is not an item");
      if (fld.size == 0 || fld.offset + uint64_t(fld.size) > var.size)
        return Fail(At(o, fld.line) + "field " + std::to_string(fld.id) + " does not lie inside " + var.name + " (" +
                    std::to_string(var.size) + " bytes)");
      if (f > 0 && fld.offset < end)
        return Fail(At(o, fld.line) + "field at offset " + std::to_string(fld.offset) +
                    (fld.offset < var.fields[f - 1].offset ? " comes after offset " + std::to_string(var.fields[f - 1].offset) +
                                                                 " (fields are sorted by offset)"
                                                           : " overlaps the field before it"));
      end = fld.offset + fld.size;
      auto item = items.find({fld.guid, fld.id});
      if (item != items.end() && item->second->value.size() != fld.size)
        return Fail(At(o, fld.line) + "field " + std::to_string(fld.id) + " is " + std::to_string(fld.size) +
                    " bytes but its item is " + std::to_string(item->second->value.size()));
    }
    fieldCount += var.fields.size();
  }
  if (d.variables.size() > 0xFFFF || fieldCount > 0xFFFF) return Fail(o + ": more than 65535 variables or fields");

  // Whole defaults: a listed name, once per name and GUID, as large as the variable of that name.
  std::vector<std::vector<uint8_t>> wholeBytes;
  std::set<std::pair<std::string, uint16_t>> seen;
  for (const WholeEntry& w : d.wholes) {
    if (nameIndex(w.name) < 0) return Fail(At(o, w.line) + "'" + w.name + "' is not in the name pool");
    if (!seen.insert({w.name, w.guid}).second) return Fail(At(o, w.line) + "a second whole default of " + w.name);
    const VariableEntry* var = nullptr;
    for (const auto& v : d.variables)
      if (v.name == w.name && v.guid == w.guid) var = &v;
    std::vector<uint8_t> bytes = w.bytes;
    if (w.fromFields) {
      if (var == nullptr) return Fail(At(o, w.line) + "'fields' needs a variable " + w.name + " of that GUID");
      bytes.assign(var->size, w.fill);
      for (const FieldEntry& f : var->fields) {
        auto item = items.find({f.guid, f.id});
        if (item != items.end()) std::copy(item->second->value.begin(), item->second->value.end(), bytes.begin() + f.offset);
      }
    } else if (var != nullptr && bytes.size() != var->size) {
      return Fail(At(o, w.line) + "the whole default of " + w.name + " is " + std::to_string(bytes.size()) +
                  " bytes but the variable is " + std::to_string(var->size));
    }
    if (bytes.empty()) return Fail(At(o, w.line) + "an empty whole default");
    wholeBytes.push_back(std::move(bytes));
  }

  // Data pool: item values first, an equal run of bytes already in the pool shared, then the whole
  // defaults.
  std::vector<uint8_t> pool;
  std::map<const ItemEntry*, uint32_t> itemOffset;
  for (const GroupEntry& g : d.groups)
    for (const ItemEntry& it : g.items) {
      auto found = std::search(pool.begin(), pool.end(), it.value.begin(), it.value.end());
      if (found == pool.end()) {
        itemOffset[&it] = uint32_t(pool.size());
        pool.insert(pool.end(), it.value.begin(), it.value.end());
      } else {
        itemOffset[&it] = uint32_t(found - pool.begin());
      }
    }
  std::vector<uint32_t> wholeOffset;
  for (const auto& b : wholeBytes) {
    wholeOffset.push_back(uint32_t(pool.size()));
    pool.insert(pool.end(), b.begin(), b.end());
  }
  if (pool.size() > 0xFFFF) return Fail(o + ": the data pool needs " + std::to_string(pool.size()) + " bytes, more than 65535");

  std::vector<uint8_t> out;
  for (size_t n : {d.variables.size(), fieldCount, d.groups.size(), itemCount, d.wholes.size(), d.guids.size(),
                   size_t(poolUnits), pool.size()})
    Put16(out, uint32_t(n));
  for (const auto& v : d.variables) {
    bool whole = seen.count({v.name, v.guid}) != 0;
    Put16(out, nameOffset[size_t(nameIndex(v.name))]);
    Put16(out, v.guid);
    Put16(out, v.size);
    Put16(out, whole ? 1 : 0);
    Put32(out, uint32_t(v.fields.size()));
    Put32(out, 0);
  }
  struct Ordered {
    uint32_t id;
    uint16_t index;
  };
  std::vector<Ordered> order;
  for (size_t v = 0; v < d.variables.size(); ++v)
    for (const FieldEntry& f : d.variables[v].fields) {
      order.push_back({f.id, uint16_t(order.size())});
      Put32(out, f.id);
      Put16(out, f.guid);
      Put16(out, f.offset);
      Put16(out, f.size);
      Put16(out, uint32_t(v));
    }
  uint32_t first = 0;
  for (const GroupEntry& g : d.groups) {
    Put16(out, g.guid);
    Put16(out, first);
    Put16(out, uint32_t(g.items.size()));
    Put16(out, 0);
    first += uint32_t(g.items.size());
  }
  for (const GroupEntry& g : d.groups)
    for (const ItemEntry& it : g.items) {
      Put32(out, it.id);
      Put16(out, itemOffset[&it]);
      Put16(out, uint32_t(it.value.size()));
    }
  for (size_t i = 0; i < d.wholes.size(); ++i) {
    Put16(out, nameOffset[size_t(nameIndex(d.wholes[i].name))]);
    Put16(out, d.wholes[i].guid);
    Put16(out, wholeOffset[i]);
    Put16(out, uint32_t(wholeBytes[i].size()));
  }
  for (const auto& g : d.guids) PutGuid(out, g.value);
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) { return a.id < b.id; });
  for (const auto& e : order) Put16(out, e.index);
  for (const auto& n : d.names) {
    for (char c : n) Put16(out, uint8_t(c));
    Put16(out, 0);
  }
  out.insert(out.end(), pool.begin(), pool.end());
  return out;
}

std::string CppSource(const std::vector<uint8_t>& database, const std::string& symbol, const std::string& origin) {
  std::ostringstream s;
  s << "// SPDX-License-Identifier: MIT\n"
    << "// The defaults database, made by keel-defaults from " << origin << ". Do not edit.\n"
    << "#include \"pi/base.h\"\n\n"
    << "extern const UINT8 " << symbol << "[" << database.size() << "];\n"
    << "alignas(8) const UINT8 " << symbol << "[" << database.size() << "] = {";
  for (size_t i = 0; i < database.size(); ++i) {
    if (i % 16 == 0) s << "\n   ";
    char b[8];
    std::snprintf(b, sizeof(b), " 0x%02X,", database[i]);
    s << b;
  }
  s << "\n};\n";
  return s.str();
}

// ---- Reading ------------------------------------------------------------------------------------------

Decoded Decode(const std::vector<uint8_t>& t) {
  Decoded d;
  auto problem = [&](size_t at, std::string text) { d.problems.push_back({at, std::move(text)}); };
  if (t.size() < 16) {
    problem(0, "shorter than the 16-byte header");
    return d;
  }
  for (int i = 0; i < 8; ++i) d.counts[i] = Get16(t, size_t(2 * i));
  const uint16_t vars = d.counts[0], fields = d.counts[1], groups = d.counts[2], items = d.counts[3],
                 wholes = d.counts[4], guids = d.counts[5], names = d.counts[6], data = d.counts[7];
  const size_t variablesAt = 16, fieldsAt = variablesAt + 16u * vars, groupsAt = fieldsAt + 12u * fields,
               itemsAt = groupsAt + 8u * groups, wholesAt = itemsAt + 8u * items, guidsAt = wholesAt + 8u * wholes,
               orderAt = guidsAt + 16u * guids, namesAt = orderAt + 2u * fields, dataAt = namesAt + 2u * names;
  d.size = dataAt + data;
  if (t.size() < d.size) {
    problem(t.size(), "the header's counts call for " + std::to_string(d.size) + " bytes, the table has " +
                          std::to_string(t.size()));
    return d;
  }
  if (t.size() > d.size) problem(d.size, std::to_string(t.size() - d.size) + " bytes after the data pool");
  for (uint16_t i = 0; i < guids; ++i) {
    EFI_GUID g;
    std::memcpy(&g, t.data() + guidsAt + 16u * i, 16);
    d.guids.push_back(g);
  }
  // Names: from a pool offset to its NUL, which must come before the pool ends.
  auto nameAt = [&](uint16_t offset, size_t entryAt, std::u16string* out) {
    if (offset >= names) {
      problem(entryAt, "name offset " + std::to_string(offset) + " is past the name pool (" + std::to_string(names) + " units)");
      return false;
    }
    out->clear();
    for (uint32_t u = offset; u < names; ++u) {
      char16_t c = char16_t(Get16(t, namesAt + 2 * u));
      if (c == 0) return true;
      *out += c;
    }
    problem(entryAt, "name at pool offset " + std::to_string(offset) + " has no terminator before the pool ends");
    return false;
  };
  for (uint32_t u = 0; u < names;) {
    std::u16string n;
    uint32_t start = u;
    while (u < names && Get16(t, namesAt + 2 * u) != 0) n += char16_t(Get16(t, namesAt + 2 * u++));
    if (u == names) {
      problem(namesAt + 2 * start, "the last name of the pool has no terminator");
      break;
    }
    ++u;
    d.namePool.push_back(n);
  }
  auto guidAt = [&](uint16_t index, size_t entryAt, EFI_GUID* out) {
    if (index >= guids) {
      problem(entryAt, "GUID index " + std::to_string(index) + " is past the Guids table (" + std::to_string(guids) + ")");
      return false;
    }
    *out = d.guids[index];
    return true;
  };
  auto dataRange = [&](uint32_t offset, uint32_t size, size_t entryAt, std::vector<uint8_t>* out) {
    if (uint64_t(offset) + size > data) {
      problem(entryAt, "data " + std::to_string(offset) + "+" + std::to_string(size) + " is past the data pool (" +
                           std::to_string(data) + " bytes)");
      return false;
    }
    out->assign(t.begin() + long(dataAt + offset), t.begin() + long(dataAt + offset + size));
    return true;
  };

  uint64_t fieldSum = 0;
  for (uint16_t i = 0; i < vars; ++i) {
    size_t at = variablesAt + 16u * i;
    DecodedVariable v{};
    bool named = nameAt(Get16(t, at), at, &v.name);
    bool guided = guidAt(Get16(t, at + 2), at + 2, &v.guid);
    v.size = Get16(t, at + 4);
    v.hasWholeDefault = Get16(t, at + 6);
    v.fieldCount = Get32(t, at + 8);
    fieldSum += v.fieldCount;
    if (Get32(t, at + 12) != 0) problem(at + 12, "reserved word is not 0");
    if (named && guided && !d.variables.empty()) {
      const auto& p = d.variables.back();
      int c = CompareNames(p.name, v.name);
      if (c == 0) c = CompareGuidBytes(p.guid, v.guid);
      if (c >= 0) problem(at, "variable out of order (sorted by name, then GUID)");
    }
    d.variables.push_back(v);
  }
  if (fieldSum != fields)
    problem(2, "the variables' field counts add up to " + std::to_string(fieldSum) + ", the header says " + std::to_string(fields));
  for (uint16_t i = 0; i < fields; ++i) {
    size_t at = fieldsAt + 12u * i;
    DecodedField f{Get32(t, at), Get16(t, at + 4), Get16(t, at + 6), Get16(t, at + 8), Get16(t, at + 10)};
    if (f.variableIndex >= vars) {
      problem(at + 10, "variable index " + std::to_string(f.variableIndex) + " is past the Variables table");
    } else if (uint32_t(f.offset) + f.size > d.variables[f.variableIndex].size) {
      problem(at + 6, "field lies outside its variable");
    }
    if (f.guidIndex >= guids) problem(at + 4, "GUID index " + std::to_string(f.guidIndex) + " is past the Guids table");
    if (!d.fields.empty()) {
      const auto& p = d.fields.back();
      if (p.variableIndex > f.variableIndex || (p.variableIndex == f.variableIndex && p.offset > f.offset))
        problem(at, "field out of order (sorted by variable, then offset)");
    }
    d.fields.push_back(f);
  }
  uint32_t itemsCovered = 0;
  for (uint16_t i = 0; i < groups; ++i) {
    size_t at = groupsAt + 8u * i;
    DecodedGroup g{};
    bool guided = guidAt(Get16(t, at), at, &g.guid);
    uint16_t first = Get16(t, at + 2), count = Get16(t, at + 4);
    if (guided && !d.groups.empty() && CompareGuidBytes(d.groups.back().guid, g.guid) >= 0)
      problem(at, "group out of order (sorted by GUID bytes, signed)");
    if (uint32_t(first) + count > items) {
      problem(at + 2, "items " + std::to_string(first) + "+" + std::to_string(count) + " are past the Items table (" +
                          std::to_string(items) + ")");
      d.groups.push_back(g);
      continue;
    }
    itemsCovered += count;
    for (uint16_t k = 0; k < count; ++k) {
      size_t ia = itemsAt + 8u * (first + k);
      DecodedItem it{Get32(t, ia), Get16(t, ia + 4), {}};
      dataRange(Get16(t, ia + 4), Get16(t, ia + 6), ia + 4, &it.value);
      if (!g.items.empty() && g.items.back().id >= it.id) problem(ia, "item out of order (sorted by Id, each once)");
      g.items.push_back(it);
    }
    d.groups.push_back(g);
  }
  if (itemsCovered != items) problem(6, "the groups cover " + std::to_string(itemsCovered) + " of " + std::to_string(items) + " items");
  for (uint16_t i = 0; i < wholes; ++i) {
    size_t at = wholesAt + 8u * i;
    DecodedWhole w{};
    nameAt(Get16(t, at), at, &w.name);
    guidAt(Get16(t, at + 2), at + 2, &w.guid);
    w.dataOffset = Get16(t, at + 4);
    dataRange(Get16(t, at + 4), Get16(t, at + 6), at + 4, &w.value);
    d.wholes.push_back(w);
  }
  std::vector<bool> listed(fields, false);
  for (uint16_t i = 0; i < fields; ++i) {
    size_t at = orderAt + 2u * i;
    uint16_t idx = Get16(t, at);
    d.fieldOrder.push_back(idx);
    if (idx >= fields) {
      problem(at, "field order names field " + std::to_string(idx) + ", past the Fields table");
      continue;
    }
    if (listed[idx]) problem(at, "field order names field " + std::to_string(idx) + " twice");
    listed[idx] = true;
    if (i > 0 && d.fieldOrder[i - 1] < fields && d.fields[d.fieldOrder[i - 1]].id > d.fields[idx].id)
      problem(at, "field order is not in ascending Id order");
  }
  return d;
}

namespace {

std::string Narrow(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  return o;
}

std::string HexBytes(const std::vector<uint8_t>& v, size_t limit) {
  std::string o;
  char b[4];
  for (size_t i = 0; i < v.size() && i < limit; ++i) {
    std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", v[i]);
    o += b;
  }
  if (v.size() > limit) o += " ...";
  return o;
}

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

}  // namespace

std::string FormatTree(const Decoded& d) {
  std::ostringstream s;
  static const char* kCountNames[8] = {"variables", "fields", "groups", "items", "whole defaults", "GUIDs",
                                       "name pool units", "data pool bytes"};
  s << "Defaults database, " << d.size << " bytes\n";
  for (int i = 0; i < 8; ++i) s << "  " << kCountNames[i] << ": " << d.counts[i] << "\n";
  s << "GUIDs\n";
  for (size_t i = 0; i < d.guids.size(); ++i) s << "  [" << i << "] " << GuidText(d.guids[i]) << "\n";
  s << "Name pool\n";
  for (const auto& n : d.namePool) s << "  " << Narrow(n) << "\n";
  s << "Variables\n";
  for (size_t i = 0; i < d.variables.size(); ++i) {
    const auto& v = d.variables[i];
    s << "  [" << i << "] " << Narrow(v.name) << " " << GuidText(v.guid) << ", " << v.size << " bytes, " << v.fieldCount
      << " fields" << (v.hasWholeDefault ? ", whole default" : "") << "\n";
  }
  s << "Fields\n";
  for (const auto& f : d.fields)
    s << "  Id " << f.id << " -> variable " << f.variableIndex << " bytes " << f.offset << "+" << f.size << " (GUID "
      << f.guidIndex << ")\n";
  s << "Groups\n";
  for (const auto& g : d.groups) {
    s << "  " << GuidText(g.guid) << ", " << g.items.size() << " items\n";
    for (const auto& it : g.items)
      s << "    Id " << it.id << " (0x" << std::hex << it.id << std::dec << "): " << HexBytes(it.value, 16) << "\n";
  }
  s << "Whole defaults\n";
  for (const auto& w : d.wholes)
    s << "  " << Narrow(w.name) << " " << GuidText(w.guid) << ", " << w.value.size() << " bytes at data "
      << w.dataOffset << "\n";
  for (const auto& p : d.problems) {
    char at[16];
    std::snprintf(at, sizeof(at), "0x%zX", p.offset);
    s << "! " << at << ": " << p.text << "\n";
  }
  return s.str();
}

std::string FormatJson(const Decoded& d) {
  std::ostringstream s;
  s << "{\n  \"size\": " << d.size << ",\n  \"counts\": [";
  for (int i = 0; i < 8; ++i) s << (i ? ", " : "") << d.counts[i];
  s << "],\n  \"guids\": [";
  for (size_t i = 0; i < d.guids.size(); ++i) s << (i ? ", " : "") << JsonString(GuidText(d.guids[i]));
  s << "],\n  \"names\": [";
  for (size_t i = 0; i < d.namePool.size(); ++i) s << (i ? ", " : "") << JsonString(Narrow(d.namePool[i]));
  s << "],\n  \"variables\": [";
  for (size_t i = 0; i < d.variables.size(); ++i) {
    const auto& v = d.variables[i];
    s << (i ? ", " : "") << "{\"name\": " << JsonString(Narrow(v.name)) << ", \"guid\": " << JsonString(GuidText(v.guid))
      << ", \"size\": " << v.size << ", \"fields\": " << v.fieldCount << ", \"whole\": " << (v.hasWholeDefault ? "true" : "false") << "}";
  }
  s << "],\n  \"fields\": [";
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    s << (i ? ", " : "") << "{\"id\": " << f.id << ", \"variable\": " << f.variableIndex << ", \"offset\": " << f.offset
      << ", \"size\": " << f.size << "}";
  }
  s << "],\n  \"groups\": [";
  for (size_t i = 0; i < d.groups.size(); ++i) {
    const auto& g = d.groups[i];
    s << (i ? ", " : "") << "{\"guid\": " << JsonString(GuidText(g.guid)) << ", \"items\": [";
    for (size_t k = 0; k < g.items.size(); ++k)
      s << (k ? ", " : "") << "{\"id\": " << g.items[k].id << ", \"value\": " << JsonString(HexBytes(g.items[k].value, 65536)) << "}";
    s << "]}";
  }
  s << "],\n  \"wholes\": [";
  for (size_t i = 0; i < d.wholes.size(); ++i) {
    const auto& w = d.wholes[i];
    s << (i ? ", " : "") << "{\"name\": " << JsonString(Narrow(w.name)) << ", \"guid\": " << JsonString(GuidText(w.guid))
      << ", \"size\": " << w.value.size() << ", \"data\": " << w.dataOffset << "}";
  }
  s << "],\n  \"problems\": [";
  for (size_t i = 0; i < d.problems.size(); ++i)
    s << (i ? ", " : "") << "{\"offset\": " << d.problems[i].offset << ", \"reason\": " << JsonString(d.problems[i].text) << "}";
  s << "]\n}\n";
  return s.str();
}

}  // namespace defaults
