// SPDX-License-Identifier: MIT
// Firmware volume builder: header, block map, extended header, placement, top file, free space.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pi/guids.h"
#include "tools/fw/fwtool.h"
#include "tools/image/pe_lib.h"

using namespace fwtool;

namespace {

// Builds small firmware files in memory, passes them to BuildVolume, and checks the volume image
// together with the file list, addresses and warnings returned with it. The helpers make files
// with distinct names and wrap them as labelled inputs, while an FvSpec sets size, base or end,
// polarity and alignment. Expected offsets follow from a 72-byte volume header, 24-byte file
// headers and 4-byte section headers. Several tests also run the finished image through
// InspectImage, so that a second reader has to agree with the builder.
EFI_GUID Name(uint32_t n) { return EfiGuid(0xF11E0000 | n, 0x1111, 0x2222, 0x3333444455556666); }

// Makes a file of 24 + 4 + payload bytes whose payload repeats the low byte of n. The results are
// unwrapped without a check, so the arguments must describe a file that BuildFfsFile accepts.
Bytes File(uint32_t n, size_t payload, uint8_t type = EFI_FV_FILETYPE_PEIM, uint32_t align = 1) {
  FfsFileSpec s;
  s.name = Name(n);
  s.type = type;
  s.alignment = align;
  s.sections = {*MakeSection(EFI_SECTION_RAW, Bytes(payload, uint8_t(n)))};
  return *BuildFfsFile(s);
}

// Sets topOfVolume so that the file can end exactly where the volume ends. For 16 bytes of payload
// the headers and data come to 44, not a multiple of 8, so any filling has to go ahead of the data
// to keep the data in the last bytes.
Bytes TopFile(size_t payload) {
  FfsFileSpec s;
  s.name = kVolumeTopFileGuid;
  s.type = EFI_FV_FILETYPE_SECURITY_CORE;
  s.topOfVolume = true;
  s.sections = {*MakeSection(EFI_SECTION_RAW, Bytes(payload, 0x90))};
  return *BuildFfsFile(s);
}

// Labels the files file0, file1 and so on in argument order; the rebase test looks for such a
// label in the volume map.
std::vector<FvInputFile> Inputs(std::initializer_list<Bytes> files) {
  std::vector<FvInputFile> v;
  int i = 0;
  for (const auto& f : files) v.push_back({f, "file" + std::to_string(i++), 0});
  return v;
}

// The parameter is the erase polarity of the volume: 1 means that erased bytes read 0xFF, 0 that
// they read 0x00.
class FwtoolVolumePolarity : public ::testing::TestWithParam<int> {};

TEST_P(FwtoolVolumePolarity, HeaderBlockMapAndFreeSpace) {
  FvSpec spec;
  spec.size = 0x4000;
  spec.erasePolarity = GetParam();
  auto fv = BuildVolume(spec, Inputs({File(1, 100), File(2, 7)}));
  ASSERT_TRUE(fv.ok()) << fv.error();
  const Bytes& img = fv->image;
  ASSERT_EQ(img.size(), 0x4000u);
  const uint8_t* h = img.data();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(h[i], 0);
  EXPECT_EQ(std::memcmp(h + 16, &gEfiFirmwareFileSystem2Guid, 16), 0);
  EXPECT_EQ(Get64(h + 32), 0x4000u);
  EXPECT_EQ(Get32(h + 40), EFI_FVH_SIGNATURE);
  uint32_t attrs = Get32(h + 44);
  EXPECT_EQ((attrs & EFI_FVB2_ERASE_POLARITY) != 0, GetParam() == 1);
  // The attribute holds the alignment as a power of two, so 3 stands for 8 bytes.
  EXPECT_EQ((attrs & kFvbAlignmentMask) >> 16, 3u);  // 8-byte files
  EXPECT_EQ(attrs & kDefaultFvAttributes, kDefaultFvAttributes);
  EXPECT_EQ(Get16(h + 48), kFvHeaderLength);
  // The header's 16-bit words, its checksum field included, must add up to zero, so any header
  // field changed later needs a new checksum.
  EXPECT_EQ(Sum16(h, kFvHeaderLength), 0);
  // Without a volume name there is no extended header, and its offset stays 0.
  EXPECT_EQ(Get16(h + 52), 0);
  EXPECT_EQ(h[55], EFI_FVH_REVISION);
  // The block map has to cover the whole volume: 4 blocks of 0x1000 bytes make 0x4000.
  EXPECT_EQ(Get32(h + 56), 4u);       // blocks
  EXPECT_EQ(Get32(h + 60), 0x1000u);  // block size
  EXPECT_EQ(Get64(h + 64), 0u);       // terminator
  // Files back to back from the header at 8-byte steps, states for this polarity.
  ASSERT_EQ(fv->files.size(), 2u);
  EXPECT_EQ(fv->files[0].offset, kFvHeaderLength);
  // The first file is 24 + 4 + 100 = 128 bytes long, so the second starts at 72 + 128 = 200,
  // already a multiple of 8.
  EXPECT_EQ(fv->files[1].offset, AlignUp(kFvHeaderLength + 24 + 104, 8));
  for (const auto& f : fv->files) {
    // The state byte is stored inverted when the polarity is 1, so it has to be read through the
    // polarity. File() uses one fixed polarity, so one of the two runs needs the builder to
    // convert it.
    EXPECT_EQ(FfsLogicalState(img[f.offset + 23], GetParam()), kFileStateValid);
    EXPECT_TRUE(FfsHeaderChecksumOk(img.data() + f.offset));
  }
  // Everything after the last file is the erase value, the alignment gap too.
  uint8_t erase = GetParam() ? 0xFF : 0x00;
  uint64_t lastEnd = fv->files[1].offset + fv->files[1].size;
  // ASSERT stops at the first wrong byte, where EXPECT would print a failure for each of the
  // thousands that may follow.
  for (uint64_t i = lastEnd; i < img.size(); ++i) ASSERT_EQ(img[i], erase) << i;
  // The second file has 24 + 4 + 7 = 35 bytes and ends at 235, so free space is reported from 240.
  EXPECT_EQ(fv->freeOffset, AlignUp(lastEnd, 8));
}

TEST_P(FwtoolVolumePolarity, InputFilesOfTheOtherPolarityAreReStored) {
  FfsFileSpec s;
  s.name = Name(1);
  // The file is built for the opposite polarity, so a plain copy into the volume would leave a
  // state byte that reads wrongly there.
  s.erasePolarity = 1 - GetParam();
  s.sections = {*MakeSection(EFI_SECTION_RAW, {1})};
  FvSpec spec;
  spec.erasePolarity = GetParam();
  auto fv = BuildVolume(spec, Inputs({*BuildFfsFile(s)}));
  ASSERT_TRUE(fv.ok());
  EXPECT_EQ(FfsLogicalState(fv->image[kFvHeaderLength + 23], GetParam()), kFileStateValid);
}

INSTANTIATE_TEST_SUITE_P(BothPolarities, FwtoolVolumePolarity, ::testing::Values(0, 1));

TEST(FwtoolVolume, NameGoesIntoAnExtendedHeaderLaidOutTheStandardWay) {
  FvSpec spec;
  spec.name = Name(0x77);
  auto fv = BuildVolume(spec, Inputs({File(1, 10)}));
  ASSERT_TRUE(fv.ok());
  const uint8_t* h = fv->image.data();
  // The extended header is the data of a pad file right after the block map: at 0x60, 20 bytes.
  uint16_t ext = Get16(h + 52);
  // The pad file starts at 72 and its own header takes 24 bytes, which puts the extended header at
  // 96, or 0x60.
  EXPECT_EQ(ext, 0x60);
  EXPECT_EQ(std::memcmp(h + ext, &*spec.name, 16), 0);
  EXPECT_EQ(Get32(h + ext + 16), 20u);
  const uint8_t* pad = h + 72;
  EXPECT_EQ(pad[18], EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_TRUE(FfsHeaderChecksumOk(pad));
  // 24 bytes of file header plus the 20 bytes of extended header.
  EXPECT_EQ(FfsFileSize(pad), 44u);
  // The first file at the next multiple of 8 after the extended header (0x74): 0x78.
  EXPECT_EQ(fv->files.back().offset, 0x78u);
  EXPECT_EQ(std::memcmp(h + 0x78, &fv->files.back().name, 16), 0);
  // The offset of the extended header is part of the summed header, so the checksum must be
  // computed after that offset is filled in.
  EXPECT_EQ(Sum16(h, kFvHeaderLength), 0);
  InspectReport r = InspectImage(fv->image.data(), fv->image.size());
  EXPECT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
  // The inspector's list holds only the real file, although the pad file with the extended header
  // lies before it.
  ASSERT_EQ(r.volumes[0].files.size(), 1u);
  EXPECT_EQ(r.volumes[0].files[0].offset, 0x78u);
}

TEST(FwtoolVolume, AlignedFilesGetTheirDataAlignedWithAPadFileBefore) {
  FvSpec spec;
  auto fv = BuildVolume(spec, Inputs({File(1, 10), File(2, 300, EFI_FV_FILETYPE_PEIM, 4096), File(3, 5)}));
  ASSERT_TRUE(fv.ok()) << fv.error();
  const auto& files = fv->files;
  // Three input files and the pad file the builder puts before the aligned one.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[1].type, EFI_FV_FILETYPE_FFS_PAD);
  // The alignment applies to the data after the 24-byte header, not to the header: a file at 4072
  // has its data at 4096.
  EXPECT_EQ((files[2].offset + 24) % 4096, 0u);
  EXPECT_EQ(files[1].offset + files[1].size, files[2].offset);  // the pad file fills the gap exactly
  EXPECT_TRUE(FfsHeaderChecksumOk(fv->image.data() + files[1].offset));
  EXPECT_EQ(fv->alignment, 4096u);
  // The volume takes over the strictest alignment of its files, and 2 to the power 12 is 4096.
  EXPECT_EQ((Get32(fv->image.data() + 44) & kFvbAlignmentMask) >> 16, 12u);
  // --align on the command line raises a file's alignment above its attribute.
  auto in = Inputs({File(1, 10), File(2, 10)});
  in[1].alignment = 512;
  auto fv2 = BuildVolume(spec, in);
  ASSERT_TRUE(fv2.ok());
  EXPECT_EQ((fv2->files.back().offset + 24) % 512, 0u);
}

TEST(FwtoolVolume, TopFileEndsAtTheLastByteAndTheVolumeCanEndAtFourGiB) {
  FvSpec spec;
  spec.size = 0x2000;
  spec.end = 0x100000000ull;
  Bytes top = TopFile(16);
  // The top file is passed first on purpose: it must end up last because of what it is, whatever
  // its place in the input.
  auto fv = BuildVolume(spec, Inputs({top, File(1, 40)}));
  ASSERT_TRUE(fv.ok()) << fv.error();
  ASSERT_TRUE(fv->base.has_value());
  // The base is derived from the end: 0x100000000 - 0x2000 = 0xFFFFE000. The end itself does not
  // fit in 32 bits, so these values need 64.
  EXPECT_EQ(*fv->base, 0x100000000ull - 0x2000);
  const auto& last = fv->files.back();
  EXPECT_TRUE(GuidEqual(last.name, kVolumeTopFileGuid));
  EXPECT_EQ(last.offset + last.size, 0x2000u);
  // The last 16 bytes of the volume are the top file's raw data (where a reset vector lives).
  for (size_t i = 0x2000 - 16; i < 0x2000; ++i) EXPECT_EQ(fv->image[i], 0x90);
  // Between the other file and the top file a pad file keeps the file list unbroken.
  const auto& gap = fv->files[fv->files.size() - 2];
  EXPECT_EQ(gap.type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(gap.offset + gap.size, last.offset);
  // The pad file takes up the room before the top file, so no free space is left and the offset
  // equals the volume size.
  EXPECT_EQ(fv->freeOffset, 0x2000u);
}

TEST(FwtoolVolume, SizeDefaultsToTheSmallestMultipleOfTheBlock) {
  FvSpec spec;
  spec.blockSize = 0x100;
  auto fv = BuildVolume(spec, Inputs({File(1, 0x180)}));
  ASSERT_TRUE(fv.ok());
  EXPECT_EQ(fv->image.size(), 0x200u);  // header 72 + file 24 + 4 + 0x180 = 0x1E4, rounded up to the block
}

TEST(FwtoolVolume, SameInputsGiveTheSameBytes) {
  FvSpec spec;
  spec.name = Name(9);
  spec.size = 0x3000;
  // A name, an aligned file and a top file together exercise the extended header and both kinds of
  // padding, and the inputs are built afresh for each call.
  auto a = BuildVolume(spec, Inputs({File(1, 10), File(2, 20, EFI_FV_FILETYPE_PEIM, 128), TopFile(16)}));
  auto b = BuildVolume(spec, Inputs({File(1, 10), File(2, 20, EFI_FV_FILETYPE_PEIM, 128), TopFile(16)}));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->image, b->image);
}

TEST(FwtoolVolume, RefusesVolumesItCannotMakeSoundly) {
  Bytes bad = File(1, 10);
  bad[16] ^= 1;  // header checksum
  Bytes shortSize = File(2, 10);
  // The field now says 8 while the buffer holds 38 bytes. The change also upsets the header
  // checksum, so the expected message requires the size to be checked first.
  Put24(shortSize.data() + 20, 8);
  Bytes deleted = File(4, 10);
  // The state is written inverted, as for polarity 1. The header checksum does not cover the state
  // byte, so it needs no update here.
  deleted[23] = uint8_t(~(kFileStateValid | EFI_FILE_DELETED));
  Bytes oddTop = File(3, 10);
  std::memcpy(oddTop.data(), &kVolumeTopFileGuid, 16);
  Put24(oddTop.data() + 20, 24 + 14);  // 38 bytes
  oddTop.resize(38);
  // Name and size are both covered by the header checksum, so it is recomputed after them;
  // otherwise the file would be refused for its checksum and not for its size of 38.
  oddTop[16] = FfsHeaderChecksum(oddTop.data());
  struct Case {
    const char* what;
    FvSpec spec;
    std::vector<FvInputFile> files;
    const char* reason;
  };
  FvSpec small;
  small.size = 0x1000;
  FvSpec odd;
  odd.size = 0x1800;
  FvSpec misaligned;
  // This base is a multiple of 0x100 but not of 0x1000, so a file that wants 4096-byte alignment
  // could not have it in memory.
  misaligned.base = 0xFFF00100;
  FvSpec both;
  // Base and end would agree for a volume of one 0x1000 block, yet giving both is refused.
  both.base = 0x1000;
  both.end = 0x2000;
  const Case cases[] = {
      {"too big", small, Inputs({File(1, 0x1000)}), "does not fit"},
      {"same name twice", FvSpec{}, Inputs({File(1, 10), File(1, 20)}), "same name"},
      {"bad checksum", FvSpec{}, Inputs({bad}), "bad header checksum"},
      {"size field", FvSpec{}, Inputs({shortSize}), "does not match"},
      {"top size", FvSpec{}, Inputs({oddTop}), "multiple of 8"},
      {"block multiple", odd, Inputs({File(1, 10)}), "not a multiple of the block size"},
      {"base alignment", misaligned, Inputs({File(1, 10, EFI_FV_FILETYPE_PEIM, 4096)}), "not aligned"},
      {"base and end", both, Inputs({File(1, 10)}), "not both"},
      {"not a file", FvSpec{}, {{Bytes(10, 0), "tiny", 0}}, "too small"},
      {"deleted file", FvSpec{}, Inputs({deleted}), "not that of a finished, valid file"},
  };
  for (const auto& c : cases) {
    auto r = BuildVolume(c.spec, c.files);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(FwtoolVolume, WarnsAboutWhatTheFoundationWouldSkip) {
  std::vector<FvInputFile> in;
  // The 65 files are one more than the 64 named in the warning. They have the names 0 to 64, so in
  // the apriori list Name(1) is found and Name(500) is not, which makes two warnings in all.
  for (uint32_t i = 0; i < 65; ++i) in.push_back({File(i, 1), "p", 0});
  in.push_back({*BuildAprioriFile({Name(1), Name(500)}, 1), "apriori", 0});
  auto fv = BuildVolume(FvSpec{}, in);
  ASSERT_TRUE(fv.ok());
  ASSERT_EQ(fv->warnings.size(), 2u);
  EXPECT_NE(fv->warnings[0].find("only the first 64"), std::string::npos);
  EXPECT_NE(fv->warnings[1].find(FormatGuid(Name(500))), std::string::npos);
}

TEST(FwtoolVolume, AttributeNames) {
  EXPECT_EQ(*ParseFvAttributes("read-enabled-cap,memory-mapped"), kFvbReadEnabledCap | kFvbMemoryMapped);
  EXPECT_EQ(*ParseFvAttributes("0x606"), 0x606u);
  // One unknown word makes the whole list fail, even after a valid one.
  EXPECT_FALSE(ParseFvAttributes("read-enabled-cap,bogus").ok());
}

}  // namespace

namespace {

// A TE image linked at 0 whose file layout is its memory layout (StrippedSize 40, so RVA = file
// offset): .text at 0x80 holds the pointer 0x1000, which one HIGHLOW relocation in .reloc at 0xA0
// names.
Bytes LinkedAtZeroTe() {
  // The 40-byte header and two 40-byte section headers end at 0x78, so the contents can start at
  // 0x80. The image base at offset 16 is left zero, which makes the later shift equal to the load
  // address.
  Bytes te(0xB0, 0);
  te[0] = 'V', te[1] = 'Z';
  Put16(&te[2], 0x014C);
  te[4] = 2;    // sections
  te[5] = 11;   // subsystem
  Put16(&te[6], 40);
  Put32(&te[8], 0x80);   // entry point RVA
  Put32(&te[12], 0x80);  // base of code
  Put32(&te[24], 0xA0);  // base relocation directory
  // The relocation block is 8 bytes of header plus two 2-byte entries, the second a zero filler.
  Put32(&te[28], 12);
  const struct {
    const char* name;
    uint32_t va, size;
  } sections[] = {{".text", 0x80, 0x20}, {".reloc", 0xA0, 0x10}};
  for (int i = 0; i < 2; ++i) {
    uint8_t* h = &te[40 + 40 * i];
    // Copies the name without its terminator; the rest of the 8-byte field is already zero.
    std::memcpy(h, sections[i].name, std::strlen(sections[i].name));
    Put32(h + 8, sections[i].size);
    Put32(h + 12, sections[i].va);
    Put32(h + 16, sections[i].size);
    Put32(h + 20, sections[i].va);
  }
  Put32(&te[0x80], 0x1000);
  Put32(&te[0xA0], 0x0);  // page 0
  Put32(&te[0xA4], 12);
  // The top four bits give type 3, HIGHLOW, and the low twelve give the offset 0x080 in page 0,
  // where the pointer lies.
  Put16(&te[0xA8], 0x3080);
  return te;
}

// Turns the image library's status into the fwtool one. BuildVolume reaches it through
// spec.rebaseImage, so a volume built without that callback keeps its images as they were linked.
Status RebaseForTest(Bytes& image, uint64_t address) {
  peimage::Status st = peimage::Rebase(image, address);
  if (!st) return fwtool::Fail(st.error);
  return Success();
}

TEST(FwtoolVolume, InPlaceImagesAreRebasedForWhereTheyLand) {
  auto file = [](uint8_t type, bool checksum) {
    FfsFileSpec s;
    s.name = Name(type);
    s.type = type;
    s.fileChecksum = checksum;
    s.sections = {*MakeImageSection(EFI_SECTION_TE, LinkedAtZeroTe())};
    return *BuildFfsFile(s);
  };
  struct Case {
    const char* what;
    uint8_t type;
    bool checksum, withBase, withRebase, rebased;
  };
  // An image is rebased only when three things hold: the volume has an address, the callback is
  // set, and the file type runs in place. The last three cases each take one of these away.
  const Case cases[] = {
      {"PEIM in place", EFI_FV_FILETYPE_PEIM, false, true, true, true},
      {"PEIM with a file checksum", EFI_FV_FILETYPE_PEIM, true, true, true, true},
      {"PEI core", EFI_FV_FILETYPE_PEI_CORE, false, true, true, true},
      {"DXE driver: loaded into memory", EFI_FV_FILETYPE_DRIVER, false, true, true, false},
      {"no address", EFI_FV_FILETYPE_PEIM, false, false, true, false},
      {"rebasing off", EFI_FV_FILETYPE_PEIM, false, true, false, false},
  };
  for (const auto& c : cases) {
    FvSpec spec;
    spec.size = 0x1000;
    if (c.withBase) spec.end = 0x100000000ull;
    if (c.withRebase) spec.rebaseImage = RebaseForTest;
    auto fv = BuildVolume(spec, Inputs({file(c.type, c.checksum)}));
    ASSERT_TRUE(fv.ok()) << c.what << ": " << fv.error();
    // The file is the first at 0x48; its TE section's data at 0x48 + 24 + 4 = 0x64, address 0xFFFFF064.
    const uint8_t* te = fv->image.data() + 0x64;
    const uint64_t want = c.rebased ? 0xFFFFF064ull : 0;
    EXPECT_EQ(Get64(te + 16), want) << c.what;
    // The 32-bit sum wraps when rebased: 0x1000 + 0xFFFFF064 leaves 0x64.
    EXPECT_EQ(Get32(te + 0x80), 0x1000 + uint32_t(want)) << c.what;
    EXPECT_EQ(fv->images.size(), c.rebased ? 1u : 0u) << c.what;
    if (c.rebased) {
      EXPECT_EQ(fv->images[0].address, 0xFFFFF064u) << c.what;
      // The entry point is the load address plus its RVA: 0xFFFFF064 + 0x80 = 0xFFFFF0E4.
      EXPECT_EQ(fv->images[0].entry, 0xFFFFF0E4u) << c.what;
      EXPECT_NE(VolumeMap(*fv).find("0xFFFFF064   0xFFFFF064   0xFFFFF0E4   file0"), std::string::npos)
          << VolumeMap(*fv);
    }
    const uint8_t* f = fv->image.data() + 0x48;
    if (c.checksum) {
      // Rebasing changes bytes in the file body, so a file checksum must be renewed afterwards;
      // body and checksum byte together add up to zero.
      EXPECT_EQ(uint8_t(Sum8(f + 24, FfsFileSize(f) - 24) + f[17]), 0) << c.what;
    }
    // The inspector finds nothing wrong, and nothing that could not run in place.
    InspectOptions o;
    o.base = 0xFFFFF000;
    InspectReport r = InspectImage(fv->image.data(), fv->image.size(), o);
    EXPECT_EQ(r.ProblemCount(), 0u) << c.what << "\n" << FormatTree(r, GuidNames());
    // The inspector is given the base in every case, so a PEIM still linked at 0 draws one
    // warning. A driver does not, since it is loaded into memory before it runs.
    bool mustWarn = !c.rebased && c.type != EFI_FV_FILETYPE_DRIVER;
    EXPECT_EQ(r.WarningCount(), mustWarn ? 1u : 0u) << c.what << "\n" << FormatTree(r, GuidNames());
  }
}

}  // namespace

namespace {

// An FV-image section's volume lies where the file puts it: it must meet its own alignment attribute.
TEST(FwtoolVolume, FvImageSectionsLandAtTheirVolumesAlignment) {
  FvSpec innerSpec;
  innerSpec.fileAlignment = 16;  // sets the inner volume's alignment attribute to 16
  auto inner = BuildVolume(innerSpec, Inputs({File(1, 8)}));
  ASSERT_TRUE(inner.ok()) << inner.error();
  ASSERT_EQ((Get32(&inner->image[44]) >> 16) & 0x1F, 4u);
  struct Case {
    const char* what;
    uint32_t fileAlign;
    bool ok;
  };
  const Case cases[] = {{"file data at 8: volume at 12 mod 16", 1, false}, {"file aligned to 16", 16, true}};
  for (const auto& c : cases) {
    FfsFileSpec f;
    f.name = Name(9);
    f.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
    f.alignment = c.fileAlign;
    f.sections = {*MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, inner->image)};
    // Building the file succeeds in both cases, because only BuildVolume knows where the inner
    // volume will finally lie.
    auto file = BuildFfsFile(f);
    ASSERT_TRUE(file.ok()) << c.what;
    FvSpec outer;
    auto fv = BuildVolume(outer, Inputs({*file}));
    EXPECT_EQ(fv.ok(), c.ok) << c.what << (fv.ok() ? "" : ": " + fv.error());
    if (!fv.ok()) {
      EXPECT_NE(fv.error().find("not at the alignment of 0x10"), std::string::npos) << fv.error();
      continue;
    }
    // The inner volume's signature sits at a multiple of 16 from the outer volume's start.
    size_t at = 0;
    // The signature is at offset 40 of a volume header, so i is the start of the volume. Skipping
    // i = 0 leaves out the outer volume's own header, and the bound keeps the 4-byte read inside
    // the image.
    for (size_t i = 0; i + 44 <= fv->image.size(); i += 4)
      if (i > 0 && Get32(&fv->image[i + 40]) == 0x4856465F) at = i;
    // Zero doubles as "not found", and without this check it would pass the multiple-of-16 test
    // below.
    EXPECT_NE(at, 0u);
    EXPECT_EQ(at % 16, 0u) << c.what;
    InspectReport r = InspectImage(fv->image.data(), fv->image.size());
    EXPECT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
  }
}

}  // namespace
