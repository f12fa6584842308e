// SPDX-License-Identifier: MIT
// The image tools: ELF to PE32/PE32+ on the build's real ELFs and on hand-made i386 and x86-64 ELFs,
// PE to TE, rebasing, the header view on damaged input, and the command line's reproducible output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keel/test_images.h"
#include "pi/pe.h"
#include "tests/image/loader/pe_builder.h"
#include "tools/image/pe_lib.h"

namespace {

using peb::Bytes;
using peb::Get16;
using peb::Get32;
using peb::Get64;

// A path that cannot be opened gives an empty vector, not an error, so a missing build output
// shows up in the caller's own checks, such as the non-empty assertion in RealElfConversion.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- A hand-made PIE ELF: .text at 0, a pointer table in .data.rel.ro, RELATIVE relocations ---------

struct TinyElf {
  bool is64 = false;
  uint32_t relType = 8;  // R_386_RELATIVE / R_X86_64_RELATIVE
  // Independent of is64, so the tests can pair either addend form with either word size.
  bool rela = false;
  uint64_t entry = 0x10;
  std::vector<uint64_t> pointers = {0x04, 0x20, 0x3C};  // ELF addresses the table holds
  uint64_t relocOffsetDelta = 0;                         // moves every r_offset
};

// The table starts right after the 0x40 bytes of .text that BuildElf emits at address 0; a longer
// .text would overlap it.
constexpr uint64_t kTableAddr = 0x40;

// Builds the file in order: blank ELF header, section data back to back, padding, section headers,
// and last the header fields, whose values are known only once the rest is laid out. There are no
// program headers, so a converter has to work from the sections.
Bytes BuildElf(const TinyElf& t) {
  const bool w = t.is64;
  const size_t ehSize = w ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const size_t ptr = w ? 8 : 4;
  Bytes text(0x40, 0x90);
  Bytes table;
  Bytes rel;
  for (size_t i = 0; i < t.pointers.size(); ++i) {
    // With the defaults the fields lie at 0x40, 0x44, 0x48 on 32 bits and 0x40, 0x48, 0x50 on 64
    // bits. The delta moves only the address in the relocation; the table bytes stay where they
    // are.
    uint64_t at = kTableAddr + ptr * i + t.relocOffsetDelta;
    // REL keeps the addend in the field; RELA keeps it in the entry and leaves the field 0.
    uint64_t stored = t.rela ? 0 : t.pointers[i];
    for (size_t k = 0; k < ptr; ++k) table.push_back(uint8_t(stored >> (8 * k)));
    auto put = [&](uint64_t v, size_t n) {
      for (size_t k = 0; k < n; ++k) rel.push_back(uint8_t(v >> (8 * k)));
    };
    // An entry is offset, info and, for RELA, the addend. The info word packs symbol and type,
    // shifted differently in each class, but with symbol 0 it equals the bare type in both.
    if (w) {
      put(at, 8);
      put(t.relType, 8);  // symbol 0
      if (t.rela) put(t.pointers[i], 8);
    } else {
      put(at, 4);
      put(t.relType, 4);
      if (t.rela) put(t.pointers[i], 4);
    }
  }
  // The explicit length is needed because the string starts with a NUL, at which the plain
  // constructor would stop. The 40 bytes include the literal's own terminator, and the names start
  // at 1, 7, 20 and 29, the values used in secs below.
  const std::string names = std::string("\0.text\0.data.rel.ro\0.rel.dyn\0.shstrtab\0", 40);
  struct Sec {
    uint32_t name, type;
    uint64_t flags, addr;
    Bytes data;
    uint64_t align, entsize;
  };
  // Leaves 0x40 bytes for the table: up to 8 pointers on 64 bits or 16 on 32 bits before it would
  // run into the relocation section.
  const uint64_t relAddr = kTableAddr + 0x40;
  std::vector<Sec> secs = {
      {0, SHT_NULL, 0, 0, {}, 0, 0},
      {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, text, 16, 0},
      {7, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, kTableAddr, table, 32, 0},
      {20, uint32_t(t.rela ? SHT_RELA : SHT_REL), SHF_ALLOC, relAddr, rel, 4,
       uint64_t(w ? (t.rela ? 24 : 16) : (t.rela ? 12 : 8))},
      {29, SHT_STRTAB, 0, 0, Bytes(names.begin(), names.end()), 1, 0},
  };
  Bytes out(ehSize, 0);
  // File offset of each section's data, by index in secs. Data follows the header without
  // alignment, so file offsets and ELF addresses differ: .text has address 0 but offset 52 or 64.
  std::vector<uint64_t> offsets;
  for (auto& s : secs) {
    offsets.push_back(out.size());
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  while (out.size() % 8) out.push_back(0);
  const uint64_t shoff = out.size();
  auto put = [&](uint64_t v, size_t n) {
    for (size_t k = 0; k < n; ++k) out.push_back(uint8_t(v >> (8 * k)));
  };
  // The 32-bit and 64-bit section headers have the same field order; only flags, address, offset,
  // size, alignment and entry size widen from 4 to 8 bytes, so one loop serves both.
  for (size_t i = 0; i < secs.size(); ++i) {
    const Sec& s = secs[i];
    size_t n = w ? 8 : 4;
    put(s.name, 4);
    put(s.type, 4);
    put(s.flags, n);
    put(s.addr, n);
    put(offsets[i], n);
    put(s.data.size(), n);
    put(0, 4);  // link
    put(0, 4);  // info
    put(s.align, n);
    put(s.entsize, n);
  }
  // Fills in the header over the zero bytes reserved at the start of out; fields not set here stay
  // 0.
  std::memcpy(out.data(), ELFMAG, SELFMAG);
  out[EI_CLASS] = w ? ELFCLASS64 : ELFCLASS32;
  out[EI_DATA] = ELFDATA2LSB;
  out[EI_VERSION] = EV_CURRENT;
  auto set = [&](size_t at, uint64_t v, size_t n) {
    for (size_t k = 0; k < n; ++k) out[at + k] = uint8_t(v >> (8 * k));
  };
  set(16, ET_DYN, 2);
  set(18, w ? EM_X86_64 : EM_386, 2);
  set(20, EV_CURRENT, 4);
  // From the entry point on, the two header layouts diverge. The last value in each branch, 4, is
  // the index of .shstrtab in secs and must follow it if sections are added before it.
  if (w) {
    set(24, t.entry, 8);
    set(40, shoff, 8);
    set(52, ehSize, 2);
    set(58, sizeof(Elf64_Shdr), 2);
    set(60, secs.size(), 2);
    set(62, 4, 2);
  } else {
    set(24, t.entry, 4);
    set(32, shoff, 4);
    set(40, ehSize, 2);
    set(46, sizeof(Elf32_Shdr), 2);
    set(48, secs.size(), 2);
    set(50, 4, 2);
  }
  return out;
}

struct ElfCase {
  const char* name;
  bool is64, rela;
};

// Runs over all four pairings of word size and REL or RELA, since the addend is found in a
// different place for each form.
class ElfToPeTiny : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ElfToPeTiny, PointersBecomeBaseRelocationsAtTheirRvas) {
  TinyElf t;
  t.is64 = GetParam().is64;
  t.rela = GetParam().rela;
  Bytes pe;
  peimage::Status st = peimage::ElfToPe(BuildElf(t), {}, &pe);
  ASSERT_TRUE(st) << st.error;
  peimage::ImageSummary s;
  ASSERT_TRUE(peimage::Decode(pe, &s));
  EXPECT_EQ(s.format, t.is64 ? "PE32+" : "PE32");
  EXPECT_EQ(s.machine, t.is64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(s.subsystem, 11);
  EXPECT_EQ(s.imageBase, 0u);
  EXPECT_EQ(s.sectionAlignment, s.fileAlignment);
  // ELF address 0 lands right behind the headers, so each ELF address grows by sizeOfHeaders:
  // entry 0x10 becomes sizeOfHeaders + 0x10, and the table pointer 0x20 becomes sizeOfHeaders +
  // 0x20.
  EXPECT_EQ(s.entryPoint, s.sizeOfHeaders + t.entry);
  EXPECT_EQ(s.relocations, t.pointers.size());
  // Equal file offset and RVA also let the checks below index pe directly with an RVA. Sections
  // without stored bytes have no offset to compare.
  for (const auto& sec : s.sections) {
    if (sec.sizeOfRawData) {  // runs in place
      EXPECT_EQ(sec.pointerToRawData, sec.virtualAddress) << sec.name;
    }
  }
  // Each table entry now holds the RVA of what it pointed at (ImageBase 0), and the relocation block
  // lists it with the type of the machine.
  const size_t ptr = t.is64 ? 8 : 4;
  const uint32_t tableRva = s.sizeOfHeaders + uint32_t(kTableAddr);
  for (size_t i = 0; i < t.pointers.size(); ++i) {
    uint64_t v = t.is64 ? Get64(&pe[tableRva + ptr * i]) : Get32(&pe[tableRva + ptr * i]);
    EXPECT_EQ(v, s.sizeOfHeaders + t.pointers[i]) << i;
  }
  // A block is a 4-byte page RVA, a 4-byte size that includes these 8 bytes, then 2-byte entries.
  // Three entries make 8 + 6 = 14 bytes, so the multiple of 4 needs a padding entry, which the
  // relocation count of 3 above must leave out.
  const uint8_t* block = &pe[s.relocRva];
  EXPECT_EQ(Get32(block), tableRva & ~0xFFFu);
  EXPECT_EQ(RelocType(Get16(block + 8)), t.is64 ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW);
  EXPECT_EQ(Get32(block + 4) % 4, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, ElfToPeTiny,
                         ::testing::Values(ElfCase{"I386Rel", false, false}, ElfCase{"I386Rela", false, true},
                                           ElfCase{"X64Rela", true, true}, ElfCase{"X64Rel", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One way to spoil the input: edit changes the description before BuildElf runs, damage changes
// the finished bytes. Either may be null, and a case should have one reason to fail so that the
// message identifies it.
struct BadElfCase {
  const char* name;
  std::function<void(TinyElf&)> edit;
  std::function<void(Bytes&)> damage;
  const char* message;  // part of the error text
};

class ElfToPeRefuses : public ::testing::TestWithParam<BadElfCase> {};

// The message is matched as well as the failure; otherwise a case could pass because the converter
// stumbled over something else.
TEST_P(ElfToPeRefuses, WithAReason) {
  TinyElf t;
  if (GetParam().edit) GetParam().edit(t);
  Bytes elf = BuildElf(t);
  if (GetParam().damage) GetParam().damage(elf);
  Bytes pe;
  peimage::Status st = peimage::ElfToPe(elf, {}, &pe);
  EXPECT_FALSE(st);
  EXPECT_NE(st.error.find(GetParam().message), std::string::npos) << st.error;
}

INSTANTIATE_TEST_SUITE_P(
    All, ElfToPeRefuses,
    ::testing::Values(
        BadElfCase{"NotElf", nullptr, [](Bytes& b) { b[1] = 'X'; }, "not an ELF"},
        BadElfCase{"Truncated", nullptr, [](Bytes& b) { b.resize(30); }, "ELF header"},
        BadElfCase{"OtherMachine", nullptr, [](Bytes& b) { b[18] = 40; /* ARM */ }, "machine"},
        BadElfCase{"AbsoluteRelocation", [](TinyElf& t) { t.relType = R_386_32; }, nullptr,
                   "unsupported relocation type 1"},
        BadElfCase{"RelocationOutsideTheImage", [](TinyElf& t) { t.relocOffsetDelta = 0x10000; }, nullptr,
                   "patches no stored byte"},
        BadElfCase{"EntryOutsideTheImage", [](TinyElf& t) { t.entry = 0x5000; }, nullptr, "entry point"},
        BadElfCase{"SectionHeadersOutside", nullptr,
                   [](Bytes& b) {
                     // Offset 32 is the section header offset of a 32-bit ELF, which is what a
                     // default TinyElf builds; in a 64-bit file the field is at 40.
                     uint32_t far = 0x7FFFFFF0;
                     std::memcpy(&b[32], &far, 4);
                   },
                   "section headers"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The build's real ELFs -----------------------------------------------------------------------

struct RealElf {
  const char* name;
  const char* elf;
  const char* pe;
  const char* te;
};

class RealElfConversion : public ::testing::TestWithParam<RealElf> {};

// Ties the files the build produced to the library linked into this test: with default options the
// same ELF must give the same PE32, and that PE32 the same TE, byte for byte.
TEST_P(RealElfConversion, BuildOutputsMatchAnInProcessConversion) {
  Bytes elf = ReadFile(GetParam().elf);
  ASSERT_FALSE(elf.empty());
  Bytes pe1, pe2, te;
  ASSERT_TRUE(peimage::ElfToPe(elf, {}, &pe1));
  ASSERT_TRUE(peimage::ElfToPe(elf, {}, &pe2));
  EXPECT_EQ(pe1, pe2);  // reproducible
  EXPECT_EQ(pe1, ReadFile(GetParam().pe));
  ASSERT_TRUE(peimage::PeToTe(pe1, &te));
  EXPECT_EQ(te, ReadFile(GetParam().te));

  peimage::ImageSummary p, t;
  ASSERT_TRUE(peimage::Decode(pe1, &p));
  ASSERT_TRUE(peimage::Decode(te, &t));
  EXPECT_GT(p.relocations, 0u);
  EXPECT_EQ(t.relocations, p.relocations);
  // TE: StrippedSize covers the MS-DOS, PE and optional headers; every section keeps its RVA and its
  // bytes move down by StrippedSize - 40.
  EXPECT_EQ(t.strippedSize, 0x40 + sizeof(EFI_IMAGE_NT_HEADERS32));
  EXPECT_EQ(t.entryPoint, p.entryPoint);
  // Fatal on a mismatch, because the loop indexes both section lists with the same i.
  ASSERT_EQ(t.sections.size(), p.sections.size());
  for (size_t i = 0; i < p.sections.size(); ++i) {
    EXPECT_EQ(t.sections[i].virtualAddress, p.sections[i].virtualAddress);
    const auto& sec = p.sections[i];
    // Keeps the comparison below inside pe1. With StrippedSize 64 + 248 = 312, section bytes sit
    // 272 lower in the TE: those at 0x400 in the PE are at 0x2F0.
    ASSERT_LE(sec.pointerToRawData + sec.sizeOfRawData, pe1.size());
    EXPECT_EQ(std::memcmp(&te[sec.pointerToRawData - t.strippedSize + 40], &pe1[sec.pointerToRawData],
                          sec.sizeOfRawData),
              0)
        << sec.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Built, RealElfConversion,
                         ::testing::Values(RealElf{"PeiCore", KEEL_PEI_CORE_ELF, KEEL_PEI_CORE_PE32, KEEL_PEI_CORE_TE},
                                           RealElf{"TestPeim", KEEL_TEST_PEIM_ELF, KEEL_TEST_PEIM_PE32,
                                                   KEEL_TEST_PEIM_TE}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- PE to TE and rebasing -----------------------------------------------------------------------

TEST(PeToTe, RefusesWhatATeImageCannotCarry) {
  Bytes te;
  peb::Options o;
  o.sections.push_back({".text", peb::Pattern(0x40, 1)});
  o.hii = true;  // a resource directory
  peimage::Status st = peimage::PeToTe(peb::BuildPe(o).bytes, &te);
  EXPECT_FALSE(st);
  EXPECT_NE(st.error.find("data directory 2"), std::string::npos) << st.error;
  // Without the resource directory the image converts, so the refusal that follows comes from the
  // input being a TE already.
  o.hii = false;
  Bytes already = peb::ToTe(peb::BuildPe(o)).bytes;
  EXPECT_FALSE(peimage::PeToTe(already, &te));
}

// Rebasing: every HIGHLOW target moves by the same amount as ImageBase, PE or TE, and two rebases in
// a row give the same bytes as one to the final address.
struct RebaseCase {
  const char* name;
  bool te;
};

class Rebase : public ::testing::TestWithParam<RebaseCase> {};

// Uses the build's PE32 as it is or converted to TE first, then compares the rebased bytes with
// the untouched image field by field.
TEST_P(Rebase, MovesEveryTargetWithTheBase) {
  Bytes pe = ReadFile(KEEL_TEST_PEIM_PE32), image;
  if (GetParam().te) {
    ASSERT_TRUE(peimage::PeToTe(pe, &image));
  } else {
    image = pe;
  }
  peimage::ImageSummary before;
  ASSERT_TRUE(peimage::Decode(image, &before));
  // What to add to an RVA to get a file offset: 0 for the PE, whose sections are stored at their
  // RVAs, and 40 - 312 = -272 for the TE.
  const int64_t shift = GetParam().te ? 40 - int64_t(before.strippedSize) : 0;
  const uint64_t address = 0xFFF80000;
  // The detour over 0x12340000 catches a rebase that computes its delta from anything but the
  // image's current base.
  Bytes once = image, twice = image;
  ASSERT_TRUE(peimage::Rebase(once, address));
  ASSERT_TRUE(peimage::Rebase(twice, 0x12340000));
  ASSERT_TRUE(peimage::Rebase(twice, address));
  EXPECT_EQ(once, twice);
  peimage::ImageSummary after;
  ASSERT_TRUE(peimage::Decode(once, &after));
  // For the TE the address is that of the file's first byte, so RVA 0 lies 272 bytes lower:
  // 0xFFF80000 - 0x110 = 0xFFF7FEF0.
  EXPECT_EQ(after.imageBase, address + shift);  // ImageBase is that of RVA 0
  // Walk the relocation blocks and compare each target with the original.
  size_t at = size_t(before.relocRva + shift), end = at + before.relocSize;
  int checked = 0;
  // A block size of 0 would keep this loop from advancing; the Decode asserted above refuses such
  // a block, as RebaseDamaged checks.
  while (at < end) {
    uint32_t page = Get32(&image[at]), size = Get32(&image[at + 4]);
    for (uint32_t e = 8; e < size; e += 2) {
      uint16_t entry = Get16(&image[at + e]);
      // Skips the entries that pad a block and patch nothing.
      if (RelocType(entry) != IMAGE_REL_BASED_HIGHLOW) continue;
      size_t field = size_t(page + RelocOffset(entry) + shift);
      // Target minus base is the target's RVA, which must not change. The subtraction is done in
      // 32 bits and wraps, so bases near 4 GiB work too.
      EXPECT_EQ(Get32(&once[field]) - uint32_t(after.imageBase), Get32(&image[field]) - uint32_t(before.imageBase));
      ++checked;
    }
    at += size;
  }
  // Shows that the walk reached as many fields as Decode counted, so the loop cannot pass by
  // checking too few.
  EXPECT_EQ(checked, int(before.relocations));
}

INSTANTIATE_TEST_SUITE_P(All, Rebase, ::testing::Values(RebaseCase{"Pe32", false}, RebaseCase{"Te", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RebaseDamaged, BadBlocksAreRefusedNotLoopedOn) {
  Bytes pe = ReadFile(KEEL_TEST_PEIM_PE32);
  peimage::ImageSummary s;
  ASSERT_TRUE(peimage::Decode(pe, &s));
  // 0 never advances, 4 is smaller than the block's own 8-byte header, and 0x7FFFFFFF runs far
  // past the file.
  for (uint32_t size : {0u, 4u, 0x7FFFFFFFu}) {
    Bytes bad = pe;
    std::memcpy(&bad[s.relocRva + 4], &size, 4);
    EXPECT_FALSE(peimage::Rebase(bad, 0x1000)) << size;
    peimage::ImageSummary d;
    EXPECT_FALSE(peimage::Decode(bad, &d)) << size;
  }
  Bytes pe32 = pe;
  EXPECT_FALSE(peimage::Rebase(pe32, 0x100000000ull));  // a PE32 image stays below 4 GiB
}

// Has no expectations on the results: a failure is a crash, a hang or a sanitizer report. Both
// image forms are cut at each length from 0 to one byte short.
TEST(Decode, EveryTruncationIsRefusedOrDecodedWithinTheFile) {
  for (const char* path : {KEEL_TEST_PEIM_PE32, KEEL_TEST_PEIM_TE}) {
    Bytes full = ReadFile(path);
    for (size_t n = 0; n < full.size(); ++n) {
      // A vector of its own, not a view into full, so that a read past n leaves the allocation and
      // can be noticed.
      Bytes cut(full.begin(), full.begin() + n);
      peimage::ImageSummary s;
      Bytes copy = cut;
      // What decodes is rebased as well; under the sanitizers neither may touch a byte past the cut.
      if (peimage::Decode(cut, &s)) (void)peimage::Rebase(copy, 0x2000);
    }
  }
}

// ---- The command line ------------------------------------------------------------------------------

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Drives the tool through the shell and relies on its exit status, 0 for success and nonzero for a
// refusal; later steps use the files of earlier ones, hence the fatal assertions.
TEST(KeelImageCli, ConvertsReproduciblyAndShowsInfo) {
  const std::string tool = KEEL_IMAGE_TOOL;
  const std::string dir = ::testing::TempDir();
  const std::string a = dir + "/a.pe32", b = dir + "/b.pe32", te = dir + "/a.te", info = dir + "/info.txt";
  ASSERT_EQ(Shell(tool + " elf2pe " + KEEL_TEST_PEIM_ELF + " " + a), 0);
  ASSERT_EQ(Shell(tool + " elf2pe " + KEEL_TEST_PEIM_ELF + " " + b), 0);
  EXPECT_EQ(ReadFile(a), ReadFile(b));
  ASSERT_EQ(Shell(tool + " pe2te --base 0xFFF00000 " + a + " " + te), 0);
  ASSERT_EQ(Shell(tool + " info " + te + " > " + info), 0);
  Bytes text = ReadFile(info);
  std::string s(text.begin(), text.end());
  EXPECT_NE(s.find("format:       TE"), std::string::npos) << s;
  EXPECT_NE(s.find("machine:      0x014C (IA32)"), std::string::npos) << s;
  EXPECT_NE(s.find("image base:   0xFFEFFEF0"), std::string::npos) << s;  // 0xFFF00000 + 40 - 312
  EXPECT_NE(s.find(".reloc"), std::string::npos) << s;
  // An ELF is no input for info, and an unknown command must fail too; error output is dropped to
  // keep the test log readable.
  EXPECT_NE(Shell(tool + " info " + KEEL_TEST_PEIM_ELF + " 2>/dev/null"), 0);
  EXPECT_NE(Shell(tool + " frobnicate 2>/dev/null"), 0);
}

}  // namespace
