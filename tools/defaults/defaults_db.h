// SPDX-License-Identifier: MIT
// The defaults database as the board describes it in text, the checks that refuse a description
// breaking a sort order or a size rule, the binary table the firmware carries, a C++ source holding
// it, and a reader of binary tables that reports what is wrong with them and where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pi/base.h"
#include "tools/fw/result.h"

namespace defaults {

struct GuidEntry {
  std::string name;
  EFI_GUID value;
  int line;
};

struct FieldEntry {
  uint32_t id;
  uint16_t guid;  // index into Description::guids
  uint32_t offset, size;
  int line;
};

struct VariableEntry {
  std::string name;
  uint16_t guid;
  uint32_t size;
  std::vector<FieldEntry> fields;
  int line;
};

struct WholeEntry {
  std::string name;
  uint16_t guid;
  bool fromFields;  // FILL bytes, then each field's item value on top
  uint8_t fill;
  std::vector<uint8_t> bytes;  // explicit contents
  int line;
};

struct ItemEntry {
  uint32_t id;
  std::vector<uint8_t> value;
  int line;
};

struct GroupEntry {
  uint16_t guid;
  std::vector<ItemEntry> items;
  int line;
};

struct Description {
  std::string origin;  // file name for messages
  std::vector<GuidEntry> guids;
  std::vector<std::string> names;
  std::vector<int> nameLines;
  std::vector<VariableEntry> variables;
  std::vector<WholeEntry> wholes;
  std::vector<GroupEntry> groups;
};

// Reads the text form (see board/q35/defaults.txt). Syntax errors name the line.
fwtool::Result<Description> Parse(const std::string& text, const std::string& origin);

// Checks every order and size rule and lays the database out. Errors name the line they come from.
fwtool::Result<std::vector<uint8_t>> Build(const Description& d);

// A freestanding C++ source defining `extern const UINT8 SYMBOL[]` with the table, 8-byte aligned.
std::string CppSource(const std::vector<uint8_t>& database, const std::string& symbol, const std::string& origin);

// Keys ordered as the firmware's bisection searches expect.
int CompareGuidBytes(const EFI_GUID& a, const EFI_GUID& b);  // 16 bytes, each a signed 8-bit value
int CompareNames(const std::u16string& a, const std::u16string& b);  // by code unit, a prefix first

// ---- Reading a binary table -------------------------------------------------------------------------

struct Problem {
  size_t offset;  // from the start of the table
  std::string text;
};

struct DecodedItem {
  uint32_t id;
  size_t dataOffset;  // into the data pool
  std::vector<uint8_t> value;
};

struct DecodedGroup {
  EFI_GUID guid;
  std::vector<DecodedItem> items;
};

struct DecodedVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t size, fieldCount;
  uint16_t hasWholeDefault;
};

struct DecodedField {
  uint32_t id;
  uint16_t guidIndex, offset, size, variableIndex;
};

struct DecodedWhole {
  std::u16string name;
  EFI_GUID guid;
  size_t dataOffset;
  std::vector<uint8_t> value;
};

struct Decoded {
  uint16_t counts[8] = {};
  size_t size = 0;  // bytes the header's counts call for
  std::vector<EFI_GUID> guids;
  std::vector<std::u16string> namePool;  // in pool order
  std::vector<DecodedVariable> variables;
  std::vector<DecodedField> fields;
  std::vector<uint16_t> fieldOrder;
  std::vector<DecodedGroup> groups;
  std::vector<DecodedWhole> wholes;
  std::vector<Problem> problems;
};

// Decodes a table; every entry that points outside the table or breaks an order is a problem, and
// decoding goes on wherever its bounds stay known.
Decoded Decode(const std::vector<uint8_t>& table);

// The tree a person reads, or JSON; problems as "! OFFSET: reason" lines (JSON: a "problems" array).
std::string FormatTree(const Decoded& d);
std::string FormatJson(const Decoded& d);

std::string GuidText(const EFI_GUID& g);

}  // namespace defaults
