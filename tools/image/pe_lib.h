// SPDX-License-Identifier: MIT
// Host-side image conversion: an i386 or x86-64 PIE ELF becomes a PE32 or PE32+ image with base
// relocations, a PE image becomes a TE image, and any of them is rebased to an address. Also decodes
// an image's headers for display. Every input is untrusted: offsets are checked against the file and
// a malformed image gives an error text, never an access outside it. Outputs depend on the input
// alone (no time stamps), so the same input gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peimage {

using Bytes = std::vector<uint8_t>;

// Success, or the reason for a failure.
struct Status {
  bool ok = true;
  std::string error;
  static Status Fail(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return ok; }
};

struct ElfOptions {
  uint16_t subsystem = 11;  // EFI boot-service driver
  // Section and file alignment; 0 chooses the largest ELF section alignment, at least 32.
  uint32_t alignment = 0;
};

// ELF (ET_DYN or ET_EXEC, i386 or x86-64) to PE32 / PE32+. The allocated ELF sections keep their
// relative places behind the PE headers (file offset equals RVA, so the image runs in place);
// R_386_RELATIVE relocations become HIGHLOW and R_X86_64_RELATIVE DIR64 base relocations (RELA entries
// take their r_addend). ImageBase is 0; Rebase moves it.
Status ElfToPe(const Bytes& elf, const ElfOptions& options, Bytes* pe);

// PE32 or PE32+ to TE: the MS-DOS, PE and optional headers give way to the 40-byte TE header so that
// the section table follows it and every section keeps its RVA (StrippedSize says how many bytes went).
// Refused when a data directory other than the base relocations and debug would be lost.
Status PeToTe(const Bytes& pe, Bytes* te);

// Applies the image's base relocations for it to lie at `address` and updates its ImageBase. The
// address is that of the file's first byte: the MS-DOS header of a PE image, the TE header of a TE
// image (which runs in place only when its file layout equals its memory layout, as ElfToPe's do).
Status Rebase(Bytes& image, uint64_t address);

struct SectionInfo {
  std::string name;
  uint32_t virtualAddress, virtualSize, pointerToRawData, sizeOfRawData, characteristics;
};

struct ImageSummary {
  std::string format;  // "PE32", "PE32+" or "TE"
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint64_t imageBase = 0;  // the header's ImageBase (TE: of RVA 0, not of the TE header)
  uint32_t entryPoint = 0;  // RVA
  uint32_t sizeOfImage = 0;  // PE only
  uint32_t sizeOfHeaders = 0;
  uint32_t sectionAlignment = 0, fileAlignment = 0;  // PE only
  uint16_t strippedSize = 0;  // TE only
  uint32_t headerOffset = 0;  // PE signature
  uint32_t relocRva = 0, relocSize = 0;
  uint32_t debugRva = 0, debugSize = 0;
  uint32_t relocations = 0;  // entries other than ABSOLUTE padding
  uint32_t relocationBlocks = 0;
  std::vector<SectionInfo> sections;
};

// Decodes headers, sections and relocation blocks; fails on anything that lies outside the file.
Status Decode(const Bytes& image, ImageSummary* summary);
// The `info` text: one field a line, then the section table.
std::string FormatSummary(const ImageSummary& s);
const char* MachineName(uint16_t machine);

}  // namespace peimage
