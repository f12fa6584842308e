// SPDX-License-Identifier: MIT
// Firmware volumes: header with block map and checksum, the extended header with the volume name,
// file placement with alignment and pad files, the file at the top of the volume, free space filled
// with the erase value.
//
// Layout of a built volume:
//   0     header (56 bytes) and block map {blocks, block size}, {0, 0}: HeaderLength 72
//   72    with a name: a 44-byte pad file whose data is the 20-byte extended header, so ExtHeaderOffset
//         = 0x60 and the first file starts at 0x78, the next multiple of 8 after the extended header,
//         where every reader that follows the format finds it
//   ...   the files in the order given, each at a multiple of 8 and with its data aligned as asked;
//         a pad file fills each gap an alignment makes
//   end   the top file (named gEfiFirmwareVolumeTopFileGuid), when there is one, ends at the last byte,
//         with a pad file before it; otherwise free space in the erase value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi/fv.h"
#include "pi/guids.h"
#include "tools/fw/bytes.h"

namespace fwtool {

// Volume attribute bits (EFI_FVB2_*).
constexpr uint32_t kFvbReadDisabledCap = 0x00000001;
constexpr uint32_t kFvbReadEnabledCap = 0x00000002;
constexpr uint32_t kFvbReadStatus = 0x00000004;
constexpr uint32_t kFvbWriteDisabledCap = 0x00000008;
constexpr uint32_t kFvbWriteEnabledCap = 0x00000010;
constexpr uint32_t kFvbWriteStatus = 0x00000020;
constexpr uint32_t kFvbLockCap = 0x00000040;
constexpr uint32_t kFvbLockStatus = 0x00000080;
constexpr uint32_t kFvbStickyWrite = 0x00000200;
constexpr uint32_t kFvbMemoryMapped = 0x00000400;
constexpr uint32_t kFvbReadLockCap = 0x00001000;
constexpr uint32_t kFvbReadLockStatus = 0x00002000;
constexpr uint32_t kFvbWriteLockCap = 0x00004000;
constexpr uint32_t kFvbWriteLockStatus = 0x00008000;
constexpr uint32_t kFvbAlignmentMask = 0x001F0000;  // log2 of the volume's alignment
constexpr uint32_t kFvbWeakAlignment = 0x80000000;
// A read-only, memory-mapped flash volume.
constexpr uint32_t kDefaultFvAttributes = kFvbReadEnabledCap | kFvbReadStatus | kFvbStickyWrite | kFvbMemoryMapped;

constexpr uint32_t kFvHeaderLength = 72;  // header and a block map of one entry and the terminator
constexpr uint64_t kMaxVolumeSize = 0x10000000;

struct FvSpec {
  uint64_t size = 0;  // 0: the smallest multiple of blockSize that holds the files
  uint32_t blockSize = 0x1000;
  std::optional<EFI_GUID> name;  // volume name, kept in the extended header
  int erasePolarity = 1;
  uint32_t attributes = kDefaultFvAttributes;  // the polarity and alignment bits are set by the builder
  std::optional<uint64_t> base;                // address of the first byte, or
  std::optional<uint64_t> end;                 // address one past the last byte
  uint32_t fileAlignment = 8;                  // least alignment of every file's data
  EFI_GUID fileSystem = gEfiFirmwareFileSystem2Guid;
  // With the volume's address known, the PE32 and TE images of the files that run in place (SEC,
  // PEI core, PEIMs) are rebased for where they land: this applies an image's base relocations for
  // its first byte to lie at the address. Empty: images are kept as they are.
  std::function<Status(Bytes& image, uint64_t address)> rebaseImage;
};

struct FvInputFile {
  Bytes data;          // one FFS file
  std::string label;   // for messages and the map (usually its path)
  uint32_t alignment = 0;  // data alignment; 0 takes the file's attribute
};

struct FvPlacedFile {
  uint64_t offset;
  uint32_t size;
  EFI_GUID name;
  uint8_t type;
  std::string label;  // empty for pad files the builder made
};

// An image the builder rebased: where it lies and what it now says.
struct PlacedImage {
  std::string label;  // the input file's
  uint64_t address;   // of the image's first byte
  uint64_t imageBase;
  uint64_t entry;     // address of the entry point
};

struct BuiltVolume {
  Bytes image;
  std::vector<PlacedImage> images;
  std::optional<uint64_t> base;
  uint32_t alignment;  // the volume's own alignment requirement (largest file alignment, at least 8)
  uint64_t freeOffset; // first byte of free space (= size when there is none)
  std::vector<FvPlacedFile> files;
  std::vector<std::string> warnings;
};

Result<BuiltVolume> BuildVolume(const FvSpec& spec, const std::vector<FvInputFile>& files);

// Attributes as a number or as comma-separated names (read-enabled-cap, read-status, memory-mapped, ...).
Result<uint32_t> ParseFvAttributes(std::string_view text);
std::string DescribeFvAttributes(uint32_t attributes);

// A text map of the placed files, one line each: offset, address (when known), size, type, name, label;
// then the rebased images: address, image base, entry point and label.
std::string VolumeMap(const BuiltVolume& v);

}  // namespace fwtool
