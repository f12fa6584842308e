// SPDX-License-Identifier: MIT
// GUIDs as text: the registry form 8-4-4-4-12, and a table of well-known names that every tool accepts
// wherever it takes a GUID (dependency expressions, file names, section GUIDs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/guid.h"
#include "pi/base.h"
#include "tools/fw/result.h"

namespace fwtool {

bool GuidIsZero(const EFI_GUID& g);
// Registry form, upper-case hex: "8C8CE578-8A3D-4F1C-9935-896185C32DD3".
std::string FormatGuid(const EFI_GUID& g);
// Parses the registry form only (no braces, no names).
std::optional<EFI_GUID> ParseGuidText(std::string_view text);

struct NamedGuid {
  const char* name;
  EFI_GUID guid;
};

// Names a user may add with a names file ("NAME GUID" per line, '#' starts a comment).
class GuidNames {
 public:
  // The built-in table of well-known PPI, file and section GUIDs.
  GuidNames();
  Status AddFromText(std::string_view text, const std::string& origin);
  Status AddFromFile(const std::string& path);
  void Add(std::string name, const EFI_GUID& guid);
  // A name from the table or the registry form.
  Result<EFI_GUID> Resolve(std::string_view text) const;
  // The table name of g, if any.
  std::optional<std::string> NameOf(const EFI_GUID& g) const;
  // "gName" when known, else the registry form.
  std::string Describe(const EFI_GUID& g) const;

  struct Entry {
    std::string name;
    EFI_GUID guid;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The built-in table, in the order it is documented.
const std::vector<NamedGuid>& WellKnownGuids();

// GUIDs the tools themselves use.
extern const EFI_GUID kVolumeTopFileGuid;  // file placed at the very end of its volume
extern const EFI_GUID kCrc32SectionGuid;   // GUID-defined section carrying a CRC-32 of its data
extern const EFI_GUID kFlashLayoutFileGuid;

}  // namespace fwtool
