// SPDX-License-Identifier: MIT
// The table of compression methods.
#include "tools/fw/compression.h"

namespace fwtool {
namespace {

Result<Bytes> Identity(const Bytes& data) { return data; }

}  // namespace

const std::vector<CompressionMethod>& CompressionMethods() {
  // Type 1 (EFI standard) and type 2 (LZMA with the 13-byte .lzma header) join this table with their
  // encoders from tools/compress/.
  static const std::vector<CompressionMethod> table = {
      {"none", 0x00, Identity, Identity},
  };
  return table;
}

const CompressionMethod* FindCompressionMethod(std::string_view name) {
  for (const auto& m : CompressionMethods())
    if (name == m.name) return &m;
  return nullptr;
}

const CompressionMethod* FindCompressionMethod(uint8_t type) {
  for (const auto& m : CompressionMethods())
    if (m.type == type) return &m;
  return nullptr;
}

}  // namespace fwtool
