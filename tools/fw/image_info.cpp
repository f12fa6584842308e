// SPDX-License-Identifier: MIT
// PE32, PE32+ and TE header decoding for the inspector.
#include "tools/fw/image_info.h"

#include <vector>

#include "tools/image/pe_lib.h"

namespace fwtool {

std::optional<ImageInfo> DecodeImage(const uint8_t* data, size_t size, ImageError* error) {
  ImageError local;
  ImageError* err = error ? error : &local;
  // The image tools' decoder, shared with keel-image, so both tools read an image the same way.
  peimage::ImageSummary summary;
  peimage::Status status = peimage::Decode(peimage::Bytes(data, data + size), &summary);
  if (!status) {
    *err = {0, status.error};
    return std::nullopt;
  }
  ImageInfo info;
  info.format = summary.format;
  info.machine = summary.machine;
  info.imageBase = summary.imageBase;
  info.entryPoint = summary.entryPoint;
  info.sizeOfImage = summary.sizeOfImage;
  info.subsystem = summary.subsystem;
  info.sectionCount = uint32_t(summary.sections.size());
  info.relocationCount = summary.relocations;
  info.strippedSize = summary.strippedSize;
  for (const auto& sec : summary.sections)
    if (sec.sizeOfRawData && sec.pointerToRawData != sec.virtualAddress) info.sectionsAtRvas = false;
  return info;
}

uint64_t InPlaceImageBase(const ImageInfo& info, uint64_t address) {
  if (info.format == "TE") return address + 40 - info.strippedSize;
  return address;
}

const char* MachineName(uint16_t machine) {
  switch (machine) {
    case 0x014C: return "IA32";
    case 0x8664: return "X64";
    case 0x01C2: return "ARM";
    case 0xAA64: return "AARCH64";
    case 0x0EBC: return "EBC";
    default: return "unknown";
  }
}

}  // namespace fwtool
