// SPDX-License-Identifier: MIT
// A reader of stored PE32 and TE images for tests, written from the PE/COFF and TE format tables
// and sharing nothing with the loader: the headers' fields, the section table with file offsets
// kept apart from RVAs, and the base relocation targets. Tests use it to check a loaded image byte
// for byte against the file it came from.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pefile {

using Bytes = std::vector<uint8_t>;

// Little-endian fields; a read past the end gives 0 and is noted in *outside.
inline uint16_t U16(const Bytes& b, size_t at, bool* outside = nullptr) {
  if (at + 2 > b.size()) {
    if (outside) *outside = true;
    return 0;
  }
  return uint16_t(b[at] | b[at + 1] << 8);
}
inline uint32_t U32(const Bytes& b, size_t at, bool* outside = nullptr) {
  return uint32_t(U16(b, at, outside)) | uint32_t(U16(b, at + 2, outside)) << 16;
}

struct SectionHeader {
  std::string name;
  uint32_t virtualSize, virtualAddress, sizeOfRawData, pointerToRawData, characteristics;
};

struct Relocation {
  uint32_t rva;
  uint16_t type;  // 3 HIGHLOW, 10 DIR64, 0 padding
};

struct Image {
  bool te = false;
  uint16_t machine = 0, subsystem = 0, characteristics = 0, dllCharacteristics = 0;
  uint32_t peOffset = 0;         // the PE signature (PE only)
  uint16_t strippedSize = 0;     // TE only
  uint32_t entry = 0;            // AddressOfEntryPoint (RVA)
  uint64_t imageBase = 0;        // the address of RVA 0 the image was linked for
  uint32_t sectionAlignment = 0, fileAlignment = 0, sizeOfImage = 0, sizeOfHeaders = 0;
  uint32_t relocRva = 0, relocSize = 0, debugRva = 0, debugSize = 0;
  std::vector<SectionHeader> sections;
  // TE keeps the PE file offsets and RVAs; its file lies StrippedSize - 40 bytes below both.
  int64_t FileShift() const { return te ? 40 - int64_t(strippedSize) : 0; }
  // The file offset of an RVA, through the section that holds it; nullopt when none does.
  std::optional<uint64_t> FileOffsetOf(uint32_t rva) const {
    for (const SectionHeader& s : sections) {
      if (rva >= s.virtualAddress && rva - s.virtualAddress < s.sizeOfRawData)
        return uint64_t(int64_t(s.pointerToRawData) + (rva - s.virtualAddress) + FileShift());
    }
    return std::nullopt;
  }
};

// Decodes the headers of a PE32 (with or without an MS-DOS stub) or TE image; nullopt when they do
// not fit the bytes.
inline std::optional<Image> Read(const Bytes& b) {
  Image img;
  bool bad = false;
  auto u16 = [&](size_t at) { return U16(b, at, &bad); };
  auto u32 = [&](size_t at) { return U32(b, at, &bad); };
  uint32_t table;
  uint32_t count;
  if (b.size() >= 40 && b[0] == 'V' && b[1] == 'Z') {
    img.te = true;
    img.machine = u16(2);
    count = b[4];
    img.subsystem = b[5];
    img.strippedSize = u16(6);
    img.entry = u32(8);
    img.imageBase = uint64_t(u32(16)) | uint64_t(u32(20)) << 32;
    img.relocRva = u32(24);
    img.relocSize = u32(28);
    img.debugRva = u32(32);
    img.debugSize = u32(36);
    img.sectionAlignment = 0x1000;
    table = 40;
  } else {
    uint32_t pe = (b.size() >= 0x40 && b[0] == 'M' && b[1] == 'Z') ? u32(0x3C) : 0;
    if (u32(pe) != 0x00004550) return std::nullopt;
    img.peOffset = pe;
    img.machine = u16(pe + 4);
    count = u16(pe + 6);
    uint16_t optionalSize = u16(pe + 20);
    img.characteristics = u16(pe + 22);
    const uint32_t op = pe + 24;
    if (u16(op) != 0x10B) return std::nullopt;  // PE32 only
    img.entry = u32(op + 16);
    img.imageBase = u32(op + 28);
    img.sectionAlignment = u32(op + 32);
    img.fileAlignment = u32(op + 36);
    img.sizeOfImage = u32(op + 56);
    img.sizeOfHeaders = u32(op + 60);
    img.subsystem = u16(op + 68);
    img.dllCharacteristics = u16(op + 70);
    uint32_t directories = u32(op + 92);
    if (directories > 5) {
      img.relocRva = u32(op + 96 + 8 * 5);
      img.relocSize = u32(op + 96 + 8 * 5 + 4);
    }
    if (directories > 6) {
      img.debugRva = u32(op + 96 + 8 * 6);
      img.debugSize = u32(op + 96 + 8 * 6 + 4);
    }
    table = op + optionalSize;
  }
  for (uint32_t i = 0; i < count && !bad; ++i) {
    size_t at = table + 40 * size_t(i);
    if (at + 40 > b.size()) return std::nullopt;
    SectionHeader s;
    size_t n = 0;
    while (n < 8 && b[at + n] != 0) ++n;
    s.name.assign(reinterpret_cast<const char*>(&b[at]), n);
    s.virtualSize = u32(at + 8);
    s.virtualAddress = u32(at + 12);
    s.sizeOfRawData = u32(at + 16);
    s.pointerToRawData = u32(at + 20);
    s.characteristics = u32(at + 36);
    img.sections.push_back(s);
  }
  if (bad) return std::nullopt;
  return img;
}

// The entries of the base relocation blocks, read from the file through the section that holds
// the directory; empty when the directory lies in no section's raw data.
inline std::vector<Relocation> Relocations(const Bytes& b, const Image& img) {
  std::vector<Relocation> out;
  std::optional<uint64_t> start = img.FileOffsetOf(img.relocRva);
  if (img.relocSize == 0 || !start) return out;
  uint64_t at = *start, end = *start + img.relocSize;
  while (at + 8 <= end && end <= b.size()) {
    uint32_t page = U32(b, size_t(at)), size = U32(b, size_t(at) + 4);
    if (size < 8) break;
    for (uint32_t e = 8; e + 2 <= size; e += 2) {
      uint16_t entry = U16(b, size_t(at + e));
      out.push_back({page + (entry & 0xFFFu), uint16_t(entry >> 12)});
    }
    at += size;
  }
  return out;
}

}  // namespace pefile
