// SPDX-License-Identifier: MIT
// ELF to PE32/PE32+, PE to TE, rebasing and header decoding for the image tools.
#include "tools/image/pe_lib.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "pi/pe.h"
#include "tools/common/text.h"

namespace peimage {
namespace {

// Tests the offset first so the subtraction cannot wrap; adding offset and length instead could
// overflow for huge values read from a damaged header.
bool In(const Bytes& b, uint64_t offset, uint64_t length) { return offset <= b.size() && length <= b.size() - offset; }
// The G and P helpers work on little-endian bytes at any alignment and check no bounds, so callers
// establish the range first, mostly through In.
uint16_t G16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t G32(const Bytes& b, size_t at) { return uint32_t(G16(b, at)) | uint32_t(G16(b, at + 2)) << 16; }
uint64_t G64(const Bytes& b, size_t at) { return uint64_t(G32(b, at)) | uint64_t(G32(b, at + 4)) << 32; }
void P16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void P32(Bytes& b, size_t at, uint32_t v) {
  P16(b, at, uint16_t(v));
  P16(b, at + 2, uint16_t(v >> 16));
}
void P64(Bytes& b, size_t at, uint64_t v) {
  P32(b, at, uint32_t(v));
  P32(b, at + 4, uint32_t(v >> 32));
}
// Works for any non-zero a, power of two or not: AlignUp(0x1234, 0x20) is 0x1253 / 0x20 * 0x20 =
// 0x1240.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
using tools::Hex;

// ---- ELF input ------------------------------------------------------------------------------------

struct ElfSection {
  // While ParseElf reads the headers this holds the name's string table offset in decimal; the
  // text replaces it afterwards.
  std::string name;
  uint32_t type = 0;
  // For SHT_NOBITS, size counts bytes in memory only and offset refers to no stored data.
  uint64_t flags = 0, addr = 0, offset = 0, size = 0, align = 0, entsize = 0;
};

struct ElfFile {
  bool is64 = false;
  uint16_t machine = 0;
  uint64_t entry = 0;
  // Kept in header order, null section included, because shstrndx indexes this list directly.
  std::vector<ElfSection> sections;
};

// Appends to f->sections, so f must be freshly constructed. On failure f may be partly filled and
// should be dropped.
Status ParseElf(const Bytes& b, ElfFile* f) {
  if (b.size() < EI_NIDENT || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0) return Status::Fail("not an ELF file");
  if (b[EI_DATA] != ELFDATA2LSB) return Status::Fail("not a little-endian ELF file");
  f->is64 = b[EI_CLASS] == ELFCLASS64;
  if (!f->is64 && b[EI_CLASS] != ELFCLASS32) return Status::Fail("unknown ELF class");
  const size_t ehSize = f->is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (b.size() < ehSize) return Status::Fail("ELF header runs past the end of the file");
  // Type and machine follow the 16 identification bytes in both ELF classes, so they can be read
  // before the layouts part.
  uint16_t type = G16(b, 16);
  f->machine = G16(b, 18);
  if (type != ET_DYN && type != ET_EXEC) return Status::Fail("ELF file is neither an executable nor a PIE");
  // Class and machine must agree: a 32-bit file for x86-64 is refused just like a foreign machine,
  // which lets later code derive everything from is64.
  if (f->is64 ? f->machine != EM_X86_64 : f->machine != EM_386) {
    return Status::Fail("ELF machine " + std::to_string(f->machine) + " is not i386 (32-bit) or x86-64 (64-bit)");
  }
  uint64_t shoff;
  uint16_t shentsize, shnum, shstrndx;
  if (f->is64) {
    f->entry = G64(b, 24);
    shoff = G64(b, 40);
    shentsize = G16(b, 58);
    shnum = G16(b, 60);
    shstrndx = G16(b, 62);
  } else {
    f->entry = G32(b, 24);
    shoff = G32(b, 32);
    shentsize = G16(b, 46);
    shnum = G16(b, 48);
    shstrndx = G16(b, 50);
  }
  const size_t minEnt = f->is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // Entries may be larger than the known structure, and the loop below steps by shentsize. The
  // product of two 16-bit values cannot overflow 64 bits.
  if (shnum == 0 || shentsize < minEnt || !In(b, shoff, uint64_t(shnum) * shentsize)) {
    return Status::Fail("ELF section headers missing or outside the file");
  }
  for (uint32_t i = 0; i < shnum; ++i) {
    size_t at = size_t(shoff + uint64_t(i) * shentsize);
    ElfSection s;
    uint32_t nameOffset = G32(b, at);
    s.type = G32(b, at + 4);
    if (f->is64) {
      s.flags = G64(b, at + 8);
      s.addr = G64(b, at + 16);
      s.offset = G64(b, at + 24);
      s.size = G64(b, at + 32);
      s.align = G64(b, at + 48);
      s.entsize = G64(b, at + 56);
    } else {
      s.flags = G32(b, at + 8);
      s.addr = G32(b, at + 12);
      s.offset = G32(b, at + 16);
      s.size = G32(b, at + 20);
      s.align = G32(b, at + 32);
      s.entsize = G32(b, at + 36);
    }
    s.name = std::to_string(nameOffset);  // replaced below once the string table is known
    // Checking stored ranges here lets ElfToPe copy section bytes and read relocation tables
    // without testing the file size again.
    if (s.type != SHT_NOBITS && s.type != SHT_NULL && !In(b, s.offset, s.size)) {
      return Status::Fail("ELF section " + std::to_string(i) + " lies outside the file");
    }
    f->sections.push_back(s);
  }
  // Names are resolved in a second pass because the string table is itself one of the sections
  // just read. A name offset at or past the table's size gives an empty name.
  if (shstrndx < shnum) {
    const ElfSection& strtab = f->sections[shstrndx];
    for (auto& s : f->sections) {
      uint64_t off = std::stoull(s.name);
      s.name.clear();
      for (uint64_t k = off; strtab.type != SHT_NOBITS && k < strtab.size && b[strtab.offset + k]; ++k) {
        s.name.push_back(char(b[strtab.offset + k]));
      }
    }
  } else {
    for (auto& s : f->sections) s.name.clear();
  }
  return {};
}

// Selects what ElfToPe may trim from the end of the image. Relocation tables can be trimmed too,
// as their contents are read from ElfFile and turned into PE blocks.
bool IsDynamicLinkingSection(const ElfSection& s) {
  switch (s.type) {
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_STRTAB:
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_REL:
    case SHT_RELA:
    case SHT_GNU_versym:
    case SHT_GNU_verdef:
    case SHT_GNU_verneed:
      return true;
    default:
      // The interpreter path has the ordinary SHT_PROGBITS type, so only its name tells it apart.
      return s.name == ".interp";
  }
}

enum Kind { kCode, kReadOnly, kData };

Kind KindOf(const ElfSection& s) {
  // Execute is tested before write, so a section with both flags counts as code; CharacteristicsOf
  // still marks it writable.
  if (s.flags & SHF_EXECINSTR) return kCode;
  if (s.flags & SHF_WRITE) return kData;
  return kReadOnly;
}

// ElfToPe ORs these values over all sections of a group, so a mixed group ends up with the union
// of the permissions and content flags its members need.
uint32_t CharacteristicsOf(const ElfSection& s) {
  uint32_t c = EFI_IMAGE_SCN_MEM_READ;
  if (s.flags & SHF_EXECINSTR) c |= EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE;
  if (s.flags & SHF_WRITE) c |= EFI_IMAGE_SCN_MEM_WRITE;
  if (!(s.flags & SHF_EXECINSTR)) {
    c |= s.type == SHT_NOBITS ? EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA : EFI_IMAGE_SCN_CNT_INITIALIZED_DATA;
  }
  return c;
}

// One PE section in the making. The range from start to end covers memory, including zero-filled
// data; only start to rawEnd is backed by bytes from the ELF file, with gaps as zeros.
struct Group {
  Kind kind;
  std::string name;
  uint64_t start, end, rawEnd;  // ELF addresses; rawEnd is where the last stored byte ends
  uint32_t characteristics;
};

struct Fixup {
  uint64_t addr;  // ELF address of the patched field
  uint64_t addend;
  // False for SHT_REL entries, whose addend sits in the patched field itself and is read from the
  // copied image.
  bool explicitAddend;
};

// Builds one block per 4 KiB page: page RVA, block size, then 16-bit entries of type and page
// offset. Sorting brings a page's entries together and fixes the output order. Three entries take
// 8 + 6 = 14 bytes and are padded to 16. No entries give an empty result, which ElfToPe takes as
// "no .reloc section".
Bytes RelocBlocks(std::vector<std::pair<uint32_t, uint16_t>> entries) {
  std::sort(entries.begin(), entries.end());
  Bytes out;
  size_t i = 0;
  while (i < entries.size()) {
    uint32_t page = entries[i].first & ~0xFFFu;
    size_t start = out.size();
    out.resize(start + 8);
    P32(out, start, page);
    while (i < entries.size() && (entries[i].first & ~0xFFFu) == page) {
      out.resize(out.size() + 2);
      P16(out, out.size() - 2, RelocEntry(entries[i].second, uint16_t(entries[i].first & 0xFFF)));
      ++i;
    }
    if ((out.size() - start) % 4) out.resize(out.size() + 2, 0);  // an ABSOLUTE entry as padding
    // The size is known only now; it covers header and padding, since WalkBlocks adds it to reach
    // the next block.
    P32(out, start + 4, uint32_t(out.size() - start));
  }
  return out;
}

}  // namespace

// ---- ELF to PE --------------------------------------------------------------------------------------

Status ElfToPe(const Bytes& elf, const ElfOptions& options, Bytes* pe) {
  ElfFile f;
  if (Status s = ParseElf(elf, &f); !s) return s;

  std::vector<ElfSection> alloc;
  for (const auto& s : f.sections)
    if ((s.flags & SHF_ALLOC) && s.size != 0) alloc.push_back(s);
  // Grouping, the overlap check and the trimming below all rely on address order; the stable sort
  // keeps header order for equal addresses.
  std::stable_sort(alloc.begin(), alloc.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
  // What only a dynamic linker reads is left out when it comes last.
  while (!alloc.empty() && IsDynamicLinkingSection(alloc.back())) alloc.pop_back();
  if (alloc.empty()) return Status::Fail("ELF file has no allocated sections");

  // Zero asks for an automatic choice: the largest section alignment, but at least 32. The limits
  // below apply to the derived value as well, so an ELF section aligned to 128 KiB fails even
  // without an explicit option.
  uint64_t a = options.alignment;
  if (a == 0) {
    a = 32;
    for (const auto& s : alloc) a = std::max<uint64_t>(a, s.align);
  }
  if (a < 16 || a > 65536 || (a & (a - 1)) != 0) return Status::Fail("alignment must be a power of two from 16 to 65536");
  for (const auto& s : alloc) {
    if (s.align > a) return Status::Fail("section " + s.name + " needs a larger alignment than " + std::to_string(a));
  }
  // The image origin, rounded down to the alignment: 0x254 with alignment 0x20 gives 0x240. As lo
  // and the header size are both multiples of a, moving addresses from one to the other preserves
  // every section's alignment.
  const uint64_t lo = alloc.front().addr / a * a;

  // PE sections: runs of ELF sections of one kind, split only where a run may start on the alignment.
  std::vector<Group> groups;
  // A change of kind opens a new group only on an aligned address. With lo 0x240 and alignment
  // 0x20, data at 0x320 (distance 0xE0) starts .data, while data at 0x310 (distance 0xD0) joins
  // the group before it and widens its permissions. The group keeps the kind and name of its first
  // section.
  for (const auto& s : alloc) {
    if (!groups.empty() && s.addr < groups.back().end) return Status::Fail("ELF sections overlap at " + Hex(s.addr));
    Kind k = KindOf(s);
    if (groups.empty() || (k != groups.back().kind && (s.addr - lo) % a == 0)) {
      const char* name = k == kCode ? ".text" : k == kData ? ".data" : ".rdata";
      // The first group starts at lo rather than at its first section, so that its RVA is aligned.
      // rawEnd begins at start, so a group of nothing but SHT_NOBITS gets a raw size of zero.
      groups.push_back({k, name, groups.empty() ? lo : s.addr, s.addr, groups.empty() ? lo : s.addr, 0});
    }
    Group& g = groups.back();
    g.end = s.addr + s.size;
    // A stored section after a SHT_NOBITS one moves rawEnd past both, so the zero-filled part
    // between them then takes up file space.
    if (s.type != SHT_NOBITS) g.rawEnd = g.end;
    g.characteristics |= CharacteristicsOf(s);
  }
  const uint64_t elfEnd = groups.back().end;
  // Keeps the distance from lo within 31 bits, so that RVAs still fit 32 bits after the headers
  // are added.
  if (elfEnd - lo > 0x7FFFFFFF) return Status::Fail("ELF image is larger than 2 GiB");
  if (f.entry < lo || f.entry >= elfEnd) return Status::Fail("ELF entry point lies outside the image");

  // Relocations: every dynamic relocation must be a RELATIVE one.
  std::vector<Fixup> fixups;
  // Walks all sections rather than alloc, from which trailing relocation tables have been removed.
  // Tables without SHF_ALLOC are skipped, as they are not meant for load time.
  for (const auto& s : f.sections) {
    if ((s.type != SHT_REL && s.type != SHT_RELA) || !(s.flags & SHF_ALLOC)) continue;
    const bool rela = s.type == SHT_RELA;
    // The entry size comes from the ELF class and table type, not from the section's entsize; a
    // partial entry at the end is ignored.
    const size_t ent = f.is64 ? (rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel)) : (rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel));
    for (uint64_t at = s.offset; at + ent <= s.offset + s.size; at += ent) {
      uint64_t offset, info, addend = 0;
      uint32_t type;
      if (f.is64) {
        offset = G64(elf, at);
        info = G64(elf, at + 8);
        if (rela) addend = G64(elf, at + 16);
        type = uint32_t(ELF64_R_TYPE(info));
        if (type == R_X86_64_NONE) continue;
        // Other types generally need symbol lookup, which a PE base relocation cannot express: it
        // only adds the load displacement.
        if (type != R_X86_64_RELATIVE) return Status::Fail("unsupported relocation type " + std::to_string(type) + " at " + Hex(offset));
      } else {
        offset = G32(elf, at);
        info = G32(elf, at + 4);
        if (rela) addend = G32(elf, at + 8);
        type = ELF32_R_TYPE(info);
        if (type == R_386_NONE) continue;
        if (type != R_386_RELATIVE) return Status::Fail("unsupported relocation type " + std::to_string(type) + " at " + Hex(offset));
      }
      fixups.push_back({offset, addend, rela});
    }
  }

  const bool plus = f.is64;
  const uint32_t ntSize = plus ? sizeof(EFI_IMAGE_NT_HEADERS64) : sizeof(EFI_IMAGE_NT_HEADERS32);
  const uint32_t dosSize = sizeof(EFI_IMAGE_DOS_HEADER);
  // The extra section is .reloc. Each fixup yields one entry or an error, so this agrees with the
  // later test for empty blocks. The count must be final here because the header size, and through
  // it every RVA, depends on it.
  const uint32_t sectionCount = uint32_t(groups.size()) + (fixups.empty() ? 0 : 1);
  // For PE32+ with three sections this is 64 + 264 + 120 = 448 bytes, which an alignment of 128
  // raises to 512.
  const uint64_t headers = AlignUp(dosSize + ntSize + 40ull * sectionCount, a);
  // Maps lo to the first byte after the headers. With lo 0x240 and headers 0x200, address 0x320
  // becomes RVA 0x2E0, which is also its file offset.
  auto rva = [&](uint64_t addr) { return uint32_t(addr - lo + headers); };

  // The memory image: headers, then the groups' stored bytes at their RVAs.
  const uint64_t storedEnd = rva(groups.back().rawEnd);
  // Zero fill supplies the gaps between sections and every header field not written below, such as
  // the time stamp. Zero-filled data at the very end is left out at this point.
  Bytes img(AlignUp(storedEnd, a), 0);
  for (const auto& s : alloc) {
    if (s.type == SHT_NOBITS) continue;
    std::copy(elf.begin() + s.offset, elf.begin() + s.offset + s.size, img.begin() + rva(s.addr));
  }

  // Once sorted, comparing neighbours finds any overlap. Two relocations for one address fail too;
  // with implicit addends the second would convert a value already converted.
  std::sort(fixups.begin(), fixups.end(), [](const Fixup& x, const Fixup& y) { return x.addr < y.addr; });
  for (size_t i = 1; i < fixups.size(); ++i) {
    if (fixups[i].addr < fixups[i - 1].addr + (f.is64 ? 8 : 4)) return Status::Fail("relocations overlap at " + Hex(fixups[i].addr));
  }
  std::vector<std::pair<uint32_t, uint16_t>> entries;
  const uint32_t width = plus ? 8 : 4;
  for (const auto& x : fixups) {
    // The whole field must lie in the stored part of one group, because a value cannot be written
    // into zero-filled memory that the file does not hold.
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& g) { return x.addr >= g.start && x.addr + width <= g.rawEnd; });
    if (g == groups.end()) return Status::Fail("relocation at " + Hex(x.addr) + " patches no stored byte of the image");
    const uint32_t at = rva(x.addr);
    // An implicit addend is read from img, so the section bytes must have been copied before this
    // loop.
    uint64_t value = x.explicitAddend ? x.addend : (plus ? G64(img, at) : G32(img, at));
    // The addend is an address in the ELF layout and gets the same shift as rva: 0x320 - 0x240 +
    // 0x200 = 0x2E0. Unsigned wraparound in between does no harm.
    value = value - lo + headers;  // ImageBase 0: the value is the target's RVA
    if (plus) {
      P64(img, at, value);
    } else {
      P32(img, at, uint32_t(value));
    }
    entries.push_back({at, plus ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW});
  }
  const Bytes blocks = RelocBlocks(entries);
  // Placed after the end in memory, not the stored end, so the relocation data does not fall on
  // zero-filled data of the last group.
  const uint32_t relocRva = uint32_t(AlignUp(rva(elfEnd), a));
  uint32_t sizeOfImage = relocRva;
  if (!blocks.empty()) {
    // File offset must equal RVA for .reloc as well, so zero-filled data at the end is written out
    // as zeros when relocations follow it.
    img.resize(relocRva, 0);
    img.insert(img.end(), blocks.begin(), blocks.end());
    img.resize(AlignUp(img.size(), a), 0);
    sizeOfImage = uint32_t(AlignUp(relocRva + blocks.size(), a));
  }

  // MS-DOS header.
  P16(img, 0, EFI_IMAGE_DOS_SIGNATURE);
  // The PE signature comes straight after the MS-DOS header, with no stub program between them.
  P32(img, KEEL_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew), dosSize);
  // PE signature and file header.
  const uint32_t h = dosSize;
  P32(img, h, EFI_IMAGE_NT_SIGNATURE);
  P16(img, h + 4, plus ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
  P16(img, h + 6, uint16_t(sectionCount));
  P16(img, h + 20, uint16_t(ntSize - kPeOptionalHeaderOffset));
  uint16_t characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LINE_NUMS_STRIPPED |
                             EFI_IMAGE_FILE_LOCAL_SYMS_STRIPPED | EFI_IMAGE_FILE_DEBUG_STRIPPED;
  characteristics |= plus ? EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE : EFI_IMAGE_FILE_32BIT_MACHINE;
  P16(img, h + 22, characteristics);
  // Optional header (offsets shared by both layouts unless noted).
  const uint32_t op = h + kPeOptionalHeaderOffset;
  uint32_t sizeOfCode = 0, sizeOfData = 0, sizeOfBss = 0, baseOfCode = 0, baseOfData = 0;
  for (const auto& g : groups) {
    // Rounding cannot reach into the next group, which starts on a multiple of a. A group 0x250
    // long with 0x90 stored at alignment 0x20 has raw size 0xA0 and adds 0x1B0 to sizeOfBss.
    uint32_t raw = uint32_t(AlignUp(g.rawEnd - g.start, a));
    if (g.characteristics & EFI_IMAGE_SCN_CNT_CODE) {
      sizeOfCode += raw;
      // Zero can stand for "not set yet" because every group lies behind the headers and so has a
      // non-zero RVA.
      if (!baseOfCode) baseOfCode = rva(g.start);
    } else {
      sizeOfData += raw;
      sizeOfBss += uint32_t(g.end - g.start) > raw ? uint32_t(g.end - g.start) - raw : 0;
      if (!baseOfData) baseOfData = rva(g.start);
    }
  }
  P16(img, op, plus ? EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC : EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  P32(img, op + 4, sizeOfCode);
  P32(img, op + 8, sizeOfData + uint32_t(blocks.empty() ? 0 : AlignUp(blocks.size(), a)));
  P32(img, op + 12, sizeOfBss);
  P32(img, op + 16, rva(f.entry));
  P32(img, op + 20, baseOfCode);
  // PE32+ has no BaseOfData; its 64-bit ImageBase begins at this offset.
  if (!plus) P32(img, op + 24, baseOfData);
  // ImageBase stays 0.
  P32(img, op + 32, uint32_t(a));
  // FileAlignment equals SectionAlignment, which is what allows sections to have the same offset
  // in the file and in memory.
  P32(img, op + 36, uint32_t(a));
  P32(img, op + 56, sizeOfImage);
  P32(img, op + 60, uint32_t(headers));
  P16(img, op + 68, options.subsystem);
  // Size of the optional header up to the data directories. The directory count is its last 32-bit
  // field, hence the fixed - 4 below.
  const uint32_t fixed = plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  P32(img, op + fixed - 4, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES);
  // The RVA is written even without relocations; the zero size beside it is what makes WalkBlocks
  // stop early.
  P32(img, op + fixed + 8 * EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, relocRva);
  P32(img, op + fixed + 8 * EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC + 4, uint32_t(blocks.size()));
  // Section table.
  uint32_t at = h + ntSize;
  // Each call fills one 40-byte header and moves at to the next, so calls must follow address
  // order and match sectionCount.
  auto section = [&](const std::string& name, uint32_t va, uint32_t vs, uint32_t raw, uint32_t ch) {
    // An eight-character name has no terminator; shorter ones end in the zero fill.
    std::memcpy(&img[at], name.data(), std::min<size_t>(name.size(), EFI_IMAGE_SIZEOF_SHORT_NAME));
    P32(img, at + 8, vs);
    P32(img, at + 12, va);
    P32(img, at + 16, raw);
    P32(img, at + 20, raw ? va : 0);
    P32(img, at + 36, ch);
    at += sizeof(EFI_IMAGE_SECTION_HEADER);
  };
  for (const auto& g : groups) {
    section(g.name, rva(g.start), uint32_t(g.end - g.start), uint32_t(AlignUp(g.rawEnd - g.start, a)), g.characteristics);
  }
  if (!blocks.empty()) {
    section(".reloc", relocRva, uint32_t(blocks.size()), uint32_t(AlignUp(blocks.size(), a)),
            EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_DISCARDABLE | EFI_IMAGE_SCN_MEM_READ);
  }
  *pe = std::move(img);
  return {};
}

// ---- Decoding ----------------------------------------------------------------------------------------

namespace {

// File offset of [rva, rva + length) through the section table (or the headers), when it is stored.
bool RvaToFile(const ImageSummary& s, uint64_t rva, uint64_t length, uint64_t fileSize, uint64_t* offset) {
  // Section headers in a TE image keep the file pointers of the PE image. With 328 bytes stripped
  // and a 40-byte TE header the shift is -288, so raw pointer 512 means file offset 224.
  const int64_t shift = s.format == "TE" ? int64_t(kTeHeaderSize) - s.strippedSize : 0;
  for (const auto& sec : s.sections) {
    // The range must fit in the raw data of one section; bytes that exist only in memory do not
    // match.
    if (rva >= sec.virtualAddress && rva + length <= uint64_t(sec.virtualAddress) + sec.sizeOfRawData) {
      int64_t off = int64_t(sec.pointerToRawData) + int64_t(rva - sec.virtualAddress) + shift;
      if (off < 0 || uint64_t(off) + length > fileSize) return false;
      *offset = uint64_t(off);
      return true;
    }
  }
  // Headers: RVA and file offset agree below SizeOfHeaders (TE: shifted like the rest).
  int64_t off = int64_t(rva) + shift;
  // For TE images the sum undoes the conversion made in Decode and gives BaseOfCode again as the
  // RVA limit: 224 + 288 = 512.
  if (off >= 0 && rva + length <= s.sizeOfHeaders + uint64_t(s.format == "TE" ? s.strippedSize - kTeHeaderSize : 0) &&
      uint64_t(off) + length <= fileSize) {
    *offset = uint64_t(off);
    return true;
  }
  return false;
}

struct Block {
  uint64_t offset;  // file offset of the block
  uint32_t page, size;
};

// Splits the relocation directory into blocks for Decode and Rebase. It needs format,
// strippedSize, sections and header size in s, and treats a zero directory size as success with no
// blocks.
Status WalkBlocks(const Bytes& b, const ImageSummary& s, std::vector<Block>* blocks) {
  if (s.relocSize == 0) return {};
  uint64_t start;
  if (!RvaToFile(s, s.relocRva, s.relocSize, b.size(), &start)) {
    return Status::Fail("relocation directory is not stored in the file");
  }
  uint64_t cursor = start, end = start + s.relocSize;
  while (cursor < end) {
    if (end - cursor < 8) return Status::Fail("relocation directory ends inside a block header");
    uint32_t size = G32(b, cursor + 4);
    // A minimum of 8 guarantees that the cursor advances; the upper limit keeps the block's
    // entries inside the directory.
    if (size < 8 || size > end - cursor) {
      return Status::Fail("relocation block at file offset " + Hex(cursor) + " has a bad size " + Hex(size));
    }
    blocks->push_back({cursor, G32(b, cursor), size});
    cursor += size;
  }
  return {};
}

}  // namespace

// Fills a local summary and moves it to out at the end, so a failure leaves the caller's object
// unchanged.
Status Decode(const Bytes& b, ImageSummary* out) {
  ImageSummary s;
  uint64_t tableOffset;
  uint32_t count;
  if (b.size() >= 2 && G16(b, 0) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    if (b.size() < kTeHeaderSize) return Status::Fail("TE header runs past the end of the file");
    s.format = "TE";
    s.machine = G16(b, 2);
    count = b[4];
    s.subsystem = b[5];
    s.strippedSize = G16(b, 6);
    s.entryPoint = G32(b, 8);
    uint32_t baseOfCode = G32(b, 12);
    s.imageBase = G64(b, 16);
    s.relocRva = G32(b, 24);
    s.relocSize = G32(b, 28);
    s.debugRva = G32(b, 32);
    s.debugSize = G32(b, 36);
    if (s.strippedSize < kTeHeaderSize) return Status::Fail("TE StrippedSize is smaller than the TE header");
    // A TE header has no SizeOfHeaders, so BaseOfCode is taken as the end of the headers and
    // converted to a TE file offset: 40 + 512 - 328 = 224.
    s.sizeOfHeaders = kTeHeaderSize + baseOfCode - s.strippedSize;
    tableOffset = kTeHeaderSize;
  } else {
    // Without an MS-DOS header headerOffset keeps its default, and the PE signature is looked for
    // there.
    if (b.size() >= 2 && G16(b, 0) == EFI_IMAGE_DOS_SIGNATURE) {
      if (b.size() < sizeof(EFI_IMAGE_DOS_HEADER)) return Status::Fail("MS-DOS header runs past the end of the file");
      s.headerOffset = G32(b, 0x3C);
    }
    const uint64_t h = s.headerOffset;
    // The range check includes the two magic bytes, so the fixed-offset reads up to the magic stay
    // inside the file.
    if (!In(b, h, kPeOptionalHeaderOffset + 2) || G32(b, h) != EFI_IMAGE_NT_SIGNATURE) {
      return Status::Fail("neither a PE nor a TE image");
    }
    s.machine = G16(b, h + 4);
    count = G16(b, h + 6);
    uint16_t optSize = G16(b, h + 20);
    uint16_t magic = G16(b, h + kPeOptionalHeaderOffset);
    bool plus = magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    if (!plus && magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) return Status::Fail("unknown optional header magic " + Hex(magic));
    s.format = plus ? "PE32+" : "PE32";
    const uint32_t fixed = plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
    const uint64_t op = h + kPeOptionalHeaderOffset;
    // With optSize at least fixed, the fixed fields can be read and the subtraction for the
    // directory count cannot wrap.
    if (optSize < fixed || !In(b, op, optSize)) return Status::Fail("optional header runs past the end of the file");
    s.entryPoint = G32(b, op + 16);
    s.imageBase = plus ? G64(b, op + 24) : G32(b, op + 28);
    s.sectionAlignment = G32(b, op + 32);
    s.fileAlignment = G32(b, op + 36);
    s.sizeOfImage = G32(b, op + 56);
    s.sizeOfHeaders = G32(b, op + 60);
    s.subsystem = G16(b, op + 68);
    // Trusts the declared count only as far as the optional header has room: (240 - 112) / 8 = 16
    // directories for PE32+.
    uint32_t dirs = std::min<uint32_t>(G32(b, op + fixed - 4), (optSize - fixed) / 8);
    if (dirs > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) {
      s.relocRva = G32(b, op + fixed + 8 * 5);
      s.relocSize = G32(b, op + fixed + 8 * 5 + 4);
    }
    if (dirs > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) {
      s.debugRva = G32(b, op + fixed + 8 * 6);
      s.debugSize = G32(b, op + fixed + 8 * 6 + 4);
    }
    tableOffset = op + optSize;
  }
  if (!In(b, tableOffset, uint64_t(count) * sizeof(EFI_IMAGE_SECTION_HEADER))) {
    return Status::Fail("section table runs past the end of the file");
  }
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = size_t(tableOffset + 40ull * i);
    SectionInfo sec;
    for (size_t k = 0; k < 8 && b[at + k]; ++k) sec.name.push_back(char(b[at + k]));
    sec.virtualSize = G32(b, at + 8);
    sec.virtualAddress = G32(b, at + 12);
    sec.sizeOfRawData = G32(b, at + 16);
    sec.pointerToRawData = G32(b, at + 20);
    sec.characteristics = G32(b, at + 36);
    s.sections.push_back(sec);
  }
  // Must follow the section loop, since the directory's RVA is resolved through the section table.
  std::vector<Block> blocks;
  if (Status st = WalkBlocks(b, s, &blocks); !st) return st;
  s.relocationBlocks = uint32_t(blocks.size());
  for (const auto& blk : blocks) {
    // ABSOLUTE entries are padding and are not counted. An odd byte at the end of a block is
    // ignored.
    for (uint64_t e = blk.offset + 8; e + 2 <= blk.offset + blk.size; e += 2)
      if (RelocType(G16(b, e)) != IMAGE_REL_BASED_ABSOLUTE) ++s.relocations;
  }
  *out = std::move(s);
  return {};
}

// ---- PE to TE ----------------------------------------------------------------------------------------

Status PeToTe(const Bytes& pe, Bytes* te) {
  // Decode has checked the header ranges and that optSize covers the fixed part, so the reads and
  // the subtraction below need no further tests.
  ImageSummary s;
  if (Status st = Decode(pe, &s); !st) return st;
  if (s.format == "TE") return Status::Fail("the image is a TE image already");
  const uint64_t h = s.headerOffset;
  const uint16_t optSize = G16(pe, h + 20);
  const uint64_t op = h + kPeOptionalHeaderOffset;
  const bool plus = s.format == "PE32+";
  const uint32_t fixed = plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  const uint32_t dirs = std::min<uint32_t>(G32(pe, op + fixed - 4), (optSize - fixed) / 8);
  // A TE header has room for the relocation and debug directories only, so any other directory in
  // use stops the conversion.
  for (uint32_t i = 0; i < dirs; ++i) {
    if (i == EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC || i == EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) continue;
    if (G32(pe, op + fixed + 8 * i + 4) != 0) {
      return Status::Fail("data directory " + std::to_string(i) + " would be lost in a TE image");
    }
  }
  // Everything before the section table is dropped, and the TE header records the length in 16
  // bits.
  const uint64_t stripped = op + optSize;
  if (stripped > 0xFFFF) return Status::Fail("headers too large for a TE image");
  if (s.sections.size() > 0xFF) return Status::Fail("too many sections for a TE image");
  if (s.subsystem > 0xFF) return Status::Fail("subsystem does not fit a TE header");
  Bytes out(kTeHeaderSize, 0);
  P16(out, 0, EFI_TE_IMAGE_HEADER_SIGNATURE);
  P16(out, 2, s.machine);
  out[4] = uint8_t(s.sections.size());
  out[5] = uint8_t(s.subsystem);
  P16(out, 6, uint16_t(stripped));
  P32(out, 8, s.entryPoint);
  P32(out, 12, G32(pe, op + 20));
  // ImageBase, RVAs and section file pointers stay as they were; readers account for the shorter
  // headers through StrippedSize, as RvaToFile does.
  P64(out, 16, s.imageBase);
  P32(out, 24, s.relocRva);
  P32(out, 28, s.relocSize);
  P32(out, 32, s.debugRva);
  P32(out, 36, s.debugSize);
  out.insert(out.end(), pe.begin() + stripped, pe.end());
  *te = std::move(out);
  return {};
}

// ---- Rebase ------------------------------------------------------------------------------------------

Status Rebase(Bytes& image, uint64_t address) {
  // Patches the image in place. An error at a later relocation leaves earlier fields already
  // changed, so the caller must discard the bytes on failure.
  ImageSummary s;
  if (Status st = Decode(image, &s); !st) return st;
  const bool te = s.format == "TE";
  // Chosen so that file offsets and addresses agree in a TE image. For address 0xFFF00000 and 328
  // stripped bytes the base is 0xFFEFFEE0, and RVA 0x200 then lies at 0xFFF000E0, which is file
  // offset 224.
  const uint64_t newBase = te ? address + kTeHeaderSize - s.strippedSize : address;
  if (s.format == "PE32" && newBase > 0xFFFFFFFFull) return Status::Fail("a PE32 image cannot lie above 4 GiB");
  // Computed modulo 2^64, so moving to a lower address works through wraparound; narrower fields
  // use the truncated value.
  const uint64_t adjust = newBase - s.imageBase;
  std::vector<Block> blocks;
  if (Status st = WalkBlocks(image, s, &blocks); !st) return st;
  for (const auto& blk : blocks) {
    for (uint64_t e = blk.offset + 8; e + 2 <= blk.offset + blk.size; e += 2) {
      uint16_t entry = G16(image, e);
      uint16_t type = RelocType(entry);
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      // Width 0 marks an unsupported type. The switch below may therefore treat its default case
      // as DIR64.
      uint32_t width = type == IMAGE_REL_BASED_DIR64 ? 8 : type == IMAGE_REL_BASED_HIGHLOW ? 4
                       : (type == IMAGE_REL_BASED_HIGH || type == IMAGE_REL_BASED_LOW) ? 2 : 0;
      if (width == 0) return Status::Fail("relocation type " + std::to_string(type) + " is not supported");
      uint64_t at;
      uint64_t rva = uint64_t(blk.page) + RelocOffset(entry);
      if (!RvaToFile(s, rva, width, image.size(), &at)) {
        return Status::Fail("relocation target " + Hex(rva) + " is not stored in the file");
      }
      switch (type) {
        case IMAGE_REL_BASED_HIGH: P16(image, at, uint16_t(G16(image, at) + uint16_t(adjust >> 16))); break;
        case IMAGE_REL_BASED_LOW: P16(image, at, uint16_t(G16(image, at) + uint16_t(adjust))); break;
        case IMAGE_REL_BASED_HIGHLOW: P32(image, at, uint32_t(G32(image, at) + uint32_t(adjust))); break;
        default: P64(image, at, G64(image, at) + adjust); break;
      }
    }
  }
  // The new base goes into the header so that a later rebase computes its adjustment from the
  // right starting point. Its position and width differ between the three formats.
  if (te) {
    P64(image, 16, newBase);
  } else if (s.format == "PE32") {
    P32(image, s.headerOffset + kPeOptionalHeaderOffset + 28, uint32_t(newBase));
  } else {
    P64(image, s.headerOffset + kPeOptionalHeaderOffset + 24, newBase);
  }
  return {};
}

// ---- Display -----------------------------------------------------------------------------------------

const char* MachineName(uint16_t machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "IA32";
    case IMAGE_FILE_MACHINE_AMD64: return "X64";
    case IMAGE_FILE_MACHINE_EBC: return "EBC";
    case IMAGE_FILE_MACHINE_IA64: return "IA64";
    default: return "unknown";
  }
}

// Expects a summary filled by Decode. Image size and alignments are shown for PE only, as Decode
// does not set them for TE.
std::string FormatSummary(const ImageSummary& s) {
  std::ostringstream o;
  char line[160];
  o << "format:       " << s.format << "\n";
  std::snprintf(line, sizeof(line), "machine:      0x%04X (%s)\n", s.machine, MachineName(s.machine));
  o << line;
  o << "subsystem:    " << s.subsystem << "\n";
  o << "image base:   " << Hex(s.imageBase) << "\n";
  o << "entry point:  RVA " << Hex(s.entryPoint) << ", address " << Hex(s.imageBase + s.entryPoint) << "\n";
  if (s.format == "TE") {
    o << "stripped:     " << s.strippedSize << " bytes\n";
  } else {
    o << "image size:   " << Hex(s.sizeOfImage) << "\n";
    o << "alignment:    section " << Hex(s.sectionAlignment) << ", file " << Hex(s.fileAlignment) << "\n";
  }
  o << "headers:      " << Hex(s.sizeOfHeaders) << " bytes\n";
  o << "relocations:  " << s.relocations << " in " << s.relocationBlocks << " blocks\n";
  o << "sections:     " << s.sections.size() << "\n";
  for (const auto& sec : s.sections) {
    // Decode limits names to eight characters, so this line takes 95 characters and fits the
    // buffer.
    std::snprintf(line, sizeof(line), "  %-8s  rva 0x%08X  size 0x%08X  file 0x%08X  raw 0x%08X  flags 0x%08X\n",
                  sec.name.c_str(), sec.virtualAddress, sec.virtualSize, sec.pointerToRawData, sec.sizeOfRawData,
                  sec.characteristics);
    o << line;
  }
  return o.str();
}

}  // namespace peimage
