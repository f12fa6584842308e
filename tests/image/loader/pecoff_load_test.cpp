// SPDX-License-Identifier: MIT
// ImageLoad: section copying and zeroing, the destination checks, entry points, CodeView records and
// the HII resource, each with the destination guarded so that a stray write shows.
#include <functional>

#include "tests/image/loader/loader_fixture.h"

namespace peb {
namespace {

constexpr uint32_t kText = 0;
constexpr uint32_t kData = 1;

Options Basic() {
  Options o;
  o.sections.push_back({".text", Pattern(0x180, 1)});
  // Raw data of 0x40 bytes, 0x300 in memory: the tail is zeroed.
  o.sections.push_back({".data", Pattern(0x40, 2), 0x300, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA});
  o.relocs = {{0x400, IMAGE_REL_BASED_HIGHLOW}, {0x404, IMAGE_REL_BASED_HIGHLOW}};
  return o;
}

using PeCoffLoad = LoaderTest;

TEST_F(PeCoffLoad, CopiesHeadersAndSectionsAndZeroesTheTail) {
  Image img = BuildPe(Basic());
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.ErrorCode, 0u);
  EXPECT_EQ(std::memcmp(Mem(0), img.bytes.data(), img.sizeOfHeaders), 0);
  EXPECT_EQ(std::memcmp(Mem(img.sectionRva[kText]), &img.bytes[img.sectionRva[kText]], 0x180), 0);
  EXPECT_EQ(std::memcmp(Mem(img.sectionRva[kData]), &img.bytes[img.sectionRva[kData]], 0x40), 0);
  for (uint32_t i = 0x40; i < 0x300; ++i) ASSERT_EQ(*Mem(img.sectionRva[kData] + i), 0) << i;
  EXPECT_EQ(ctx.EntryPoint, uintptr_t(Mem(img.sectionRva[kText])));
  EXPECT_EQ(ctx.FixupLogSize, (img.relocSize / 2) * 4);
  EXPECT_EQ(ctx.FixupLog, nullptr);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

TEST_F(PeCoffLoad, TeSectionsKeepTheirRvasBelowTheTeHeader) {
  Image te = ToTe(BuildPe(Basic()));
  // A TE image is not held to a section alignment: load it at an odd address.
  ASSERT_EQ(InfoAndLoad(te.bytes, arena.Dest() + 0x10), EFI_SUCCESS);
  const int64_t shift = 40 - int64_t(te.strippedSize);
  uint8_t* base = arena.Dest() + 0x10;
  EXPECT_EQ(Get16(base), EFI_TE_IMAGE_HEADER_SIGNATURE);
  EXPECT_EQ(std::memcmp(base + te.sectionRva[kText] + shift, &te.bytes[te.FileOffset(te.sectionRva[kText])], 0x180), 0);
  EXPECT_EQ(ctx.EntryPoint, uintptr_t(base + te.sectionRva[kText] + shift));
  EXPECT_EQ(ctx.FixupLogSize, (te.relocSize / 2) * 4);
}

// Destination and header checks. Every case leaves the bytes around the destination alone.
struct LoadCase {
  const char* name;
  std::function<void(Options&)> options;
  std::function<void(Image&)> damage;
  EFI_STATUS status;
  uint32_t errorCode;
  uint32_t loadOffset = 0;  // from the 4 KiB-aligned window
};

class PeCoffLoadErrors : public LoaderTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PeCoffLoadErrors, RefusedWithoutTouchingOutsideTheImage) {
  const LoadCase& c = GetParam();
  Options o = Basic();
  if (c.options) c.options(o);
  Image img = BuildPe(o);
  if (c.damage) c.damage(img);
  EXPECT_EQ(InfoAndLoad(img.bytes, arena.Dest() + c.loadOffset), c.status);
  EXPECT_EQ(ctx.ErrorCode, c.errorCode);
  EXPECT_TRUE(arena.UntouchedOutside(c.loadOffset + ctx.ImageSize));
}

void SetSection(Image& i, uint32_t index, uint32_t field, uint32_t value) {
  Put32(i.bytes, i.SectionHeaderOffset(index) + field, value);
}

const LoadCase kLoadCases[] = {
    {"SectionPastSizeOfImage", nullptr,
     [](Image& i) { SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualSize), 0x10000); },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    {"SectionStartPastSizeOfImage", nullptr,
     [](Image& i) { SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress), i.sizeOfImage); },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    {"SectionEndWrapsPastFourGiB", nullptr,
     [](Image& i) {
       SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress), 0x400);
       SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualSize), 0xFFFFFF00u);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    // VirtualSize 0 means SizeOfRawData bytes are copied: those must fit too.
    {"RawDataPastTheImageWithVirtualSizeZero", nullptr,
     [](Image& i) {
       SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualSize), 0);
       SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData), 0x20000);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    {"SizeOfHeadersPastTheImage", nullptr, [](Image& i) { Put32(i.bytes, i.optionalOffset + 60, 0x80000); },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    // ImageRelocate reads the headers back from memory: SizeOfHeaders must cover them.
    {"SizeOfHeadersZero", nullptr, [](Image& i) { Put32(i.bytes, i.optionalOffset + 60, 0); }, EFI_LOAD_ERROR,
     IMAGE_ERROR_SECTION_NOT_LOADED},
    {"SizeOfHeadersShortOfTheRelocationDirectory", nullptr,
     [](Image& i) { Put32(i.bytes, i.optionalOffset + 60, i.DirectoryOffset(5) + 4); }, EFI_LOAD_ERROR,
     IMAGE_ERROR_SECTION_NOT_LOADED},
    {"TeSizeOfHeadersShortOfTheTeHeader", nullptr,
     [](Image& i) {
       i = ToTe(i);
       Put32(i.bytes, KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, BaseOfCode), i.strippedSize - 20u);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    {"StrippedImageAwayFromItsLinkedAddress",
     [](Options& o) { o.characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED; }, nullptr, EFI_INVALID_PARAMETER,
     IMAGE_ERROR_INVALID_IMAGE_ADDRESS},
    {"StrippedRuntimeDriver",
     [](Options& o) {
       o.characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED;
       o.subsystem = EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
     },
     nullptr, EFI_LOAD_ERROR, IMAGE_ERROR_INVALID_SUBSYSTEM},
    {"LoadAddressNotSectionAligned", [](Options& o) { o.alignment = 0x400; }, nullptr, EFI_INVALID_PARAMETER,
     IMAGE_ERROR_INVALID_SECTION_ALIGNMENT, 0x200},
    {"SectionAlignmentZero", nullptr, [](Image& i) { Put32(i.bytes, i.optionalOffset + 32, 0); },
     EFI_INVALID_PARAMETER, IMAGE_ERROR_INVALID_SECTION_ALIGNMENT},
};

INSTANTIATE_TEST_SUITE_P(All, PeCoffLoadErrors, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeCoffLoad, CallerBufferSmallerThanTheImage) {
  Image img = BuildPe(Basic());
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  ctx.LoadAddress = uintptr_t(arena.Dest());
  ctx.ImageSize -= 1;
  EXPECT_EQ(loader->ImageLoad(loader, &ctx), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_INVALID_IMAGE_SIZE);
  EXPECT_TRUE(arena.UntouchedOutside(0));
}

TEST_F(PeCoffLoad, LoadAddressZero) {
  Image img = BuildPe(Basic());
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  ctx.LoadAddress = 0;
  EXPECT_EQ(loader->ImageLoad(loader, &ctx), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_INVALID_IMAGE_ADDRESS);
}

TEST_F(PeCoffLoad, DestinationPastTheAddressSpace) {
  Image img = BuildPe(Basic());
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  ctx.LoadAddress = 0x100000000ull - 0x200;
  EXPECT_EQ(loader->ImageLoad(loader, &ctx), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_INVALID_IMAGE_ADDRESS);
}

TEST_F(PeCoffLoad, StrippedImageAtItsLinkedAddressLoads) {
  Options o = Basic();
  o.characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED;
  o.imageBase = uintptr_t(arena.Dest());
  Image img = BuildPe(o);
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(loader->ImageRelocate(loader, &ctx), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mem(img.sectionRva[kData]), &img.bytes[img.sectionRva[kData]], 0x40), 0);
}

// An entry point outside the image is 0 after ImageLoad and stays 0 after ImageRelocate, also when
// the caller's buffer is larger than the image and the entry point lies in the spare bytes.
struct EntryCase {
  const char* name;
  bool te;
  uint32_t entryPastTheImage;
  uint32_t spare;  // bytes the caller's buffer has beyond the image
};

class PeCoffEntryOutside : public LoaderTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(PeCoffEntryOutside, IsZeroAfterLoadAndRelocate) {
  const EntryCase& c = GetParam();
  Image img = BuildPe(Basic());
  Put32(img.bytes, img.optionalOffset + 16, img.sizeOfImage + c.entryPastTheImage);
  if (c.te) img = ToTe(img);
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  ctx.ImageSize += c.spare;
  ctx.LoadAddress = uintptr_t(arena.Dest());
  ASSERT_EQ(loader->ImageLoad(loader, &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.EntryPoint, 0u);
  ctx.RunAddress = 0x10000000;
  ASSERT_EQ(loader->ImageRelocate(loader, &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.EntryPoint, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, PeCoffEntryOutside,
                         ::testing::Values(EntryCase{"Far", false, 0x100000, 0}, EntryCase{"JustPast", false, 0, 0},
                                           EntryCase{"InTheCallersSpareBytes", false, 0x100, 0x2000},
                                           EntryCase{"TeInTheCallersSpareBytes", true, 0x1000, 0x2000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored image that lacks bytes a section's load needs is not the image that was built: the load
// fails instead of filling the gap with zeroes. Bytes of the raw data beyond what is loaded (the
// alignment padding past VirtualSize) are not needed.
struct ShortImageCase {
  const char* name;
  bool te;
  std::function<void(Image&)> cut;  // .data's raw data is 0x200 bytes in the file, 0x300 in memory
  EFI_STATUS status;
};

class PeCoffShortImage : public LoaderTest, public ::testing::WithParamInterface<ShortImageCase> {};

TEST_P(PeCoffShortImage, FailsUnlessEveryLoadedByteIsStored) {
  const ShortImageCase& c = GetParam();
  Image img = BuildPe(Basic());
  if (c.te) img = ToTe(img);
  c.cut(img);
  EXPECT_EQ(InfoAndLoad(img.bytes), c.status);
  EXPECT_EQ(ctx.ErrorCode, c.status == EFI_SUCCESS ? 0u : IMAGE_ERROR_IMAGE_READ);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
  if (c.status != EFI_SUCCESS) return;
  const uint32_t data = img.sectionRva[kData];
  const int64_t shift = c.te ? 40 - int64_t(img.strippedSize) : 0;
  EXPECT_EQ(std::memcmp(Mem(uint32_t(data + shift)), &img.bytes[img.FileOffset(data)], 0x100), 0);
}

// Where .data's raw data starts in the file of a case's image.
uint32_t DataFile(const Image& i) { return i.FileOffset(i.sectionRva[kData]); }
void SetDataVirtualSize(Image& i, uint32_t v) {
  SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualSize), v);
}

INSTANTIATE_TEST_SUITE_P(
    All, PeCoffShortImage,
    ::testing::Values(
        // VirtualSize 0: all 0x200 bytes of raw data are loaded.
        ShortImageCase{"VirtualSizeZeroEndsInsideRawData", false,
                       [](Image& i) {
                         SetDataVirtualSize(i, 0);
                         i.bytes.resize(DataFile(i) + 0x20);
                       },
                       EFI_LOAD_ERROR},
        ShortImageCase{"VirtualSizeBelowRawDataEndsInsideIt", false,
                       [](Image& i) {
                         SetDataVirtualSize(i, 0x100);
                         i.bytes.resize(DataFile(i) + 0xFF);
                       },
                       EFI_LOAD_ERROR},
        // The last section (.reloc, VirtualSize below its 0x200 bytes of raw data) without its padding.
        ShortImageCase{"LastSectionWithoutItsPadding", false,
                       [](Image& i) { i.bytes.resize(i.FileOffset(i.relocRva) + i.relocSize); }, EFI_SUCCESS},
        ShortImageCase{"LastSectionOneByteShort", false,
                       [](Image& i) { i.bytes.resize(i.FileOffset(i.relocRva) + i.relocSize - 1); }, EFI_LOAD_ERROR},
        ShortImageCase{"VirtualSizeAboveRawDataEndsInsideIt", false,
                       [](Image& i) { i.bytes.resize(DataFile(i) + 0x20); }, EFI_LOAD_ERROR},
        ShortImageCase{"RawDataPastTheEnd", false,
                       [](Image& i) {
                         SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData),
                                    uint32_t(i.bytes.size()));
                       },
                       EFI_LOAD_ERROR},
        ShortImageCase{"CutInHalf", false, [](Image& i) { i.bytes.resize(i.bytes.size() / 2); }, EFI_LOAD_ERROR},
        ShortImageCase{"TeCutInHalf", true, [](Image& i) { i.bytes.resize(i.bytes.size() / 2); }, EFI_LOAD_ERROR},
        ShortImageCase{"TeRawDataPastTheEnd", true,
                       [](Image& i) {
                         SetSection(i, kData, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData),
                                    uint32_t(i.bytes.size() + i.strippedSize - 40 + 0x10));
                       },
                       EFI_LOAD_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeCoffLoad, SectionReadFailure) {
  Image img = BuildPe(Basic());
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  ctx.LoadAddress = uintptr_t(arena.Dest());
  // ImageLoad's own header reads come first; fail the first section's data read.
  src.calls = 0;
  src.failAtCall = 2 /*MS-DOS + headers*/ + 1 /*SizeOfHeaders*/ + 1 /*section header*/;
  EXPECT_EQ(loader->ImageLoad(loader, &ctx), EFI_DEVICE_ERROR);
  EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_IMAGE_READ);
}

struct CodeViewCase {
  const char* name;
  uint32_t signature;
  bool afterSections;
  bool te;
  uint32_t nameOffset;  // 0: no PDB name
};

class PeCoffCodeView : public LoaderTest, public ::testing::WithParamInterface<CodeViewCase> {};

TEST_P(PeCoffCodeView, RecordAndPdbName) {
  const CodeViewCase& c = GetParam();
  Options o = Basic();
  o.codeView = true;
  o.codeViewSignature = c.signature;
  o.codeViewAfterSections = c.afterSections;
  Image img = BuildPe(o);
  if (c.te) img = ToTe(img);
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  const int64_t shift = c.te ? 40 - int64_t(img.strippedSize) : 0;
  uint8_t* entry = Mem(uint32_t(img.debugRva + shift));
  uint32_t recordRva = Get32(entry + 20);
  if (c.afterSections) {
    // Read in right after the last section, and the entry now says where.
    EXPECT_EQ(recordRva, img.relocRva + AlignUp(img.relocSize, 0x200));
  } else {
    EXPECT_EQ(recordRva, img.codeViewRva);
  }
  ASSERT_EQ(ctx.CodeViewRecord, Mem(uint32_t(recordRva + shift)));
  EXPECT_EQ(Get32(static_cast<uint8_t*>(ctx.CodeViewRecord)), c.signature);
  if (c.nameOffset) {
    ASSERT_EQ(reinterpret_cast<uint8_t*>(ctx.PdbName), static_cast<uint8_t*>(ctx.CodeViewRecord) + c.nameOffset);
    EXPECT_STREQ(ctx.PdbName, "keel/test.pdb");
  } else {
    EXPECT_EQ(ctx.PdbName, nullptr);
  }
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

INSTANTIATE_TEST_SUITE_P(All, PeCoffCodeView,
                         ::testing::Values(CodeViewCase{"Rsds", CODEVIEW_SIGNATURE_RSDS, false, false, 24},
                                           CodeViewCase{"Nb10", CODEVIEW_SIGNATURE_NB10, false, false, 16},
                                           CodeViewCase{"NeitherSignature", 0x4B4E4B55, false, false, 0},
                                           CodeViewCase{"RsdsReadInAfterTheSections", CODEVIEW_SIGNATURE_RSDS, true,
                                                        false, 24},
                                           CodeViewCase{"TeRsds", CODEVIEW_SIGNATURE_RSDS, false, true, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

// A CodeView record that does not lie wholly inside the image is refused; none is handed out.
struct CodeViewOutsideCase {
  const char* name;
  uint32_t beforeTheEnd;  // the record's RVA is SizeOfImage minus this
  bool empty;             // SizeOfData 0
};

class PeCoffCodeViewOutside : public LoaderTest, public ::testing::WithParamInterface<CodeViewOutsideCase> {};

TEST_P(PeCoffCodeViewOutside, IsRefused) {
  const CodeViewOutsideCase& c = GetParam();
  Options o = Basic();
  o.codeView = true;
  Image img = BuildPe(o);
  Put32(img.bytes, img.debugRva + 20, img.sizeOfImage - c.beforeTheEnd);
  if (c.empty) Put32(img.bytes, img.debugRva + 16, 0);
  EXPECT_EQ(InfoAndLoad(img.bytes), EFI_LOAD_ERROR);
  EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_IMAGE_READ);
  EXPECT_EQ(ctx.CodeViewRecord, nullptr);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

INSTANTIATE_TEST_SUITE_P(All, PeCoffCodeViewOutside,
                         ::testing::Values(CodeViewOutsideCase{"RunsPastTheEnd", 8, false},
                                           CodeViewOutsideCase{"EmptyAtTheEnd", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The debug directory runs past the end of the image: its CodeView entry, read from the file by
// ImageInfo, lies outside the loaded image and is skipped without a record.
TEST_F(PeCoffLoad, DebugEntryOutsideTheImageIsSkipped) {
  Options o = Basic();
  o.codeView = true;
  o.debugEntriesBefore = 1;
  o.relocSection = false;
  Image img = BuildPe(o);
  const uint32_t debugSection = 2;
  SetSection(img, debugSection, KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualSize), 0x10);
  Put32(img.bytes, img.optionalOffset + 56, img.debugRva + 0x10);  // SizeOfImage
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.DebugEntryRva, img.debugRva + 28);
  EXPECT_EQ(ctx.CodeViewRecord, nullptr);
  EXPECT_EQ(ctx.PdbName, nullptr);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

TEST_F(PeCoffLoad, PdbNameWithoutTerminatorInTheImageIsNotHandedOut) {
  Options o = Basic();
  o.codeView = true;
  o.relocSection = false;
  Image img = BuildPe(o);
  // Fill from the name to the end of the image with non-zero bytes.
  uint32_t name = img.codeViewRva + 24;
  for (uint32_t i = name; i < img.sizeOfImage; ++i) img.bytes[i] = 'x';
  Put32(img.bytes, img.SectionHeaderOffset(2) + 8, img.sizeOfImage - img.debugRva);
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  EXPECT_NE(ctx.CodeViewRecord, nullptr);
  EXPECT_EQ(ctx.PdbName, nullptr);
}

TEST_F(PeCoffLoad, HiiResourceFound) {
  Options o = Basic();
  o.hii = true;
  Image img = BuildPe(o);
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.HiiResourceAddress, uintptr_t(Mem(img.hiiRva)));
  EXPECT_EQ(std::memcmp(Mem(img.hiiRva), "hii!", 4), 0);
}

// A damaged resource directory never yields an address, fails nothing and reads nothing outside.
struct HiiCase {
  const char* name;
  uint32_t offset;  // from the start of the resource directory
  uint32_t value;
  bool directoryRva;  // the value replaces the directory's RVA instead
};

class PeCoffHiiDamage : public LoaderTest, public ::testing::WithParamInterface<HiiCase> {};

TEST_P(PeCoffHiiDamage, NoAddress) {
  const HiiCase& c = GetParam();
  Options o = Basic();
  o.hii = true;
  Image img = BuildPe(o);
  if (c.directoryRva) {
    Put32(img.bytes, img.DirectoryOffset(2), c.value);
  } else {
    Put32(img.bytes, img.resourceRva + c.offset, c.value);
  }
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.HiiResourceAddress, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    All, PeCoffHiiDamage,
    ::testing::Values(HiiCase{"DirectoryOutside", 0, 0x7FFFFFF0u, true},
                      HiiCase{"NameStringOutside", 16, 0x80000000u | 0x7FFFFF00u, false},
                      HiiCase{"OtherName", 0x62, 'X', false},
                      HiiCase{"SubdirectoryOutside", 20, 0x80000000u | 0x7FFFFF00u, false},
                      HiiCase{"DataEntryOutside", 0x44, 0x7FFFFF00u, false},
                      HiiCase{"DataOutside", 0x48, 0x7FFFFF00u, false},
                      // A third directory level is not followed.
                      HiiCase{"TooDeep", 0x44, 0x80000000u | 0x30, false},
                      HiiCase{"EmptySubdirectory", 0x18 + 14, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peb
