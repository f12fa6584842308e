// SPDX-License-Identifier: MIT
// keel-dvar's library: DVAR area descriptions, the area builder and the area reader.
#include "tools/dvar/dvar_area.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "core/base/bytes.h"
#include "pi/dvar.h"
#include "tools/common/text.h"
#include "tools/fw/cli.h"

namespace dvar {

namespace {

using fwtool::Fail;
using fwtool::Result;

// Prefix for error messages in the form origin:line: , for instance area.txt:12: , shared by Parse
// and by Build's overflow message.
std::string At(const std::string& origin, int line) { return origin + ":" + std::to_string(line) + ": "; }

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

// Returns the digit's value, or -1 for any other character; ParseGuid and AppendData test for a
// negative result before they combine digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Caps the parsed value at 32 bits before the narrowing cast, so a larger number is refused
// instead of being cut down to its low bits.
std::optional<uint32_t> Number(const std::string& s) {
  auto n = fwtool::ParseNumber(s);
  if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(*n);
}

std::optional<EFI_GUID> ParseGuid(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : s)
    if (c != '-') {
      if (HexDigit(c) < 0) return std::nullopt;
      hex += c;
    }
  // Byte i comes from digits 2i and 2i+1 in reading order, so the text's first pair is the top
  // byte of Data1: 12345678-... gives Data1 = 0x12345678. Data2 and Data3 follow the same rule,
  // and Data4 takes its bytes one by one.
  auto byte = [&](size_t i) { return uint8_t(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1])); };
  EFI_GUID g{};
  g.Data1 = uint32_t(byte(0)) << 24 | uint32_t(byte(1)) << 16 | uint32_t(byte(2)) << 8 | byte(3);
  g.Data2 = uint16_t(byte(4) << 8 | byte(5));
  g.Data3 = uint16_t(byte(6) << 8 | byte(7));
  for (int i = 0; i < 8; ++i) g.Data4[i] = byte(size_t(8 + i));
  return g;
}

// A data token: HH, HH*N, u16:V or u32:V (little-endian).
bool AppendData(const std::string& w, std::vector<uint8_t>* out) {
  for (const char* p : {"u16:", "u32:"}) {
    if (w.rfind(p, 0) == 0) {
      auto v = Number(w.substr(4));
      // The second character tells the two prefixes apart: u16: gives 2 bytes, u32: gives 4. The
      // low byte goes out first, so u16:258 appends 02 01. A u16 value above 0xFFFF is refused,
      // not truncated.
      int bytes = p[1] == '1' ? 2 : 4;
      if (!v || (bytes == 2 && *v > 0xFFFF)) return false;
      for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(*v >> (8 * i)));
      return true;
    }
  }
  // A plain HH is treated as HH*1, so both forms share the check and the insert below.
  std::string value = w, count = "1";
  size_t star = w.find('*');
  if (star != std::string::npos) {
    value = w.substr(0, star);
    count = w.substr(star + 1);
  }
  auto n = Number(count);
  // The value is exactly two hex digits, with no prefix. The count runs from 1 to 0x100000, which
  // bounds how much one short token can allocate; A5*3 appends A5 A5 A5.
  if (value.size() != 2 || HexDigit(value[0]) < 0 || HexDigit(value[1]) < 0 || !n || *n == 0 || *n > 0x100000) return false;
  out->insert(out->end(), *n, uint8_t(HexDigit(value[0]) * 16 + HexDigit(value[1])));
  return true;
}

// Picks the narrowest of the three widths a size code can express: 0xFF gives code 0 (1 byte),
// 0x100 gives code 1 (2 bytes), 0x10000 gives code 2 (4 bytes).
uint8_t CodeFor(uint32_t v) { return v <= 0xFF ? 0 : v <= 0xFFFF ? 1 : 2; }
// Inverse of CodeFor. Code 3 has no width and yields 0; Decode checks for that code itself and
// ends the scan there.
uint32_t BytesOfCode(uint8_t c) { return c == 0 ? 1 : c == 1 ? 2 : c == 2 ? 4 : 0; }

// Writes the low n bytes of v, lowest first, each inverted: v = 0x1234 with n = 2 appends CB ED.
// The value lambda in Decode undoes exactly this, so byte order and inversion have to change in
// both places together.
void PutComplemented(std::vector<uint8_t>& b, uint32_t v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) b.push_back(uint8_t(~(v >> (8 * i))));
}

const char* TypeName(uint8_t t) {
  switch (t) {
    case DVAR_TYPE_CURRENT: return "current";
    case DVAR_TYPE_SUPERSEDED: return "superseded";
    case DVAR_TYPE_DEAD: return "dead";
    default: return "?";
  }
}

}  // namespace

// Reads one line at a time and stops at the first error. A record refers to its GUID by name, so
// the guid line has to come before it, while the area line may stand anywhere. Only the text is
// checked here; whether the records fit the area is found out in Build.
Result<AreaSpec> Parse(const std::string& text, const std::string& origin) {
  AreaSpec a;
  a.origin = origin;
  std::map<std::string, uint16_t> guidIndex;
  bool haveArea = false;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    // A # starts a comment wherever it stands, even inside a word, and words split at white space,
    // so neither can be part of a name or a signature.
    size_t hash = raw.find('#');
    auto w = Words(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (w.empty()) continue;
    const std::string where = At(origin, line);
    if (w[0] == "area") {
      if (haveArea) return Fail(where + "a second area line");
      haveArea = true;
      for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        // Without an equals sign the whole word becomes the key and the value is empty.
        std::string k = w[i].substr(0, eq), v = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        if (k == "size") {
          auto n = Number(v);
          // The area must at least hold its header, because Build writes all 9 header bytes before
          // it compares anything with the size.
          if (!n || *n < kDvarHeaderLength) return Fail(where + "size= needs at least 9 bytes");
          a.size = *n;
        } else if (k == "state") {
          if (v == "normal") a.state = DVAR_STATE_NORMAL;
          else if (v == "retired") a.state = DVAR_STATE_RETIRED;
          else if (auto n = Number(v); n && *n <= 0xFF) a.state = uint8_t(*n);
          else return Fail(where + "state= is normal, retired or a byte");
        } else if (k == "signature") {
          // Build copies the signature to the front of the area and puts the used length at offset
          // 4, so any other length would shift or overlap the header fields.
          if (v.size() != 4) return Fail(where + "signature= takes 4 characters");
          a.signature = v;
        } else if (k == "used") {
          auto n = Number(v);
          if (!n) return Fail(where + "used= needs a number");
          // Overrides the length Build would work out from the records; it is not compared with
          // the area size here.
          a.usedLength = *n;
        } else {
          return Fail(where + "unknown area setting '" + w[i] + "' (size, state, signature, used)");
        }
      }
      // Zero can only mean that size= was not given, since the check above refuses values below 9.
      if (a.size == 0) return Fail(where + "the area needs size=");
    } else if (w[0] == "guid") {
      if (w.size() != 3) return Fail(where + "guid NAME GUID");
      auto g = ParseGuid(w[2]);
      if (!g) return Fail(where + "'" + w[2] + "' is not a GUID (8-4-4-4-12 hex digits)");
      if (guidIndex.count(w[1])) return Fail(where + "GUID name '" + w[1] + "' given twice");
      // Records keep this index into a.guids, not the name. It is separate from the GUID number in
      // the area, which Build hands out in order of first use.
      guidIndex[w[1]] = uint16_t(a.guids.size());
      a.guids.push_back({w[1], *g});
    } else if (w[0] == "record") {
      if (w.size() < 5) return Fail(where + "record TYPE GUID id=N|name=TEXT|ascii=TEXT [attr=N] DATA...");
      RecordSpec r;
      r.line = line;
      if (w[1] == "current") r.type = RecordType::Current;
      else if (w[1] == "superseded") r.type = RecordType::Superseded;
      else if (w[1] == "dead") r.type = RecordType::Dead;
      else return Fail(where + "record type '" + w[1] + "' is not current, superseded or dead");
      auto g = guidIndex.find(w[2]);
      if (g == guidIndex.end()) return Fail(where + "unknown GUID name '" + w[2] + "'");
      r.guid = g->second;
      const std::string& k = w[3];
      if (k.rfind("id=", 0) == 0) {
        auto n = Number(k.substr(3));
        // Key 0 is refused because Decode ends the record list when it meets one.
        if (!n || *n == 0) return Fail(where + "id= takes a number other than 0");
        r.key = *n;
      } else if (k.rfind("name=", 0) == 0 || k.rfind("ascii=", 0) == 0) {
        // The prefixes differ in their first letter: ascii= stores one byte per character, name=
        // stores two.
        r.asciiName = k[0] == 'a';
        r.name = k.substr(k.find('=') + 1);
        if (r.name.empty()) return Fail(where + "a record's name is not empty");
      } else {
        return Fail(where + "the record needs id=N, name=TEXT or ascii=TEXT");
      }
      for (size_t i = 4; i < w.size(); ++i) {
        if (w[i].rfind("attr=", 0) == 0) {
          auto n = Number(w[i].substr(5));
          if (!n) return Fail(where + "attr= needs a number");
          r.attributes = *n;
        } else if (w[i].rfind("flags=", 0) == 0) {
          auto n = Number(w[i].substr(6));
          // Only the later-phase and reserved bits may be added by hand; the name, key and GUID
          // bits are set by Build and have to match the layout it writes. A reserved bit yields a
          // record at which Decode stops.
          if (!n || (*n & ~uint32_t(DVAR_FLAG_LATER_PHASE | DVAR_FLAGS_RESERVED)) != 0)
            return Fail(where + "flags= adds only bits 0x10 and 0xE8 (the others follow from the record)");
          r.extraFlags = uint8_t(*n);
        } else if (!AppendData(w[i], &r.data)) {
          return Fail(where + "'" + w[i] + "' is not data (HH, HH*N, u16:V, u32:V)");
        }
      }
      // A data size of 0 ends the scan in Decode, so an empty record would hide itself and those
      // after it.
      if (r.data.empty()) return Fail(where + "a record holds at least one data byte");
      a.records.push_back(std::move(r));
    } else {
      return Fail(where + "unknown line '" + w[0] + "' (area, guid, record)");
    }
  }
  if (!haveArea) return Fail(origin + ": no area line");
  return a;
}

// Appends the header and then each record in the order given, fills in the used length once the
// total is known, and pads to the area size. It relies on what Parse has checked: a 4-character
// signature, a size of at least 9 and GUID indexes within spec.guids.
Result<std::vector<uint8_t>> Build(const AreaSpec& spec) {
  std::vector<uint8_t> b;
  b.insert(b.end(), spec.signature.begin(), spec.signature.end());
  // Zeroes hold the place of the used length in bytes 4 to 7 until the records have been written.
  b.resize(kDvarHeaderLength, 0);
  b[8] = spec.state;
  std::map<uint16_t, uint32_t> numbers;
  for (const RecordSpec& r : spec.records) {
    bool first = numbers.count(r.guid) == 0;
    // Numbers start at 1 because Decode rejects 0. The right side of an assignment is evaluated
    // first since C++17, so size() does not yet count the new entry: the first GUID gets 1, the
    // second 2.
    if (first) numbers[r.guid] = uint32_t(numbers.size() + 1);
    uint32_t number = numbers[r.guid];
    std::vector<uint8_t> name;
    for (char c : r.name) {
      name.push_back(uint8_t(c));
      // In the 16-bit form each character is followed by a zero high byte, low byte first.
      if (!r.asciiName) name.push_back(0);
    }
    // One field serves two purposes, told apart by the keyed flag: the key itself, or the name's
    // length in bytes. A 4-character name= gives 8, the same text as ascii= gives 4.
    uint32_t keyOrLength = r.key ? *r.key : uint32_t(name.size());
    uint8_t flags = uint8_t((r.asciiName ? DVAR_FLAG_ASCII_NAME : 0) | (r.key ? DVAR_FLAG_KEYED : 0) |
                            (first ? DVAR_FLAG_GUID : 0) | r.extraFlags);
    // Four 2-bit codes, attributes on top and data size at the bottom. Attributes 7, GUID number
    // 1, key 0x1234 and 4 data bytes give codes 0, 0, 1, 0, which is 0x04, stored inverted as
    // 0xFB.
    uint8_t codes = uint8_t(CodeFor(r.attributes) << 6 | CodeFor(number) << 4 | CodeFor(keyOrLength) << 2 |
                            CodeFor(uint32_t(r.data.size())));
    // Type, flags, codes and the numeric fields are stored inverted; GUID, name and data are
    // stored as they are. The order below must match the reads in Decode. The example above, as
    // the first record of its GUID, takes 3 + 1 + 1 + 16 + 2 + 1 + 4 = 28 bytes.
    b.push_back(uint8_t(~uint8_t(r.type)));
    b.push_back(uint8_t(~flags));
    b.push_back(uint8_t(~codes));
    PutComplemented(b, r.attributes, BytesOfCode(uint8_t(codes >> 6)));
    PutComplemented(b, number, BytesOfCode(uint8_t((codes >> 4) & 3)));
    // The 16 GUID bytes appear only in the first record that uses the GUID; later ones carry just
    // the number, so a reader has to meet that first record before them.
    if (first) {
      const uint8_t* g = BytesOf(&spec.guids[r.guid].value);
      b.insert(b.end(), g, g + 16);
    }
    PutComplemented(b, keyOrLength, BytesOfCode(uint8_t((codes >> 2) & 3)));
    if (!r.key) b.insert(b.end(), name.begin(), name.end());
    PutComplemented(b, uint32_t(r.data.size()), BytesOfCode(uint8_t(codes & 3)));
    b.insert(b.end(), r.data.begin(), r.data.end());
    // Tested after each record so that the message names the first one that goes over. Filling the
    // area exactly is allowed.
    if (b.size() > spec.size)
      return Fail(At(spec.origin, r.line) + "the records do not fit the area's " + std::to_string(spec.size) + " bytes");
  }
  // By default the used length counts from the start of the area, header included; with no records
  // it is 9.
  uint32_t used = spec.usedLength ? *spec.usedLength : uint32_t(b.size());
  for (int i = 0; i < 4; ++i) b[size_t(4 + i)] = uint8_t(~(used >> (8 * i)));
  // The rest reads as erased flash. Decode checks that the bytes after the used length are 0xFF.
  b.resize(spec.size, 0xFF);
  return b;
}

// Two kinds of trouble are kept apart: problem notes a finding and lets decoding continue, while
// stop is followed by leaving the scan, because the start of the next record is then unknown. A
// record is added only once all its fields were read, so a broken one shows up in the problems
// alone.
DecodedArea Decode(const std::vector<uint8_t>& area) {
  DecodedArea a;
  a.size = area.size();
  auto problem = [&](size_t at, std::string text) { a.problems.push_back({at, std::move(text)}); };
  if (area.size() < kDvarHeaderLength) {
    problem(0, "shorter than the 9-byte header");
    return a;
  }
  a.signature.assign(area.begin(), area.begin() + 4);
  // The used length is stored inverted, so erased bytes FF FF FF FF read as 0.
  a.usedLength = ~Get32(area.data() + 4);
  a.state = area[8];
  a.headerValid = a.signature == "DVAR" && (a.state == DVAR_STATE_NORMAL || a.state == DVAR_STATE_RETIRED);
  // The whole area is the fallback limit; only a valid header with a used length inside the area
  // narrows it, in the last branch below.
  a.scanEnd = area.size();
  if (a.signature != "DVAR") {
    problem(0, "no \"DVAR\" signature: the whole area is scanned up to the first invalid record");
  } else if (!a.headerValid) {
    problem(8, "state " + tools::Hex(a.state, 2) + " is neither 0x7C (normal) nor 0x78 (retired)");
  } else if (a.usedLength > area.size()) {
    problem(4, "used length " + tools::Hex(a.usedLength) + " is past the area's " + tools::Hex(area.size()) +
                   " bytes; the scan stops at the area's end");
  } else {
    a.scanEnd = a.usedLength;
  }
  std::map<uint32_t, EFI_GUID> numbers;
  size_t at = kDvarHeaderLength;
  while (at < a.scanEnd) {
    const size_t end = a.scanEnd;
    // Without a usable length, an erased byte is the only sign of the end. With one, 0xFF before
    // the limit is not an end mark: it inverts to type 0 and is reported.
    if (area[at] == 0xFF && (!a.headerValid || a.usedLength > area.size())) break;  // erased: the records end
    DecodedRecord r{};
    r.offset = at;
    r.type = uint8_t(~area[at]);
    auto stop = [&](size_t where, const std::string& why) { problem(where, why + "; the records end here"); };
    if (end - at < 3) {
      stop(at, "a record header needs 3 bytes, " + std::to_string(end - at) + " are left");
      break;
    }
    r.flags = uint8_t(~area[at + 1]);
    r.sizeCodes = uint8_t(~area[at + 2]);
    if (r.type != DVAR_TYPE_CURRENT && r.type != DVAR_TYPE_SUPERSEDED && r.type != DVAR_TYPE_DEAD) {
      stop(at, "record type " + tools::Hex(r.type, 2) + " is not 0x05, 0x15 or 0x55");
      break;
    }
    if (r.flags & DVAR_FLAGS_RESERVED) {
      stop(at + 1, "flags " + tools::Hex(r.flags, 2) + " set reserved bits (0xE8)");
      break;
    }
    // Widths in storage order: attributes, GUID number, key or name length, data size. The shift
    // goes 6, 4, 2, 0, so codes 0x04 give 1, 1, 2 and 1 bytes.
    uint32_t fieldBytes[4];
    bool absent = false;
    for (int f = 0; f < 4; ++f) {
      uint8_t code = uint8_t((r.sizeCodes >> (6 - 2 * f)) & 3);
      absent |= code == 3;
      fieldBytes[f] = BytesOfCode(code);
    }
    if (absent) {
      stop(at + 2, "size codes " + tools::Hex(r.sizeCodes, 2) + " mark a field absent");
      break;
    }
    size_t pos = at + 3;
    auto take = [&](size_t n, const char* what, size_t* start) {
      // The subtraction cannot wrap: at least 3 bytes were left at the start of the record, and
      // pos advances only after this test has passed. Comparing pos + n with end instead could
      // overflow for a huge n.
      if (end - pos < n) {
        stop(pos, std::string(what) + " needs " + std::to_string(n) + " bytes, " + std::to_string(end - pos) +
                      " are left before " + tools::Hex(end));
        return false;
      }
      *start = pos;
      pos += n;
      return true;
    };
    auto value = [&](size_t start, uint32_t n) {
      uint32_t v = 0;
      for (uint32_t i = 0; i < n; ++i) v |= uint32_t(uint8_t(~area[start + i])) << (8 * i);
      return v;
    };
    size_t field;
    if (!take(fieldBytes[0], "the attributes", &field)) break;
    r.attributes = value(field, fieldBytes[0]);
    if (!take(fieldBytes[1], "the GUID number", &field)) break;
    r.guidNumber = value(field, fieldBytes[1]);
    // The field variable is reused by the reads that follow, so this offset is kept for the GUID
    // number 0 message further down.
    size_t numberAt = field;
    if (r.flags & DVAR_FLAG_GUID) {
      if (!take(16, "the vendor GUID", &field)) break;
      EFI_GUID g;
      // Copied because the GUID can start at any byte offset, where reading it through a pointer
      // could be misaligned.
      std::memcpy(&g, area.data() + field, 16);
      r.guid = g;
    }
    if (!take(fieldBytes[2], (r.flags & DVAR_FLAG_KEYED) ? "the key" : "the name length", &field)) break;
    uint32_t keyOrLength = value(field, fieldBytes[2]);
    if (r.flags & DVAR_FLAG_KEYED) {
      if (keyOrLength == 0) {
        stop(field, "key 0");
        break;
      }
      r.key = keyOrLength;
    } else {
      if (keyOrLength == 0) {
        stop(field, "name length 0");
        break;
      }
      size_t nameAt;
      if (!take(keyOrLength, "the name", &nameAt)) break;
      if (r.flags & DVAR_FLAG_ASCII_NAME) {
        for (uint32_t i = 0; i < keyOrLength; ++i) r.name += char16_t(area[nameAt + i]);
      } else {
        // Stops before a lone last byte, so a length of 5 yields two characters and the problem
        // noted below; decoding goes on because the length still tells where the name ends.
        for (uint32_t i = 0; i + 1 < keyOrLength; i += 2) r.name += char16_t(Get16(area.data() + nameAt + i));
        if (keyOrLength & 1) problem(field, "a UTF-16 name of an odd number of bytes");
      }
    }
    if (!take(fieldBytes[3], "the data size", &field)) break;
    uint32_t dataSize = value(field, fieldBytes[3]);
    // Checked only after the data size was read, so a record that is cut short earlier is reported
    // for that instead.
    if (r.guidNumber == 0) {
      stop(numberAt, "GUID number 0");
      break;
    }
    if (dataSize == 0) {
      stop(field, "data size 0");
      break;
    }
    if (!take(dataSize, "the data", &r.dataOffset)) break;
    r.data.assign(area.begin() + long(r.dataOffset), area.begin() + long(r.dataOffset + dataSize));
    // Covers the record from its type byte to its last data byte, so offset + length is where the
    // next one starts.
    r.length = pos - at;
    if (r.guid) {
      auto known = numbers.find(r.guidNumber);
      if (known == numbers.end()) {
        numbers[r.guidNumber] = *r.guid;
        a.guidNumbers.push_back({r.guidNumber, *r.guid});
      } else if (std::memcmp(&known->second, &*r.guid, 16) != 0) {
        // The map is left unchanged, but the record keeps the GUID it carries itself.
        problem(at, "GUID number " + std::to_string(r.guidNumber) + " defined again for another GUID (lookups keep the first)");
      }
    } else if (numbers.find(r.guidNumber) == numbers.end()) {
      // The record is still kept, without a GUID, since its bounds are known.
      problem(at, "GUID number " + std::to_string(r.guidNumber) + " before any record defines it");
    }
    a.records.push_back(std::move(r));
    at = pos;
  }
  // Taken from the last complete record, so bytes of a broken one count as lying after the end.
  a.endOfRecords = a.records.empty() ? kDvarHeaderLength : a.records.back().offset + a.records.back().length;
  if (a.headerValid && a.usedLength <= area.size()) {
    if (a.endOfRecords < a.usedLength && a.problems.empty())
      problem(a.endOfRecords, "the records end before the used length " + tools::Hex(a.usedLength));
    // Only the first byte that is not erased is reported, so leftover data gives one problem and
    // not one per byte.
    for (size_t i = a.usedLength; i < area.size(); ++i)
      if (area[i] != 0xFF) {
        problem(i, "not erased after the used length");
        break;
      }
  }
  return a;
}

namespace {

// Anything outside printable ASCII becomes a question mark, so a name cannot put control
// characters into the output.
std::string Narrow(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  return o;
}

std::string HexBytes(const std::vector<uint8_t>& v, size_t limit) {
  std::string o;
  for (size_t i = 0; i < v.size() && i < limit; ++i) {
    if (i) o += ' ';
    // Drops the two-character prefix of tools::Hex, leaving bare digits separated by spaces.
    o += tools::Hex(v[i], 2).substr(2);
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

// A flag journal: 16 two-bit cells from the low end, taken while the low bit is 0.
std::string Journal(uint32_t v) {
  if (v == 0) return "0";
  // The high bit of the last cell taken is the value, so later cells replace earlier ones.
  // 0xFFFFFFF8 has cells 00, 10, 11: the first gives 0, the second 1, the third ends the walk, and
  // the result is 1. All ones stops at the first cell and stays unset.
  std::string value = "unset";
  for (int cell = 0; cell < 16; ++cell) {
    uint32_t bits = (v >> (2 * cell)) & 3;
    if (bits & 1) break;
    value = std::to_string(bits >> 1);
  }
  return value;
}

bool IsJournal(const DecodedRecord& r) {
  // The mask looks at bits 12 to 15 only, so keys 0x1000 to 0x1FFF match, whatever the bits above
  // 15 hold. The size test also guarantees the 4 bytes that both formatters then read with Get32.
  return r.key && (*r.key & 0xF000) == 0x1000 && r.data.size() == 4;
}

}  // namespace

std::string FormatTree(const DecodedArea& a) {
  std::ostringstream s;
  s << "DVAR area, " << tools::Hex(a.size) << " bytes\n";
  // For a shorter area Decode returns before it reads any header field, so there is nothing to
  // print.
  if (a.size >= kDvarHeaderLength) {
    s << "  header: \"" << a.signature << "\", used length " << tools::Hex(a.usedLength) << ", state "
      << tools::Hex(a.state, 2)
      << (a.state == DVAR_STATE_NORMAL ? " (normal)" : a.state == DVAR_STATE_RETIRED ? " (retired)" : "") << "\n";
  }
  for (const auto& [n, g] : a.guidNumbers) s << "  GUID #" << n << ": " << tools::GuidString(g) << "\n";
  for (const auto& r : a.records) {
    s << "  " << tools::Hex(r.offset, 4) << " " << TypeName(r.type) << " #" << r.guidNumber;
    if (r.key) s << " key " << tools::Hex(*r.key, 4);
    else s << " name \"" << Narrow(r.name) << "\"" << ((r.flags & DVAR_FLAG_ASCII_NAME) ? " (8-bit)" : "");
    // The byte count is the full size, while the dump stops after 16 bytes and then shows dots.
    s << ", attributes " << tools::Hex(r.attributes) << ", " << r.data.size() << " bytes: " << HexBytes(r.data, 16);
    if (IsJournal(r)) s << " (flag journal: " << Journal(Get32(r.data.data())) << ")";
    s << "\n";
  }
  if (a.endOfRecords < a.size) s << "  free from " << tools::Hex(a.endOfRecords, 4) << ": " << a.size - a.endOfRecords << " bytes\n";
  for (const auto& p : a.problems) s << "! " << tools::Hex(p.offset) << ": " << p.text << "\n";
  return s.str();
}

std::string FormatJson(const DecodedArea& a) {
  std::ostringstream s;
  // The state is a byte, which a stream would print as a character, hence the cast to unsigned.
  // Numbers are decimal here, unlike in the tree.
  s << "{\n  \"size\": " << a.size << ",\n  \"header\": {\"signature\": " << JsonString(a.signature)
    << ", \"usedLength\": " << a.usedLength << ", \"state\": " << unsigned(a.state)
    << ", \"valid\": " << (a.headerValid ? "true" : "false") << "},\n  \"guids\": [";
  for (size_t i = 0; i < a.guidNumbers.size(); ++i)
    s << (i ? ", " : "") << "{\"number\": " << a.guidNumbers[i].first << ", \"guid\": "
      << JsonString(tools::GuidString(a.guidNumbers[i].second)) << "}";
  s << "],\n  \"records\": [";
  for (size_t i = 0; i < a.records.size(); ++i) {
    const auto& r = a.records[i];
    // Keys that do not apply are written as null, so every record has the same ones apart from
    // journal. Data is given in full because the limit passed to HexBytes is its own size.
    s << (i ? ",\n    " : "\n    ") << "{\"offset\": " << r.offset << ", \"length\": " << r.length << ", \"type\": \""
      << TypeName(r.type) << "\", \"guidNumber\": " << r.guidNumber << ", \"guid\": "
      << (r.guid ? JsonString(tools::GuidString(*r.guid)) : "null") << ", \"key\": "
      << (r.key ? std::to_string(*r.key) : "null") << ", \"name\": " << (r.key ? "null" : JsonString(Narrow(r.name)))
      << ", \"attributes\": " << r.attributes << ", \"data\": " << JsonString(HexBytes(r.data, r.data.size()));
    if (IsJournal(r)) s << ", \"journal\": " << JsonString(Journal(Get32(r.data.data())));
    s << "}";
  }
  s << "],\n  \"problems\": [";
  for (size_t i = 0; i < a.problems.size(); ++i)
    s << (i ? ", " : "") << "{\"offset\": " << a.problems[i].offset << ", \"reason\": " << JsonString(a.problems[i].text) << "}";
  s << "]\n}\n";
  return s.str();
}

}  // namespace dvar
