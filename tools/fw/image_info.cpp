// SPDX-License-Identifier: MIT
// PE32, PE32+ and TE header decoding for the inspector.
#include "tools/fw/image_info.h"

#include <vector>

#if KEEL_FWTOOL_PE
#include "tools/image/pe_lib.h"
#endif

namespace fwtool {
namespace {

constexpr uint32_t kRelocDir = 5;

struct SectionMap {
  uint32_t va, virtualSize, rawOffset, rawSize;
};

// File offset of an RVA inside one of the image's sections; `adjust` is added for TE images.
std::optional<size_t> RvaToOffset(const std::vector<SectionMap>& sections, uint32_t rva, int64_t adjust) {
  for (const auto& s : sections) {
    uint32_t span = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
    if (rva >= s.va && rva - s.va < span) {
      int64_t off = int64_t(s.rawOffset) + (rva - s.va) + adjust;
      if (off < 0) return std::nullopt;
      return size_t(off);
    }
  }
  return std::nullopt;
}

// Counts entries of the base relocation blocks at [off, off + size) of the file.
void CountRelocations(const uint8_t* d, size_t n, size_t off, uint32_t size, ImageInfo& info) {
  if (off > n || size > n - off) {
    info.relocationProblem = "relocation directory runs past the end of the image";
    return;
  }
  size_t end = off + size;
  while (end - off >= 8) {
    uint32_t blockSize = Get32(d + off + 4);
    if (blockSize < 8 || blockSize > end - off) {
      info.relocationProblem = "relocation block at offset " + std::to_string(off) + " has a bad size";
      return;
    }
    for (size_t e = off + 8; e + 2 <= off + blockSize; e += 2)
      if ((Get16(d + e) >> 12) != 0) ++info.relocationCount;
    off += blockSize;
  }
}

std::vector<SectionMap> ReadSections(const uint8_t* d, size_t n, size_t at, uint32_t count) {
  std::vector<SectionMap> out;
  for (uint32_t i = 0; i < count && at + 40 <= n; ++i, at += 40)
    out.push_back({Get32(d + at + 12), Get32(d + at + 8), Get32(d + at + 20), Get32(d + at + 16)});
  return out;
}

std::optional<ImageInfo> DecodePe(const uint8_t* d, size_t n, ImageError* err) {
  auto fail = [&](size_t off, const char* why) {
    *err = {off, why};
    return std::nullopt;
  };
  if (n < 0x40) return fail(0, "image too small for a DOS header");
  uint32_t peOff = Get32(d + 0x3C);
  if (peOff > n || n - peOff < 24) return fail(0x3C, "PE header offset points outside the image");
  if (Get32(d + peOff) != 0x00004550) return fail(peOff, "no \"PE\\0\\0\" signature");
  ImageInfo info;
  size_t coff = peOff + 4;
  info.machine = Get16(d + coff);
  info.sectionCount = Get16(d + coff + 2);
  uint16_t optSize = Get16(d + coff + 16);
  size_t opt = coff + 20;
  if (optSize < 2 || n - opt < optSize) return fail(coff + 16, "optional header runs past the end of the image");
  uint16_t magic = Get16(d + opt);
  size_t dirCountAt, dirs;
  if (magic == 0x10B) {
    info.format = "PE32";
    if (optSize < 96) return fail(opt, "PE32 optional header too small");
    info.imageBase = Get32(d + opt + 28);
    dirCountAt = opt + 92;
    dirs = opt + 96;
  } else if (magic == 0x20B) {
    info.format = "PE32+";
    if (optSize < 112) return fail(opt, "PE32+ optional header too small");
    info.imageBase = Get64(d + opt + 24);
    dirCountAt = opt + 108;
    dirs = opt + 112;
  } else {
    return fail(opt, "unknown optional header magic");
  }
  info.entryPoint = Get32(d + opt + 16);
  info.sizeOfImage = Get32(d + opt + 56);
  info.subsystem = Get16(d + opt + 68);
  uint32_t dirCount = Get32(d + dirCountAt);
  size_t sectionTable = opt + optSize;
  auto sections = ReadSections(d, n, sectionTable, info.sectionCount);
  if (sections.size() != info.sectionCount) info.relocationProblem = "section table runs past the end of the image";
  for (const auto& sec : sections)
    if (sec.rawSize && sec.rawOffset != sec.va) info.sectionsAtRvas = false;
  if (dirCount > kRelocDir && dirs + 8 * (kRelocDir + 1) <= opt + optSize) {
    uint32_t rva = Get32(d + dirs + 8 * kRelocDir), size = Get32(d + dirs + 8 * kRelocDir + 4);
    if (size) {
      auto off = RvaToOffset(sections, rva, 0);
      if (!off) info.relocationProblem = "relocation directory is in no section";
      else CountRelocations(d, n, *off, size, info);
    }
  }
  return info;
}

std::optional<ImageInfo> DecodeTe(const uint8_t* d, size_t n, ImageError* err) {
  constexpr size_t kTeHeader = 40;
  if (n < kTeHeader) {
    *err = {0, "image too small for a TE header"};
    return std::nullopt;
  }
  ImageInfo info;
  info.format = "TE";
  info.machine = Get16(d + 2);
  info.sectionCount = d[4];
  info.subsystem = d[5];
  uint16_t stripped = Get16(d + 6);
  info.entryPoint = Get32(d + 8);
  info.imageBase = Get64(d + 16);
  info.strippedSize = stripped;
  auto sections = ReadSections(d, n, kTeHeader, info.sectionCount);
  if (sections.size() != info.sectionCount) info.relocationProblem = "section table runs past the end of the image";
  for (const auto& sec : sections)
    if (sec.rawSize && sec.rawOffset != sec.va) info.sectionsAtRvas = false;
  uint32_t rva = Get32(d + 24), size = Get32(d + 28);
  if (size) {
    // Section file offsets are those of the original PE file, before the stripped headers.
    auto off = RvaToOffset(sections, rva, int64_t(kTeHeader) - stripped);
    if (!off) info.relocationProblem = "relocation directory is in no section";
    else CountRelocations(d, n, *off, size, info);
  }
  return info;
}

}  // namespace

std::optional<ImageInfo> DecodeImage(const uint8_t* data, size_t size, ImageError* error) {
  ImageError local;
  ImageError* err = error ? error : &local;
#if KEEL_FWTOOL_PE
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
#endif
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z') return DecodePe(data, size, err);
  if (size >= 2 && data[0] == 'V' && data[1] == 'Z') return DecodeTe(data, size, err);
  *err = {0, "neither a PE/COFF (\"MZ\") nor a TE (\"VZ\") image"};
  return std::nullopt;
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
