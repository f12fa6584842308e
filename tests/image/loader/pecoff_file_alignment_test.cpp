// SPDX-License-Identifier: MIT
// The loader copies every section from its raw data to its RVA whatever the file alignment:
// hand-built PE32 and TE images whose raw data is packed at 0x200, at 0x20 or at the section
// alignment, with relocations in several sections and pages, loaded and compared byte for byte with
// the file through an independent reader. And the in-place check on the same images.
#include "image/loader/pecoff.h"
#include "tests/image/loader/loaded_image_check.h"
#include "tests/image/loader/loader_fixture.h"

namespace peb {
namespace {

// Three sections: code, data with a zeroed tail, more code; pointers in all of them, two of them on
// the second page of .data; section alignment 0x1000.
Options Layout(uint32_t fileAlignment) {
  Options o;
  o.alignment = 0x1000;
  o.fileAlignment = fileAlignment;
  o.imageBase = 0x10000000;
  o.sections.push_back({".text", Pattern(0x1A4, 3)});
  o.sections.push_back({".data", Pattern(0x1200, 5), 0x1800, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA});
  o.sections.push_back({".text2", Pattern(0x31, 9)});
  o.relocs = {{0x1010, IMAGE_REL_BASED_HIGHLOW}, {0x1100, IMAGE_REL_BASED_HIGHLOW},
              {0x2000, IMAGE_REL_BASED_HIGHLOW}, {0x2FFC, IMAGE_REL_BASED_HIGHLOW},
              {0x3008, IMAGE_REL_BASED_HIGHLOW}, {0x4020, IMAGE_REL_BASED_HIGHLOW}};
  return o;
}

struct AlignmentCase {
  const char* name;
  uint32_t fileAlignment;  // 0: file offsets equal RVAs
  bool te;
  uint32_t dataFile;       // where .data's raw data lies in the PE file, worked out from the layout
};

class PeCoffFileAlignment : public LoaderTest, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(PeCoffFileAlignment, EverySectionComesFromItsRawData) {
  const AlignmentCase& c = GetParam();
  Image img = BuildPe(Layout(c.fileAlignment));
  ASSERT_EQ(img.sectionRva[1], 0x2000u);
  ASSERT_EQ(img.FileOffset(0x2000), c.dataFile);
  if (c.te) img = ToTe(img);
  ASSERT_EQ(LoadAndRelocate(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.ErrorCode, 0u);
  const int64_t shift = c.te ? 40 - int64_t(img.strippedSize) : 0;
  const uint64_t runBase = uint64_t(int64_t(uintptr_t(arena.Dest())) + shift);
  EXPECT_EQ(ctx.EntryPoint, runBase + 0x1000);
  pefile::ExpectLoadedAsStored(img.bytes, arena.Dest(), ctx.ImageSize, runBase);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

// The headers end at 0x40 + 0x18 + 0xE0 + 4 * 40 = 0x1D8 (MS-DOS stub, PE header, optional header,
// section table of .text, .data, .text2 and .reloc): at file alignment 0x200 .text follows at 0x200
// with 0x200 bytes of raw data, at 0x20 it follows at 0x1E0 with 0x1C0.
INSTANTIATE_TEST_SUITE_P(All, PeCoffFileAlignment,
                         ::testing::Values(AlignmentCase{"FileAlign0x200", 0x200, false, 0x400},
                                           AlignmentCase{"FileAlign0x20", 0x20, false, 0x3A0},
                                           AlignmentCase{"FileAlignEqualsSectionAlign", 0x1000, false, 0x2000},
                                           AlignmentCase{"TeFileAlign0x200", 0x200, true, 0x400},
                                           AlignmentCase{"TeFileAlign0x20", 0x20, true, 0x3A0},
                                           AlignmentCase{"TeFileAlignEqualsSectionAlign", 0x1000, true, 0x2000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The in-place check: only an image whose file layout is its memory layout, linked for the address it
// lies at, runs there; a damaged one is refused.
struct InPlaceCase {
  const char* name;
  uint32_t fileAlignment;
  bool te;
  bool atItsBase;  // the image's ImageBase names the address it is checked at
  std::function<void(Image&)> damage;
  EFI_STATUS status;
  UINT32 verdict;
};

class PeCoffInPlace : public LoaderTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(PeCoffInPlace, Verdict) {
  const InPlaceCase& c = GetParam();
  // The address the image is checked at: its first byte.
  const uint64_t at = 0x00800000;
  Options o = Layout(c.fileAlignment);
  Image probe = BuildPe(o);
  if (c.te) probe = ToTe(probe);
  // For TE, RVA 0 lies StrippedSize - 40 below the TE header.
  if (c.atItsBase) o.imageBase = c.te ? at + 40 - probe.strippedSize : at;
  Image img = BuildPe(o);
  if (c.te) img = ToTe(img);
  if (c.damage) c.damage(img);
  Use(img.bytes);
  UINT32 verdict = 0xFF;
  EXPECT_EQ(PeCoffImageInPlace(&ctx, at, &verdict), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(verdict, c.verdict);
  } else {
    EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_IMAGE_READ);
  }
}

void SetSectionField(Image& i, uint32_t index, uint32_t field, uint32_t value) {
  Put32(i.bytes, i.SectionHeaderOffset(index) + field, value);
}

INSTANTIATE_TEST_SUITE_P(
    All, PeCoffInPlace,
    ::testing::Values(
        InPlaceCase{"AlignedAtItsBase", 0, false, true, nullptr, EFI_SUCCESS, IMAGE_IN_PLACE},
        InPlaceCase{"TeAlignedAtItsBase", 0, true, true, nullptr, EFI_SUCCESS, IMAGE_IN_PLACE},
        InPlaceCase{"AlignedLinkedElsewhere", 0, false, false, nullptr, EFI_SUCCESS, IMAGE_NOT_IN_PLACE_BASE},
        InPlaceCase{"TeAlignedLinkedElsewhere", 0, true, false, nullptr, EFI_SUCCESS, IMAGE_NOT_IN_PLACE_BASE},
        // The layout is named first, whatever the base says.
        InPlaceCase{"FileAlign0x200AtItsBase", 0x200, false, true, nullptr, EFI_SUCCESS, IMAGE_NOT_IN_PLACE_LAYOUT},
        InPlaceCase{"FileAlign0x20LinkedElsewhere", 0x20, false, false, nullptr, EFI_SUCCESS,
                    IMAGE_NOT_IN_PLACE_LAYOUT},
        InPlaceCase{"TeFileAlign0x200AtItsBase", 0x200, true, true, nullptr, EFI_SUCCESS, IMAGE_NOT_IN_PLACE_LAYOUT},
        // .data has 0x1800 bytes in memory and 0x2000 in the file: no zeroes needed. With its raw data
        // cut to 0x1000, the last 0x800 would need them.
        InPlaceCase{"ZeroedTailNeeded", 0, false, true,
                    [](Image& i) { SetSectionField(i, 1, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData), 0x1000); },
                    EFI_SUCCESS, IMAGE_NOT_IN_PLACE_LAYOUT},
        InPlaceCase{"CutInHalf", 0, false, true, [](Image& i) { i.bytes.resize(i.bytes.size() / 2); },
                    EFI_LOAD_ERROR, 0},
        InPlaceCase{"FileAlign0x200CutInHalf", 0x200, false, false,
                    [](Image& i) { i.bytes.resize(i.bytes.size() / 2); }, EFI_LOAD_ERROR, 0},
        InPlaceCase{"TeCutInHalf", 0, true, true, [](Image& i) { i.bytes.resize(i.bytes.size() / 2); },
                    EFI_LOAD_ERROR, 0},
        InPlaceCase{"EntryPastTheStoredBytes", 0, false, true,
                    [](Image& i) { Put32(i.bytes, i.optionalOffset + 16, uint32_t(i.bytes.size())); }, EFI_LOAD_ERROR,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peb
