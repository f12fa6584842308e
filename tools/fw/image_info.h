// SPDX-License-Identifier: MIT
// The few header fields of a PE32, PE32+ or TE image the inspector shows. Every offset is checked
// against the image size; a malformed image gives an error naming the offset.
#pragma once

#include <optional>
#include <string>

#include "tools/fw/bytes.h"

namespace fwtool {

struct ImageInfo {
  std::string format;  // "PE32", "PE32+" or "TE"
  uint16_t machine = 0;
  uint64_t imageBase = 0;
  uint32_t entryPoint = 0;  // RVA
  uint32_t sizeOfImage = 0; // 0 for TE (not recorded)
  uint16_t subsystem = 0;
  uint32_t sectionCount = 0;
  uint32_t relocationCount = 0;  // base relocations other than padding entries
  uint16_t strippedSize = 0;     // TE: header bytes the TE header stands for
  // Every section's file offset equals its RVA, so the image runs where it lies (from flash).
  bool sectionsAtRvas = true;
  std::string relocationProblem; // why the count may be short, if it may
};

struct ImageError {
  size_t offset;
  std::string reason;
};

// Decodes the image at data[0, size). On failure, `error` says where and why.
std::optional<ImageInfo> DecodeImage(const uint8_t* data, size_t size, ImageError* error);
const char* MachineName(uint16_t machine);

// The ImageBase an image must carry to run in place with its first byte (the MS-DOS header of a PE
// image, the TE header of a TE image) at `address`: RVA 0 lies there, or for TE 40 - StrippedSize
// bytes after it.
uint64_t InPlaceImageBase(const ImageInfo& info, uint64_t address);

}  // namespace fwtool
