// SPDX-License-Identifier: MIT
// keel-board-te: the board's stop-gap for making TE images that run in place, until the image tools
// convert and rebase images themselves. Two commands:
//   keel-board-te convert IN.elf OUT.te ADDRESS   TE header + the flat image of an i386 PIE linked at
//       0, its R_386_RELATIVE relocations applied for a TE header at ADDRESS (the image then starts at
//       ADDRESS + 40). StrippedSize 0, no sections, no relocation directory: the result runs only there.
//       Prints the load base (virtual address 0) and the entry point.
//   keel-board-te offset FILE.ffs     prints the offset of the first TE section's data in an FFS file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Get32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) throw std::string("read past the end of the file");
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Get16(const Bytes& b, size_t at) {
  if (at + 2 > b.size()) throw std::string("read past the end of the file");
  return uint16_t(b[at] | b[at + 1] << 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

Bytes Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::string("cannot read ") + path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes Convert(const Bytes& elf, uint32_t address) {
  if (elf.size() < 52 || std::memcmp(elf.data(), "\x7f" "ELF\x01\x01", 6) != 0) throw std::string("not an ELF32 LSB file");
  if (Get16(elf, 18) != 3) throw std::string("not an i386 ELF");
  uint32_t entry = Get32(elf, 24), phoff = Get32(elf, 28), shoff = Get32(elf, 32);
  uint16_t phentsize = Get16(elf, 42), phnum = Get16(elf, 44), shentsize = Get16(elf, 46), shnum = Get16(elf, 48);
  Bytes image;
  for (uint16_t i = 0; i < phnum; ++i) {
    size_t p = phoff + size_t(i) * phentsize;
    if (Get32(elf, p) != 1) continue;  // PT_LOAD
    uint32_t off = Get32(elf, p + 4), vaddr = Get32(elf, p + 8), filesz = Get32(elf, p + 16), memsz = Get32(elf, p + 20);
    if (vaddr + memsz < vaddr || vaddr + memsz > 0x1000000 || off + filesz > elf.size()) throw std::string("bad segment");
    if (image.size() < vaddr + memsz) image.resize(vaddr + memsz, 0);
    std::memcpy(image.data() + vaddr, elf.data() + off, filesz);
  }
  uint32_t base = address + 40;
  for (uint16_t i = 0; i < shnum; ++i) {
    size_t s = shoff + size_t(i) * shentsize;
    if (Get32(elf, s + 4) != 9) continue;  // SHT_REL
    uint32_t off = Get32(elf, s + 16), size = Get32(elf, s + 20);
    for (uint32_t r = 0; r + 8 <= size; r += 8) {
      uint32_t where = Get32(elf, off + r), info = Get32(elf, off + r + 4);
      if ((info & 0xFF) != 8) throw std::string("relocation other than R_386_RELATIVE");
      if (where + 4 > image.size()) throw std::string("relocation outside the image");
      Put32(image, where, Get32(image, where) + base);
    }
  }
  if (entry >= image.size()) throw std::string("entry point outside the image");
  Bytes te(40, 0);
  te[0] = 'V';
  te[1] = 'Z';
  te[2] = 0x4C;  // IA-32
  te[3] = 0x01;
  te[5] = 0x0B;  // EFI boot service driver
  Put32(te, 8, entry);
  Put32(te, 16, base);  // ImageBase, 64 bits: high half 0
  te.insert(te.end(), image.begin(), image.end());
  return te;
}

// Data offset of the first TE section (type 0x12) among the sections of an FFS file.
uint32_t TeOffset(const Bytes& ffs) {
  uint32_t header = (ffs.size() > 19 && (ffs[19] & 1)) ? 32 : 24;
  for (uint32_t off = header; off + 4 <= ffs.size();) {
    uint32_t size = ffs[off] | ffs[off + 1] << 8 | ffs[off + 2] << 16;
    if (size < 4 || off + size > ffs.size()) throw std::string("bad section");
    if (ffs[off + 3] == 0x12) return off + 4;
    off = (off + size + 3) & ~3u;
  }
  throw std::string("no TE section");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "convert") == 0) {
      uint32_t address = uint32_t(std::strtoul(argv[4], nullptr, 0));
      Bytes te = Convert(Read(argv[2]), address);
      // Where the image runs: its load base (virtual address 0) and its entry point.
      std::printf("0x%08X 0x%08X\n", address + 40, address + 40 + Get32(te, 8));
      std::ofstream out(argv[3], std::ios::binary);
      out.write(reinterpret_cast<const char*>(te.data()), std::streamsize(te.size()));
      return out ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "offset") == 0) {
      std::printf("%u\n", TeOffset(Read(argv[2])));
      return 0;
    }
    std::fprintf(stderr, "usage: keel-board-te convert IN.elf OUT.te ADDRESS | keel-board-te offset FILE.ffs\n");
    return 2;
  } catch (const std::string& e) {
    std::fprintf(stderr, "keel-board-te: %s\n", e.c_str());
    return 1;
  }
}
