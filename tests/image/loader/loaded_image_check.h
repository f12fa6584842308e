// SPDX-License-Identifier: MIT
// Checks a loaded image byte for byte against the file it was loaded from, read by the independent
// reader of pe_reader.h: the headers (but for the ImageBase field, which names where it runs), every
// section's raw data at its RVA and zeroes up to its VirtualSize, and every HIGHLOW and DIR64 target
// moved by the distance between the linked base and the one it runs at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/image/loader/pe_reader.h"

namespace pefile {

// mem: where the loader put the image's first byte (the PE headers, or the TE header); size: the bytes
// it may use there; runBase: the address RVA 0 refers to once relocated.
inline void ExpectLoadedAsStored(const Bytes& file, const uint8_t* mem, uint64_t size, uint64_t runBase) {
  std::optional<Image> read = Read(file);
  ASSERT_TRUE(read.has_value());
  const Image& img = *read;
  const int64_t shift = img.FileShift();  // memory offset of RVA r: r + shift
  auto memOffset = [&](uint64_t rva) { return uint64_t(int64_t(rva) + shift); };
  const uint64_t delta = runBase - img.imageBase;

  // Bytes a relocation patched are compared as values below.
  std::vector<bool> patched(size_t(size), false);
  std::vector<Relocation> relocs = Relocations(file, img);
  for (const Relocation& r : relocs) {
    uint32_t width = r.type == 3 ? 4 : r.type == 10 ? 8 : 0;
    if (width == 0) continue;
    ASSERT_LE(memOffset(r.rva) + width, size) << std::hex << "relocation at rva 0x" << r.rva;
    for (uint32_t i = 0; i < width; ++i) patched[size_t(memOffset(r.rva) + i)] = true;
  }

  // Headers and the section table, as stored, but for ImageBase.
  size_t headers = img.te ? 40 + 40 * img.sections.size() : img.sizeOfHeaders;
  size_t baseField = img.te ? 16 : img.peOffset + 24 + 28;
  size_t baseWidth = img.te ? 8 : 4;
  ASSERT_LE(headers, std::min<uint64_t>(size, file.size()));
  for (size_t i = 0; i < headers; ++i) {
    if (i >= baseField && i < baseField + baseWidth) continue;
    ASSERT_EQ(mem[i], file[i]) << std::hex << "header byte 0x" << i;
  }
  uint64_t base = 0;
  std::memcpy(&base, mem + baseField, baseWidth);
  EXPECT_EQ(base, img.te ? runBase : uint32_t(runBase));

  // Each section: its raw data at its RVA, zeroes after it up to VirtualSize.
  for (const SectionHeader& s : img.sections) {
    uint32_t stored = s.virtualSize == 0 ? s.sizeOfRawData : std::min(s.virtualSize, s.sizeOfRawData);
    uint32_t span = std::max(stored, s.virtualSize);
    ASSERT_LE(memOffset(s.virtualAddress) + span, size) << s.name;
    for (uint32_t i = 0; i < span; ++i) {
      uint64_t at = memOffset(s.virtualAddress + uint64_t(i));
      if (patched[size_t(at)]) continue;
      uint64_t from = uint64_t(int64_t(s.pointerToRawData) + shift) + i;
      uint8_t expected = i < stored ? file.at(size_t(from)) : 0;
      ASSERT_EQ(mem[at], expected) << s.name << std::hex << " rva 0x" << s.virtualAddress + i;
    }
  }

  // Relocations: every target moved by delta.
  for (const Relocation& r : relocs) {
    std::optional<uint64_t> at = img.FileOffsetOf(r.rva);
    if (r.type == 3) {
      ASSERT_TRUE(at.has_value());
      uint32_t was = U32(file, size_t(*at)), now;
      std::memcpy(&now, mem + memOffset(r.rva), 4);
      EXPECT_EQ(now, uint32_t(was + delta)) << std::hex << "HIGHLOW at rva 0x" << r.rva;
    } else if (r.type == 10) {
      ASSERT_TRUE(at.has_value());
      uint64_t was = uint64_t(U32(file, size_t(*at))) | uint64_t(U32(file, size_t(*at) + 4)) << 32, now;
      std::memcpy(&now, mem + memOffset(r.rva), 8);
      EXPECT_EQ(now, was + delta) << std::hex << "DIR64 at rva 0x" << r.rva;
    }
  }
}

}  // namespace pefile
