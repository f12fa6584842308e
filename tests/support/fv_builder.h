// SPDX-License-Identifier: MIT
// Builds small firmware volumes, files, sections and dependency expressions in memory for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "pi/fv.h"

namespace fvb {

using Bytes = std::vector<uint8_t>;

// A distinct, recognisable GUID per number.
EFI_GUID Guid(uint32_t n);
Bytes GuidBytes(const EFI_GUID& g);

// Sections: the 4-byte common header (24-bit size, type) and the body.
Bytes Section(uint8_t type, const Bytes& body);
// A GUID-defined section: 24-byte header (DataOffset 24) followed by the enclosed section stream.
Bytes GuidedSection(const EFI_GUID& definition, const Bytes& inner,
                    uint16_t attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
// A compression section: 9-byte header followed by the payload as it is stored.
Bytes CompressionSection(uint8_t compressionType, const Bytes& payload, uint32_t uncompressedLength = 0);
// Sections one after another, each started at 4-byte alignment from the first.
Bytes Sections(std::initializer_list<Bytes> list);
Bytes Concat(std::initializer_list<Bytes> list);

// Dependency-expression programs.
Bytes Push(const EFI_GUID& g);
Bytes Op(uint8_t opcode);
Bytes DepexSection(const Bytes& program);

// The logical state of a valid file (construction, header valid, data valid), before erase polarity.
constexpr uint8_t kStateValid = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

struct File {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_FREEFORM;
  Bytes data;                      // the file's sections
  uint8_t attributes = 0;
  uint8_t state = kStateValid;     // logical state bits; complemented when the volume's polarity is 1
  bool badChecksum = false;        // header checksum off by one
  std::optional<uint32_t> size;    // overrides the 24-bit Size field
};

// The file's bytes: 24-byte header (checksum made valid unless asked otherwise) and data.
Bytes FileBytes(const File& f, bool erasePolarity);

struct VolumeOptions {
  bool erasePolarity = false;
  std::optional<EFI_GUID> name;        // adds an extended header with this FvName
  uint32_t extHeaderSize = 20;         // ExtHeaderSize of that header
  EFI_GUID format = {};                // FileSystemGuid; file system 2 when left zero
  uint32_t length = 0;                 // total length (and FvLength) when not zero
  std::optional<uint64_t> fvLength;    // overrides the FvLength field only
  // Offset of the first file when set: right after the extended header, say, off the 8-byte grid.
  std::optional<size_t> firstFile;
};

class Volume {
 public:
  explicit Volume(VolumeOptions options = {}) : options_(options) {}
  // Appends a file at the next 8-byte aligned position (relative to the first file).
  Volume& Add(const File& f);
  // Appends raw bytes at the next 8-byte aligned position.
  Volume& AddRaw(const Bytes& b);
  // The whole volume; free space is filled with the erased byte.
  Bytes Build() const;
  // Offsets of the added items in the built volume, in order.
  std::vector<size_t> Offsets() const;
  static constexpr uint16_t kHeaderLength = 72;  // header with a two-entry block map

 private:
  size_t FirstFile() const;
  VolumeOptions options_;
  std::vector<Bytes> items_;
};

}  // namespace fvb
