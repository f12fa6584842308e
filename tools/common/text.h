// SPDX-License-Identifier: MIT
// Hexadecimal and GUID text as std::string for the host tools, over the base library's formatters
// (core/base/hex.h), so that the tools print numbers and GUIDs exactly as the firmware does.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/hex.h"

namespace tools {

// "0x" and upper-case digits, at least minDigits of them: Hex(0x1F) is "0x1F", Hex(0x1F, 4) "0x001F".
inline std::string Hex(uint64_t value, uint32_t minDigits = 1) {
  char text[19];
  HexToText(text, sizeof text, value, minDigits);
  return text;
}

// The registry form, upper case.
inline std::string GuidString(const EFI_GUID& guid) {
  char text[kGuidTextSize];
  GuidToText(text, sizeof text, guid);
  return text;
}

}  // namespace tools
