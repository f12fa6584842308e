// SPDX-License-Identifier: MIT
// DVAR areas as host code sees them: a description in text that keel-dvar builds into an area, and a
// reader that decodes any area into its records and names each problem with its offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pi/base.h"
#include "tools/fw/result.h"

namespace dvar {

enum class RecordType : uint8_t { Current = 0x05, Superseded = 0x15, Dead = 0x55 };

struct RecordSpec {
  RecordType type;
  uint16_t guid;  // index into AreaSpec::guids
  std::optional<uint32_t> key;  // keyed by number, else by name
  std::string name;
  bool asciiName = false;
  uint32_t attributes = 0x07;
  std::vector<uint8_t> data;
  uint8_t extraFlags = 0;  // flag bits without meaning in PEI (0x10)
  int line = 0;
};

struct GuidSpec {
  std::string name;
  EFI_GUID value;
};

struct AreaSpec {
  std::string origin;
  uint32_t size = 0;
  uint8_t state = 0x7C;
  std::string signature = "DVAR";
  std::optional<uint32_t> usedLength;  // the header's word; by default where the records end
  std::vector<GuidSpec> guids;
  std::vector<RecordSpec> records;
};

// Reads the text form (see board/q35/dvar.txt); errors name the line.
fwtool::Result<AreaSpec> Parse(const std::string& text, const std::string& origin);
// The area: header, the records from offset 9 with every header field complemented and the smallest
// size code that holds it, the first record of each GUID carrying it and defining its number (1, 2, ...
// in order of first use), then erased bytes (0xFF) up to the size.
fwtool::Result<std::vector<uint8_t>> Build(const AreaSpec& spec);

struct Problem {
  size_t offset;
  std::string text;
};

struct DecodedRecord {
  size_t offset, length;
  uint8_t type, flags, sizeCodes;
  uint32_t attributes, guidNumber;
  std::optional<EFI_GUID> guid;  // carried by this record
  std::optional<uint32_t> key;
  std::u16string name;
  size_t dataOffset;
  std::vector<uint8_t> data;
};

struct DecodedArea {
  size_t size = 0;
  bool headerValid = false;  // "DVAR" with state 0x7C or 0x78
  std::string signature;
  uint8_t state = 0;
  uint32_t usedLength = 0;   // as stored (complement undone)
  size_t scanEnd = 0;        // where the scan stops: the used length clamped to the area
  std::vector<DecodedRecord> records;
  std::vector<std::pair<uint32_t, EFI_GUID>> guidNumbers;  // in order of definition
  size_t endOfRecords = 0;  // offset after the last valid record
  std::vector<Problem> problems;
};

// Decodes an area by the firmware's rules (the first invalid record ends it) and reports, besides,
// what the firmware would silently ignore: a used length past the area, GUID numbers without a
// definition, bytes after the used length that are not erased.
DecodedArea Decode(const std::vector<uint8_t>& area);

std::string FormatTree(const DecodedArea& a);
std::string FormatJson(const DecodedArea& a);

}  // namespace dvar
