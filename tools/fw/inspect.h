// SPDX-License-Identifier: MIT
// The inspector's model of a volume or a flash image: volumes found by signature, their files,
// sections (nested ones expanded where they can be), images and dependency expressions, and every
// problem met, with its offset and reason. Parsing never reads outside the input and always ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/fw/bytes.h"
#include "tools/fw/depex.h"
#include "tools/fw/guid_text.h"
#include "tools/fw/image_info.h"

namespace fwtool {

struct Problem {
  uint64_t offset;  // from the start of the input (or of the decoded data, see SectionNode::decoded)
  std::string reason;
};

struct VolumeNode;

struct SectionNode {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t type = 0;
  std::optional<EFI_GUID> guid;  // GUID-defined: its GUID; FREEFORM_SUBTYPE_GUID: the sub-type
  uint16_t guidAttributes = 0;
  uint16_t dataOffset = 0;
  std::optional<uint8_t> compressionType;
  uint32_t uncompressedLength = 0;
  bool decoded = false;  // children come from decoded data; their offsets are inside it
  std::string text;      // USER_INTERFACE name, VERSION string
  uint16_t buildNumber = 0;
  std::optional<ImageInfo> image;
  std::optional<DecodedDepex> depex;
  std::vector<EFI_GUID> aprioriNames;  // RAW section of the apriori file
  std::string note;                    // why the content was not expanded, and similar remarks
  std::vector<SectionNode> children;
  std::vector<VolumeNode> volumes;  // FIRMWARE_VOLUME_IMAGE
  std::vector<Problem> problems;
};

struct FileNode {
  uint64_t offset = 0;
  uint32_t size = 0;
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t rawState = 0;
  std::string state;  // valid, marked-for-update, deleted, header-invalid
  bool headerChecksumOk = true;
  std::optional<bool> fileChecksumOk;  // only when FFS_ATTRIB_CHECKSUM is set
  std::vector<SectionNode> sections;
  std::vector<Problem> problems;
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
};

struct InspectReport {
  uint64_t size = 0;
  std::vector<VolumeNode> volumes;
  std::vector<Problem> problems;  // outside every volume
  size_t ProblemCount() const;
};

struct InspectOptions {
  const GuidNames* names = nullptr;  // for decoding dependency expressions; the built-in table if null
  uint32_t scanStep = 8;             // volumes are looked for at multiples of this
};

// Finds every volume of the input (a single volume or a flash image) and parses it.
InspectReport InspectImage(const uint8_t* data, size_t size, const InspectOptions& options = {});
// Parses the volume at `offset`.
VolumeNode InspectVolume(const uint8_t* data, size_t size, uint64_t offset, const InspectOptions& options = {});

// Output forms.
std::string FormatTree(const InspectReport& report, const GuidNames& names);
std::string FormatJson(const InspectReport& report, const GuidNames& names);

}  // namespace fwtool
