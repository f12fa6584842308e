// SPDX-License-Identifier: MIT
// SEC's walk of the boot volume over hand-built volumes: the good path and every kind of damage that
// must end the walk with a status instead of a read outside the volume.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "board/sec/fv_walk.h"
#include "tests/support/fv_builder.h"

namespace {

using fvb::Bytes;

// A multiple of 8, so the first file can start right at this offset without padding.
constexpr uint32_t kHeaderLength = 72;  // 56 fixed bytes, one block-map entry, the terminator

// Makes the header's 16-bit words add up to zero modulo 0x10000. The old checksum at offset 50 is
// cleared first, or it would count in its own sum. The sum covers kHeaderLength bytes whatever the
// length field says, so it also serves the cases that damage that field.
void FixVolumeChecksum(Bytes& fv) {
  Put16(fv.data() + 50, 0);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kHeaderLength; i += 2) sum = uint16_t(sum + (fv[i] | (fv[i + 1] << 8)));
  Put16(fv.data() + 50, uint16_t(0x10000 - sum));
}

// An erased volume of `length` bytes (erase polarity 1) with a valid header.
Bytes Volume(uint32_t length) {
  fvb::VolumeOptions options;
  options.erasePolarity = true;
  options.length = length;
  return fvb::Volume(options).Build();
}

// Writes a file (valid state for erase polarity 1 unless told otherwise, correct header checksum) at
// `at`, named after its type; returns the offset after the file, 8-byte aligned.
uint32_t AddFile(Bytes& fv, uint32_t at, uint8_t type, const Bytes& data, uint8_t stateBits = fvb::kStateValid) {
  fvb::File f;
  // Files of one type share a name, so tests tell them apart by offset.
  f.name = EfiGuid(type, 0, 0, 0);
  f.type = type;
  f.data = data;
  f.state = stateBits;
  Bytes file = fvb::FileBytes(f, true);
  std::memcpy(fv.data() + at, file.data(), file.size());
  // A file of 28 bytes at 72 ends at 100, and the next one starts at 104. The copy above does not
  // check bounds: the caller picks an offset that leaves room in the volume.
  return (at + uint32_t(file.size()) + 7) & ~7u;
}

TEST(SecVolumeHeader, AcceptsOnlyAWellFormedHeaderOfTheExactLength) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    EFI_STATUS expected;
  };
  // Offsets in the header: file system GUID 16, volume length 32, signature 40, header length 48,
  // checksum 50, revision 55. Of the bad header lengths, 71 is odd, 40 is even but less than the
  // 56 fixed bytes, and 0xFFFE is even but larger than the 0x1000-byte volume.
  const Case cases[] = {
      {"intact", [](Bytes&) {}, EFI_SUCCESS},
      {"signature", [](Bytes& b) { b[40] = 'X'; }, EFI_NOT_FOUND},
      {"length differs", [](Bytes& b) { Put64(b.data() + 32, 0x2000); }, EFI_NOT_FOUND},
      {"revision", [](Bytes& b) { b[55] = 1; }, EFI_VOLUME_CORRUPTED},
      {"file system", [](Bytes& b) { b[16] ^= 1; }, EFI_UNSUPPORTED},
      {"header length odd", [](Bytes& b) { Put16(b.data() + 48, kHeaderLength - 1); }, EFI_VOLUME_CORRUPTED},
      {"header length small", [](Bytes& b) { Put16(b.data() + 48, 40); }, EFI_VOLUME_CORRUPTED},
      {"header past volume", [](Bytes& b) { Put16(b.data() + 48, 0xFFFE); }, EFI_VOLUME_CORRUPTED},
      {"checksum", [](Bytes& b) { b[50] ^= 1; }, EFI_VOLUME_CORRUPTED},
  };
  for (const auto& c : cases) {
    Bytes fv = Volume(0x1000);
    c.damage(fv);
    // Refreshing the checksum would undo the damage of the "checksum" case. The "signature" case
    // keeps a stale checksum yet expects EFI_NOT_FOUND, so the signature has to be judged before
    // the checksum. The "intact" case tests the builder's own checksum.
    if (std::strcmp(c.name, "checksum") != 0 && std::strcmp(c.name, "signature") != 0 &&
        std::strcmp(c.name, "intact") != 0)
      FixVolumeChecksum(fv);  // only the named field is wrong
    EXPECT_EQ(sec::CheckVolumeHeader(fv.data(), fv.size()), c.expected) << c.name;
  }
}

TEST(SecBootVolume, IsTheVolumeThatEndsAtTheTopOfTheRegion) {
  Bytes region(0x10000, 0xFF);
  Bytes low = Volume(0x2000);  // valid, but ends 0x8000 below the top
  std::memcpy(region.data() + 0x6000, low.data(), low.size());
  const uint8_t* fv = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(sec::FindBootVolume(region.data(), uint32_t(region.size()), &fv, &length), EFI_NOT_FOUND);

  // The lower volume stays in the region, so the search must pick this one by its end: 0xD000 +
  // 0x3000 = 0x10000, the region's size.
  Bytes top = Volume(0x3000);
  std::memcpy(region.data() + 0xD000, top.data(), top.size());
  ASSERT_EQ(sec::FindBootVolume(region.data(), uint32_t(region.size()), &fv, &length), EFI_SUCCESS);
  EXPECT_EQ(fv, region.data() + 0xD000);
  EXPECT_EQ(length, 0x3000u);
}

// With 0xFF everywhere there is no signature to find, and the search must end with a status.
TEST(SecBootVolume, ErasedFlashHasNone) {
  Bytes region(0x8000, 0xFF);
  const uint8_t* fv = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(sec::FindBootVolume(region.data(), uint32_t(region.size()), &fv, &length), EFI_NOT_FOUND);
}

TEST(SecFileWalk, FindsThePeiCoreBehindOtherFilesAndSkipsDeletedOnes) {
  Bytes fv = Volume(0x1000);
  uint32_t at = AddFile(fv, kHeaderLength, EFI_FV_FILETYPE_FFS_PAD, Bytes(40, 0xFF));
  // State 0x17 has the deleted bit 0x10 on top of the three lower bits for a finished file; the
  // highest bit set decides. The walk must still use this file's size to reach the next one.
  at = AddFile(fv, at, EFI_FV_FILETYPE_PEI_CORE, Bytes(8, 0x11), 0x17);  // deleted
  // The pad file takes 72 to 136 and the deleted core 136 to 168, so the expected offset is 168.
  uint32_t want = at;
  AddFile(fv, at, EFI_FV_FILETYPE_PEI_CORE, Bytes(8, 0x22));
  sec::FOUND_FILE f{};
  ASSERT_EQ(sec::FindFileOfType(fv.data(), uint32_t(fv.size()), EFI_FV_FILETYPE_PEI_CORE, &f), EFI_SUCCESS);
  EXPECT_EQ(f.Header, fv.data() + want);
  // The size counts the 24-byte header and the 8 data bytes.
  EXPECT_EQ(f.Size, 32u);
  EXPECT_EQ(f.HeaderSize, 24u);
}

TEST(SecFileWalk, DamagedFilesEndTheWalkWithAStatus) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, uint32_t)> damage;  // gets the offset of the first file
    EFI_STATUS expected;
  };
  // Byte 16 of a file header makes the header's bytes sum to zero, so a case that changes another
  // byte by some amount takes the same amount off byte 16; otherwise the checksum would fail
  // first. Setting byte 22 to 0x10 adds 0x100000 to the size. Cutting the size from 32 to 8 lowers
  // byte 20 by 24, so byte 16 rises by 24. The extension header at 0xFF0 has 16 bytes left in the
  // volume but needs 20.
  const Case cases[] = {
      {"only free space", [](Bytes& b, uint32_t at) { std::memset(b.data() + at, 0xFF, 64); }, EFI_NOT_FOUND},
      {"size past the volume", [](Bytes& b, uint32_t at) { b[at + 22] = 0x10; b[at + 16] -= 0x10; }, EFI_VOLUME_CORRUPTED},
      {"size below the header", [](Bytes& b, uint32_t at) { b[at + 20] = 8; b[at + 16] += 32 - 8; }, EFI_VOLUME_CORRUPTED},
      {"header checksum", [](Bytes& b, uint32_t at) { b[at + 16] ^= 0x40; }, EFI_VOLUME_CORRUPTED},
      {"large file past the volume",
       [](Bytes& b, uint32_t at) {
         b[at + 19] = FFS_ATTRIB_LARGE_FILE;
         b[at + 16] -= FFS_ATTRIB_LARGE_FILE;
         Put32(b.data() + at + 24, 0x7FFFFFF8);
         uint8_t sum = 0;
         // A large file's header is 32 bytes long, as the extended size follows the usual 24.
         // Bytes 17 (file checksum) and 23 (state) do not count in the header checksum.
         for (int i = 0; i < 32; ++i)
           if (i != 17 && i != 23) sum = uint8_t(sum + b[at + i]);
         // The sum included byte 16 itself, so taking it off brings the total to zero whatever
         // that byte held.
         b[at + 16] = uint8_t(b[at + 16] - sum);
       },
       EFI_VOLUME_CORRUPTED},
      {"extension header past the volume", [](Bytes& b, uint32_t) { Put16(b.data() + 52, 0xFF0); FixVolumeChecksum(b); }, EFI_VOLUME_CORRUPTED},
  };
  for (const auto& c : cases) {
    Bytes fv = Volume(0x1000);
    AddFile(fv, kHeaderLength, EFI_FV_FILETYPE_PEI_CORE, Bytes(8, 0x22));
    c.damage(fv, kHeaderLength);
    sec::FOUND_FILE f{};
    EXPECT_EQ(sec::FindFileOfType(fv.data(), uint32_t(fv.size()), EFI_FV_FILETYPE_PEI_CORE, &f), c.expected) << c.name;
  }
}

TEST(SecFileWalk, FilesStartAfterTheExtensionHeader) {
  Bytes fv = Volume(0x1000);
  Put16(fv.data() + 52, kHeaderLength);
  std::memset(fv.data() + kHeaderLength, 0, 20);
  // The extension header's own size follows its 16-byte GUID.
  Put32(fv.data() + kHeaderLength + 16, 20);
  FixVolumeChecksum(fv);
  // 72 + 20 = 92, rounded up to 96. A walk that skipped the alignment would look for the file four
  // bytes too early.
  uint32_t first = (kHeaderLength + 20 + 7) & ~7u;
  AddFile(fv, first, EFI_FV_FILETYPE_PEI_CORE, Bytes(4, 0));
  sec::FOUND_FILE f{};
  ASSERT_EQ(sec::FindFileOfType(fv.data(), uint32_t(fv.size()), EFI_FV_FILETYPE_PEI_CORE, &f), EFI_SUCCESS);
  EXPECT_EQ(f.Header, fv.data() + first);
}

// A file made of the given sections, laid out in a buffer the walk reads.
struct FileFixture {
  Bytes bytes;
  // Points into `bytes`, so it is valid only as long as this fixture; a copy of the fixture would
  // still point at the original's buffer.
  sec::FOUND_FILE file;
  explicit FileFixture(const Bytes& sections) : bytes(fvb::Concat({Bytes(24, 0), sections})) {
    file = sec::FOUND_FILE{bytes.data(), 24, uint32_t(bytes.size())};
  }
};

TEST(SecImageSection, PrefersTeOverAnEarlierPe32) {
  // Each section is filled with its own value, so Image[0] shows which one was returned. The RAW
  // section is 4 + 3 = 7 bytes long, which makes the walk round up to reach the next one.
  FileFixture f(fvb::Sections({fvb::Section(EFI_SECTION_RAW, Bytes(3, 1)), fvb::Section(EFI_SECTION_PE32, Bytes(8, 2)),
                     fvb::Section(EFI_SECTION_TE, Bytes(8, 3))}));
  sec::FOUND_IMAGE img{};
  ASSERT_EQ(sec::FindImageSection(f.file, &img), EFI_SUCCESS);
  EXPECT_EQ(img.SectionType, EFI_SECTION_TE);
  EXPECT_EQ(img.Image[0], 3);
  EXPECT_EQ(img.Size, 8u);
}

TEST(SecImageSection, FallsBackToPe32AndRefusesDamage) {
  {
    // The PE32 section comes first here, so the walk has to remember it while it looks on for a TE
    // section.
    FileFixture f(fvb::Sections({fvb::Section(EFI_SECTION_PE32, Bytes(8, 2)), fvb::Section(EFI_SECTION_RAW, Bytes(4, 1))}));
    sec::FOUND_IMAGE img{};
    ASSERT_EQ(sec::FindImageSection(f.file, &img), EFI_SUCCESS);
    EXPECT_EQ(img.SectionType, EFI_SECTION_PE32);
  }
  {
    FileFixture f(fvb::Section(EFI_SECTION_RAW, Bytes(4, 1)));
    sec::FOUND_IMAGE img{};
    EXPECT_EQ(sec::FindImageSection(f.file, &img), EFI_NOT_FOUND);
  }
  {
    Bytes s = fvb::Section(EFI_SECTION_TE, Bytes(8, 3));
    // The low byte of the section's 24-bit size: 64 instead of 4 + 8 = 12.
    s[0] = 0x40;  // runs past the file
    FileFixture f(s);
    sec::FOUND_IMAGE img{};
    EXPECT_EQ(sec::FindImageSection(f.file, &img), EFI_VOLUME_CORRUPTED);
  }
  {
    Bytes s = fvb::Section(EFI_SECTION_TE, Bytes(8, 3));
    // Taking the 4-byte section header off a size of 2 would wrap around.
    s[0] = 2;  // below its own header
    FileFixture f(s);
    sec::FOUND_IMAGE img{};
    EXPECT_EQ(sec::FindImageSection(f.file, &img), EFI_VOLUME_CORRUPTED);
  }
}

// A TE image of 0x200 bytes, headers stripped to 0x1C8 bytes, rebased so that it runs at `address`.
Bytes TeImage(uint32_t address, uint32_t entryRva, uint16_t machine = sec::kMachineIa32) {
  Bytes te(0x200, 0);
  Put16(te.data() + 0, sec::kTeSignature);
  Put16(te.data() + 2, machine);
  uint32_t stripped = 0x1C8;
  Put16(te.data() + 6, stripped);
  Put32(te.data() + 8, entryRva);
  // The base is set so that base + RVA gives the run address although the headers were stripped:
  // RVA 0x1C8, the first byte kept, lands right after the 40-byte TE header. For address
  // 0xFFF81234 the base is 0xFFF81094.
  Put64(te.data() + 16, uint64_t(address) + 40 - stripped);
  return te;
}

Bytes Pe32Image(uint32_t imageBase, uint32_t entryRva) {
  Bytes pe(0x400, 0);
  Put16(pe.data() + 0, sec::kDosSignature);
  Put32(pe.data() + 0x3C, 0x80);
  Put32(pe.data() + 0x80, sec::kPeSignature);
  Put16(pe.data() + 0x84, sec::kMachineIa32);
  Put16(pe.data() + 0x98, 0x10B);
  Put32(pe.data() + 0x80 + 0x28, entryRva);
  Put32(pe.data() + 0x80 + 0x34, imageBase);
  // Section and file alignment are equal, so the file's layout is also its memory layout and the
  // image can run where it lies.
  Put32(pe.data() + 0x80 + 0x38, 0x20);
  Put32(pe.data() + 0x80 + 0x3C, 0x20);
  return pe;
}

TEST(SecEntryPoint, RunsInPlaceOnlyWhenRebasedForTheAddress) {
  // The images lie in ordinary buffers; this address is only passed along for the arithmetic, and
  // nothing is executed.
  constexpr uint32_t kAt = 0xFFF81234;
  struct Case {
    const char* name;
    Bytes image;
    uint8_t type;
    EFI_STATUS expected;
    uint32_t entry;
  };
  Bytes bad_lfanew = Pe32Image(kAt, 0x100);
  // Leaves 16 bytes of the 0x400-byte image, too few for the PE headers.
  Put32(bad_lfanew.data() + 0x3C, 0x3F0);
  Bytes bad_align = Pe32Image(kAt, 0x100);
  Put32(bad_align.data() + 0x80 + 0x38, 0x1000);
  // For "te" the entry is 0xFFF81234 + 40 + 8 = 0xFFF81264. In "te entry past image" it falls at
  // file offset 40 + 0x200, beyond the 0x200 bytes present.
  const Case cases[] = {
      // TE: the entry is the header + 40 + AddressOfEntryPoint - StrippedSize.
      {"te", TeImage(kAt, 0x1D0), EFI_SECTION_TE, EFI_SUCCESS, kAt + 40 + 0x1D0 - 0x1C8},
      {"te not rebased", TeImage(kAt + 0x1000, 0x1D0), EFI_SECTION_TE, EFI_UNSUPPORTED, 0},
      {"te other machine", TeImage(kAt, 0x1D0, 0x8664), EFI_SECTION_TE, EFI_UNSUPPORTED, 0},
      {"te entry in stripped headers", TeImage(kAt, 0x10), EFI_SECTION_TE, EFI_LOAD_ERROR, 0},
      {"te entry past image", TeImage(kAt, 0x1C8 + 0x200), EFI_SECTION_TE, EFI_LOAD_ERROR, 0},
      {"te truncated", Bytes(20, 0), EFI_SECTION_TE, EFI_LOAD_ERROR, 0},
      {"pe32", Pe32Image(kAt, 0x100), EFI_SECTION_PE32, EFI_SUCCESS, kAt + 0x100},
      {"pe32 not rebased", Pe32Image(0x10000, 0x100), EFI_SECTION_PE32, EFI_UNSUPPORTED, 0},
      {"pe32 header offset past image", bad_lfanew, EFI_SECTION_PE32, EFI_LOAD_ERROR, 0},
      {"pe32 memory layout differs", bad_align, EFI_SECTION_PE32, EFI_UNSUPPORTED, 0},
      {"pe32 entry past image", Pe32Image(kAt, 0x800), EFI_SECTION_PE32, EFI_LOAD_ERROR, 0},
  };
  for (const auto& c : cases) {
    sec::FOUND_IMAGE img{c.image.data(), uint32_t(c.image.size()), c.type};
    UINTN entry = 0;
    EXPECT_EQ(sec::ImageEntryPoint(img, kAt, &entry), c.expected) << c.name;
    // The zero entries in the failing rows are fillers; the output is checked on success alone.
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(entry, c.entry) << c.name;
    }
  }
}

}  // namespace
