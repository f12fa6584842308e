// SPDX-License-Identifier: MIT
// Taking images apart and putting them back: the files of the top-level volumes of a volume or flash
// image chosen by GUID, user-interface name, type or path; the sections of a file (searched through
// compressed and GUID-defined encapsulations) and their bodies; removing, replacing and adding files.
//
// Every change keeps the other files where they are (images that run in place stay valid): a removed
// file becomes a pad file, or erased space when it was the last; a replacement that fits takes the old
// file's place; an added file goes into the first pad file or free space with room for it, with its
// data alignment. After each change the volume is read again and must hold no new problem.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/fw/bytes.h"
#include "tools/fw/guid_text.h"
#include "tools/fw/inspect.h"

namespace fwtool {

// Which file. A path is "V/F": the index of the volume in the image and of the file in the volume,
// as ListFiles prints them. Otherwise the index-th file (from 0) that matches every given criterion.
struct FileSelector {
  std::optional<EFI_GUID> guid;
  std::string uiName;
  std::optional<uint8_t> type;
  std::string path;
  unsigned index = 0;
  bool empty() const { return !guid && uiName.empty() && !type && path.empty(); }
};

struct FileRef {
  size_t volume = 0, file = 0;
};

// The user-interface name of a file, empty when it has none (first UI section, any depth).
std::string FileUiName(const FileNode& f);

Result<FileRef> FindFile(const InspectReport& report, const FileSelector& selector, const GuidNames& names);

// One line per file of the top-level volumes: PATH OFFSET SIZE TYPE NAME UI-NAME, with a header.
std::string ListFiles(const InspectReport& report, const GuidNames& names);

// Which section of a file: the index-th (from 0) of a type in depth-first order through expanded
// encapsulations, or a path "S/S/..." of section indices (children of an encapsulation follow its index).
struct SectionSelector {
  std::optional<uint8_t> type;
  std::string path;
  unsigned index = 0;
};

// The whole section (headers included), or with body set what it carries: an image, the text, the
// data after a FREEFORM_SUBTYPE_GUID's GUID, the expanded contents of an encapsulation.
Result<Bytes> ExtractSection(const Bytes& file, uint32_t headerSize, const SectionSelector& selector, bool body);

// Parses a section type name ("pe32", "te", "ui", "raw", "dxe-depex", ...) or a number.
Result<uint8_t> ParseSectionType(std::string_view text);

// Applies an image's base relocations for its first byte to lie at an address (keel-fv's rebasing).
using RebaseFunction = std::function<Status(Bytes& image, uint64_t address)>;

// Edits of the volume `ref.volume` of `image` (the bytes the report was made from). `base` is the
// address of the image's first byte when known: in an in-place volume the images of a placed file
// are rebased for where they land.
struct EditContext {
  std::optional<uint64_t> base;
  RebaseFunction rebase;
};
Status RemoveFile(Bytes& image, const InspectReport& report, const FileRef& ref);
Status ReplaceFile(Bytes& image, const InspectReport& report, const FileRef& ref, const Bytes& file,
                   const EditContext& context);
// Adds the file to volume `volume`; refused when another file there has its name or nothing has room.
Status AddFile(Bytes& image, const InspectReport& report, size_t volume, const Bytes& file, const EditContext& context);

}  // namespace fwtool
