// SPDX-License-Identifier: MIT
// GUID text forms and the table of well-known GUID names.
#include "tools/fw/guid_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pi/guids.h"
#include "tools/common/text.h"
#include "tools/fw/bytes.h"

namespace fwtool {

// Converts between GUID text and binary values, and keeps the names that may stand for a GUID.
// Each GuidNames object starts as a copy of the built-in table; Add and the two text loaders
// extend or replace entries in that copy. Resolve turns text into a GUID, trying the registry form
// before the names, while NameOf and Describe go the other way. Both directions search the entries
// from the front, so entry order decides which name is shown when two share a GUID.
const EFI_GUID kVolumeTopFileGuid = EfiGuid(0x1BA0062E, 0xC779, 0x4582, 0x8566336AE8F78F09);
const EFI_GUID kCrc32SectionGuid = EfiGuid(0xFC1BCDB0, 0x7D31, 0x49AA, 0x936AA4600D9DD083);
const EFI_GUID kFlashLayoutFileGuid = EfiGuid(0x0DCA793A, 0xEA96, 0x42D8, 0xBD7BDC7F684E38C1);

bool GuidIsZero(const EFI_GUID& g) {
  static const EFI_GUID zero{};
  return GuidEqual(g, zero);
}

std::string FormatGuid(const EFI_GUID& g) { return tools::GuidString(g); }

std::optional<EFI_GUID> ParseGuidText(std::string_view t) {
  // Groups of 8, 4, 4, 4 and 12 hex digits separated by '-'.
  static constexpr size_t kDash[] = {8, 13, 18, 23};
  // Length 36 with four dash positions leaves exactly 32 digits, so the array below can neither
  // overflow nor stay partly unset.
  if (t.size() != 36) return std::nullopt;
  uint8_t nibbles[32];
  size_t n = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == kDash[0] || i == kDash[1] || i == kDash[2] || i == kDash[3];
    char c = t[i];
    if (dash) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    nibbles[n++] = uint8_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10));
  }
  auto hex = [&](size_t from, size_t count) {
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  EFI_GUID g{};
  // The first three groups are read as numbers, the last two as eight single bytes in written
  // order. For "8C8CE578-8A3D-4F1C-9935-896185C32DD3", Data1 is 0x8C8CE578, Data4[0] is 0x99 and
  // Data4[1] is 0x35.
  g.Data1 = UINT32(hex(0, 8));
  g.Data2 = UINT16(hex(8, 4));
  g.Data3 = UINT16(hex(12, 4));
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = uint8_t(hex(16 + 2 * i, 2));
  return g;
}

const std::vector<NamedGuid>& WellKnownGuids() {
  static const std::vector<NamedGuid> table = {
      // PPIs that dependency expressions name.
      {"gEfiPeiMemoryDiscoveredPpiGuid", gEfiPeiMemoryDiscoveredPpiGuid},
      {"gEfiPeiStatusCodePpiGuid", gEfiPeiStatusCodePpiGuid},
      {"gEfiPeiResetPpiGuid", gEfiPeiResetPpiGuid},
      {"gEfiDxeIplPpiGuid", gEfiDxeIplPpiGuid},
      {"gEfiPeiLoadFilePpiGuid", gEfiPeiLoadFilePpiGuid},
      {"gEfiPeiSecurity2PpiGuid", gEfiPeiSecurity2PpiGuid},
      {"gEfiPeiDecompressPpiGuid", gEfiPeiDecompressPpiGuid},
      {"gEfiPeiLastLoadedImagePpiGuid", gEfiPeiLastLoadedImagePpiGuid},
      {"gEfiPeiFirmwareVolumeInfoPpiGuid", EfiGuid(0x49EDB1C1, 0xBF21, 0x4761, 0xBB12EB0031AABB39)},
      {"gEfiPeiStallPpiGuid", EfiGuid(0x1F4C6F90, 0xB06B, 0x48D8, 0xA201BAE5F1CD7D56)},
      {"gEfiPeiReadOnlyVariable2PpiGuid", EfiGuid(0x2AB86EF5, 0xECB5, 0x4134, 0xB5563854CA1FE1B4)},
      {"gEfiPeiReadOnlyVariablePpiGuid", EfiGuid(0x3CDC90C6, 0x13FB, 0x4A75, 0x9E7959E9DD78B9FA)},
      {"gEfiPeiBootInRecoveryModePpiGuid", EfiGuid(0x17EE496A, 0xD8E4, 0x4B9A, 0x94D1CE8272300850)},
      {"gEfiEndOfPeiSignalPpiGuid", EfiGuid(0x605EA650, 0xC65C, 0x42E1, 0xBA8091A52AB618C6)},
      {"gEfiPeiCpuIoPpiInstalledGuid", EfiGuid(0xE6AF1F7B, 0xFC3F, 0x46DA, 0xA828A3B457A44282)},
      {"gEfiPciCfg2PpiGuid", EfiGuid(0x057A449A, 0x1FDC, 0x4C06, 0xBFC9F53F6A99BB92)},
      // File system, files and sections.
      {"gEfiFirmwareFileSystem2Guid", gEfiFirmwareFileSystem2Guid},
      {"gEfiPeiAprioriFileNameGuid", gEfiPeiAprioriFileNameGuid},
      {"gEfiFirmwareVolumeTopFileGuid", kVolumeTopFileGuid},
      {"gEfiCrc32GuidedSectionExtractionGuid", kCrc32SectionGuid},
      {"gFlashLayoutFileGuid", kFlashLayoutFileGuid},
  };
  return table;
}

GuidNames::GuidNames() {
  for (const auto& e : WellKnownGuids()) entries_.push_back({e.name, e.guid});
}

// The name is the key: adding a known name replaces its GUID in place and keeps its position. The
// same GUID may appear under several names.
void GuidNames::Add(std::string name, const EFI_GUID& guid) {
  for (auto& e : entries_) {
    if (e.name == name) {
      e.guid = guid;
      return;
    }
  }
  entries_.push_back({std::move(name), guid});
}

// The cast matters because isalnum is undefined for negative char values other than EOF.
static bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Stops at the first bad line and names it as origin:line. Entries from the lines before it stay
// added.
Status GuidNames::AddFromText(std::string_view text, const std::string& origin) {
  std::istringstream in{std::string(text)};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string name, guidText, extra;
    // Blank lines and lines holding just a comment yield no word and are skipped.
    if (!(words >> name)) continue;
    // Exactly two words are accepted; a third one is an error, not ignored text.
    if (!(words >> guidText) || (words >> extra))
      return Fail(origin + ":" + std::to_string(lineNo) + ": expected 'NAME GUID'");
    for (char c : name)
      if (!IsNameChar(c)) return Fail(origin + ":" + std::to_string(lineNo) + ": bad name '" + name + "'");
    auto g = ParseGuidText(guidText);
    if (!g) return Fail(origin + ":" + std::to_string(lineNo) + ": bad GUID '" + guidText + "'");
    Add(name, *g);
  }
  return Success();
}

Status GuidNames::AddFromFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.TakeError();
  return AddFromText(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), path);
}

// Names must match exactly, including case. Text in registry form is taken as a GUID before the
// names are searched, and names loaded from text cannot contain '-', so the two do not clash.
Result<EFI_GUID> GuidNames::Resolve(std::string_view text) const {
  if (auto g = ParseGuidText(text)) return *g;
  for (const auto& e : entries_)
    if (e.name == text) return e.guid;
  return Fail("unknown GUID name '" + std::string(text) + "' (use a name from the table or the form " +
              "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
}

// The first match wins, so a user's extra name for a built-in GUID does not replace the built-in
// name in output.
std::optional<std::string> GuidNames::NameOf(const EFI_GUID& g) const {
  for (const auto& e : entries_)
    if (GuidEqual(e.guid, g)) return e.name;
  return std::nullopt;
}

std::string GuidNames::Describe(const EFI_GUID& g) const {
  if (auto n = NameOf(g)) return *n;
  return FormatGuid(g);
}

}  // namespace fwtool
