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
  std::string relocationProblem; // why the count may be short, if it may
};

struct ImageError {
  size_t offset;
  std::string reason;
};

// Decodes the image at data[0, size). On failure, `error` says where and why.
std::optional<ImageInfo> DecodeImage(const uint8_t* data, size_t size, ImageError* error);
const char* MachineName(uint16_t machine);

}  // namespace fwtool
