// SPDX-License-Identifier: MIT
// FFS files: checksums, state bytes of both erase polarities, alignment, pad and apriori files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pi/guids.h"
#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

const EFI_GUID kName = EfiGuid(0x01020304, 0x0506, 0x0708, 0x090A0B0C0D0E0F10);

Bytes RawSection(size_t n, uint8_t v = 0x5A) { return *MakeSection(EFI_SECTION_RAW, Bytes(n, v)); }
Bytes FakePe(size_t n) {
  Bytes pe(n, 0);
  pe[0] = 'M', pe[1] = 'Z';
  return *MakeImageSection(EFI_SECTION_PE32, pe);
}

FfsFileSpec Spec(int polarity) {
  FfsFileSpec s;
  s.name = kName;
  s.type = EFI_FV_FILETYPE_PEIM;
  s.erasePolarity = polarity;
  s.sections = {RawSection(10)};
  return s;
}

class FwtoolFfsPolarity : public ::testing::TestWithParam<int> {};

TEST_P(FwtoolFfsPolarity, HeaderChecksumAndStateAsTheFoundationReadsThem) {
  int polarity = GetParam();
  auto f = BuildFfsFile(Spec(polarity));
  ASSERT_TRUE(f.ok()) << f.error();
  const uint8_t* h = f->data();
  EXPECT_EQ(std::memcmp(h, &kName, 16), 0);
  EXPECT_EQ(h[18], EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(FfsFileSize(h), f->size());
  EXPECT_EQ(f->size(), 24u + 14);
  // Sum of the 24 header bytes less the file checksum and the raw state is zero.
  EXPECT_EQ(uint8_t(Sum8(h, 24) - h[17] - h[23]), 0);
  EXPECT_EQ(h[17], FFS_FIXED_CHECKSUM);
  // Raw 0x07 with polarity 0, 0xF8 with polarity 1: highest bit of the logical state is DATA_VALID.
  EXPECT_EQ(h[23], polarity ? 0xF8 : 0x07);
  EXPECT_EQ(FfsLogicalState(h[23], polarity), kFileStateValid);
}

TEST_P(FwtoolFfsPolarity, PadFileDataIsTheEraseValue) {
  int polarity = GetParam();
  auto pad = BuildPadFile(64, polarity);
  ASSERT_TRUE(pad.ok());
  EXPECT_EQ((*pad)[18], EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_TRUE(FfsHeaderChecksumOk(pad->data()));
  for (size_t i = 24; i < 64; ++i) ASSERT_EQ((*pad)[i], polarity ? 0xFF : 0x00);
  EXPECT_FALSE(BuildPadFile(16, polarity).ok());
}

TEST_P(FwtoolFfsPolarity, SetPolarityMovesAFileBetweenPolarities) {
  auto f = *BuildFfsFile(Spec(GetParam()));
  FfsSetPolarity(f.data(), 1 - GetParam());
  EXPECT_EQ(FfsLogicalState(f[23], 1 - GetParam()), kFileStateValid);
  EXPECT_TRUE(FfsHeaderChecksumOk(f.data()));  // the state is outside the header sum
}

INSTANTIATE_TEST_SUITE_P(BothPolarities, FwtoolFfsPolarity, ::testing::Values(0, 1));

TEST(FwtoolFfs, FileChecksumSumsTheDataToZero) {
  auto spec = Spec(1);
  spec.fileChecksum = true;
  auto f = BuildFfsFile(spec);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)[19] & FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(uint8_t(Sum8(f->data() + 24, f->size() - 24) + (*f)[17]), 0);
  EXPECT_TRUE(FfsHeaderChecksumOk(f->data()));
}

TEST(FwtoolFfs, AlignmentSetsTheAttributeAndAlignsImageData) {
  struct Case {
    uint32_t align;
    uint8_t code;
  };
  const Case cases[] = {{16, 1}, {128, 2}, {512, 3}, {1024, 4}, {4096, 5}, {32768, 6}, {65536, 7}};
  for (const auto& c : cases) {
    auto spec = Spec(1);
    spec.alignment = c.align;
    spec.sections = {*MakeDepexSection("TRUE", GuidNames()), FakePe(0x80)};
    auto f = BuildFfsFile(spec);
    ASSERT_TRUE(f.ok()) << c.align;
    EXPECT_EQ(((*f)[19] & FFS_ATTRIB_DATA_ALIGNMENT) >> 3, c.code);
    EXPECT_EQ(FfsAttributeAlignment((*f)[19]), c.align);
    // Find the PE32 section: its data (after the 4-byte header) sits at a multiple of the alignment
    // from the start of the file data.
    auto spans = SplitSections(Bytes(f->begin() + 24, f->end()));
    ASSERT_TRUE(spans.ok());
    bool seen = false;
    for (const auto& s : *spans)
      if (s.type == EFI_SECTION_PE32) {
        EXPECT_EQ((s.offset + 4) % c.align, 0u) << c.align;
        seen = true;
      }
    EXPECT_TRUE(seen);
  }
  auto bad = Spec(1);
  bad.alignment = 64;
  EXPECT_FALSE(BuildFfsFile(bad).ok());
}

// A TE image's base lies 40 - StrippedSize bytes after its header; with an alignment that base, not
// the header, lands on the boundary.
TEST(FwtoolFfs, TeAlignmentAlignsTheImageBase) {
  struct Case {
    uint16_t stripped;
    size_t baseOffset;  // from the TE header to RVA 0
  };
  const Case cases[] = {{40, 0}, {0x1C8, 40 - 0x1C8 + 4096}, {0x200 + 40, 4096 - 0x200}};
  for (const auto& c : cases) {
    Bytes te(64, 0);
    te[0] = 'V', te[1] = 'Z';
    Put16(&te[6], c.stripped);
    auto spec = Spec(1);
    spec.alignment = 4096;
    spec.sections = {*MakeDepexSection("TRUE", GuidNames()), *MakeImageSection(EFI_SECTION_TE, te)};
    auto f = BuildFfsFile(spec);
    ASSERT_TRUE(f.ok());
    auto spans = SplitSections(Bytes(f->begin() + 24, f->end()));
    ASSERT_TRUE(spans.ok());
    const auto& s = spans->back();
    ASSERT_EQ(s.type, EFI_SECTION_TE);
    EXPECT_EQ((s.offset + 4 + c.baseOffset) % 4096, 0u) << c.stripped;
  }
}

TEST(FwtoolFfs, TopFileSizeBecomesAMultipleOfEight) {
  auto spec = Spec(1);
  spec.topOfVolume = true;
  for (size_t n : {16u, 20u}) {
    spec.sections = {RawSection(n)};  // 24 + 20 is 4 off, 24 + 24 is aligned
    auto f = BuildFfsFile(spec);
    ASSERT_TRUE(f.ok()) << n;
    EXPECT_EQ(f->size() % 8, 0u) << n;
    // The last section still ends the file, so a reset vector stays in the last bytes.
    EXPECT_EQ(Bytes(f->end() - long(n), f->end()), Bytes(n, 0x5A));
  }
  spec.sections = {RawSection(13)};
  EXPECT_FALSE(BuildFfsFile(spec).ok());
}

TEST(FwtoolFfs, AprioriFileHoldsTheNamesAsTheFoundationCountsThem) {
  std::vector<EFI_GUID> names;
  for (uint32_t i = 1; i <= 3; ++i) names.push_back(EfiGuid(i, 0, 0, 0));
  auto f = BuildAprioriFile(names, 1);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(std::memcmp(f->data(), &gEfiPeiAprioriFileNameGuid, 16), 0);
  EXPECT_EQ((*f)[18], EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ((*f)[24 + 3], EFI_SECTION_RAW);
  EXPECT_EQ((FfsFileSize(f->data()) - 20) / 16, 3u);  // the foundation's count
  EXPECT_EQ(std::memcmp(f->data() + 28 + 32, &names[2], 16), 0);
  names.push_back(names[0]);
  EXPECT_FALSE(BuildAprioriFile(names, 1).ok());
}

TEST(FwtoolFfs, RefusesWhatCannotBeStored) {
  auto spec = Spec(1);
  spec.sections = {RawSection(kMax24 - 4 - 4)};  // section fits, the file header does not
  EXPECT_FALSE(BuildFfsFile(spec).ok());
  spec = Spec(1);
  spec.sections = {Bytes{9, 0, 0, EFI_SECTION_RAW}};  // not a complete section
  EXPECT_FALSE(BuildFfsFile(spec).ok());
  spec = Spec(1);
  spec.type = EFI_FV_FILETYPE_FFS_PAD;
  EXPECT_FALSE(BuildFfsFile(spec).ok());
}

TEST(FwtoolFfs, FileTypeNames) {
  EXPECT_EQ(*ParseFileType("peim"), EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(*ParseFileType("0x0B"), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE);
  EXPECT_FALSE(ParseFileType("0x100").ok());
  EXPECT_FALSE(ParseFileType("peimx").ok());
}

}  // namespace
