// SPDX-License-Identifier: MIT
// Compression methods of COMPRESSION sections. Each row names a method, its CompressionType byte and
// its encoder (and decoder, for the inspector). A new method is one more row in the table of
// compression.cpp; the section builder, keel-sec and the inspector pick it up by name.
#pragma once

#include <string_view>
#include <vector>

#include "pi/fv.h"
#include "tools/fw/bytes.h"

namespace fwtool {

struct CompressionMethod {
  const char* name;  // as given to keel-sec --compression
  uint8_t type;      // CompressionType byte of the section
  // Encodes a section stream; null when this build cannot encode the method.
  Result<Bytes> (*encode)(const Bytes& plain);
  // Decodes the data after the section header; null when this build cannot decode it. sizeHint is
  // the decoded length the section states (a compression section's UncompressedLength), 0 when it
  // states none; it is used when the stream's own header leaves the size unknown.
  Result<Bytes> (*decode)(const Bytes& packed, uint32_t sizeHint);
};

const std::vector<CompressionMethod>& CompressionMethods();

// Type 1 data decoded with the foundation's decoder, naming the form it was: "uefi" (4-bit
// position-set count) or "tiano" (5-bit).
struct EfiDecoded {
  Bytes data;
  const char* form;
};
Result<EfiDecoded> DecodeEfiWithForm(const Bytes& packed);
const CompressionMethod* FindCompressionMethod(std::string_view name);
const CompressionMethod* FindCompressionMethod(uint8_t type);

}  // namespace fwtool
