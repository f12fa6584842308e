// SPDX-License-Identifier: MIT
// The inspector's model of a volume or a flash image: volumes found by signature, their files,
// sections (nested ones expanded where they can be), images and dependency expressions, and every
// problem met, with its offset and reason. Parsing never reads outside the input and always ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pi/guids.h"
#include "tools/fw/bytes.h"
#include "tools/fw/depex.h"
#include "tools/fw/guid_text.h"
#include "tools/fw/image_info.h"

namespace fwtool {

// The FFS3 file system of volumes that may hold large files.
inline constexpr EFI_GUID kFfs3FileSystemGuid = EfiGuid(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD6F1E9689E7349A);

struct Problem {
  uint64_t offset;  // from the start of the input (or of the decoded data, see SectionNode::decoded)
  std::string reason;
};

struct VolumeNode;

// One entry of a flash layout table found in the input.
struct LayoutEntry {
  uint64_t address = 0;
  uint32_t offset = 0, size = 0, type = 0, attributes = 0;
};

struct SectionNode {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t type = 0;
  uint8_t headerSize = 4;  // 8 with an extended size
  std::optional<EFI_GUID> guid;  // GUID-defined: its GUID; FREEFORM_SUBTYPE_GUID: the sub-type
  uint16_t guidAttributes = 0;
  uint16_t dataOffset = 0;
  std::optional<uint8_t> compressionType;
  std::string form;  // of a type-1 stream that decoded: "uefi" or "tiano"
  uint32_t uncompressedLength = 0;
  bool decoded = false;  // children come from decoded data; their offsets are inside it
  std::string text;      // USER_INTERFACE name, VERSION string
  uint16_t buildNumber = 0;
  std::optional<ImageInfo> image;
  std::optional<DecodedDepex> depex;
  std::vector<EFI_GUID> aprioriNames;  // RAW section of the apriori file
  std::vector<LayoutEntry> layout;      // the flash layout table (FREEFORM_SUBTYPE_GUID gFlashLayoutFileGuid)
  std::string note;                    // why the content was not expanded, and similar remarks
  std::vector<SectionNode> children;
  std::vector<VolumeNode> volumes;  // FIRMWARE_VOLUME_IMAGE
  std::vector<Problem> problems;
  std::vector<Problem> warnings;  // a nested volume off the alignment its attributes ask for
};

struct FileNode {
  uint64_t offset = 0;
  uint32_t size = 0;
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t rawState = 0;
  uint8_t headerSize = 24;  // 32 for a large file (FFS_ATTRIB_LARGE_FILE, FFS3)
  std::string state;  // valid, marked-for-update, deleted, header-invalid
  bool headerChecksumOk = true;
  std::optional<bool> fileChecksumOk;  // only when FFS_ATTRIB_CHECKSUM is set
  std::vector<SectionNode> sections;
  std::vector<Problem> problems;
  std::vector<Problem> warnings;  // images that cannot run where they sit in an in-place volume
};

struct VolumeNode {
  uint64_t offset = 0;
  uint64_t length = 0;
  EFI_GUID fileSystem{};
  uint32_t attributes = 0;
  int erasePolarity = 0;
  uint16_t headerLength = 0;
  uint16_t checksum = 0;
  bool checksumOk = false;
  uint8_t revision = 0;
  std::vector<std::pair<uint32_t, uint32_t>> blockMap;  // {blocks, length}
  std::optional<EFI_GUID> name;
  uint32_t extHeaderOffset = 0;
  uint32_t extHeaderSize = 0;
  std::vector<FileNode> files;
  uint64_t freeOffset = 0;  // start of the free space
  uint64_t freeSize = 0;
  std::vector<Problem> problems;
  std::optional<uint64_t> address;  // flash address of the header, when the input's base is known
  bool inPlace = false;             // its images run where they lie (a pre-memory volume)
};

// Bytes outside every volume of a flash image that are not erased.
struct DataRegion {
  uint64_t offset = 0, size = 0;
};

struct InspectReport {
  uint64_t size = 0;
  std::optional<uint64_t> base;  // flash address of the input's first byte
  std::vector<VolumeNode> volumes;
  // A lone FFS file or section list (an input without a volume): what it holds.
  std::vector<FileNode> files;
  std::vector<SectionNode> sections;
  std::vector<LayoutEntry> layout;  // a flash layout table file on its own (keel-layout's output)
  std::vector<DataRegion> outside;  // non-erased bytes outside the volumes (flash images only)
  std::vector<Problem> problems;    // outside every volume
  size_t ProblemCount() const;
  size_t WarningCount() const;
};

struct InspectOptions {
  const GuidNames* names = nullptr;  // for decoding dependency expressions; the built-in table if null
  uint32_t scanStep = 8;             // volumes are looked for at multiples of this
  // Flash address of the input's first byte. Without it, a flash image (an input that is not one
  // volume) is taken to end at 4 GiB, as the boot flash does.
  std::optional<uint64_t> base;
};

// Finds every volume of the input (a single volume or a flash image) and parses it.
InspectReport InspectImage(const uint8_t* data, size_t size, const InspectOptions& options = {});
// Parses the volume at `offset`.
VolumeNode InspectVolume(const uint8_t* data, size_t size, uint64_t offset, const InspectOptions& options = {});

// Output forms.
std::string FormatTree(const InspectReport& report, const GuidNames& names);
std::string FormatJson(const InspectReport& report, const GuidNames& names);

}  // namespace fwtool
