// SPDX-License-Identifier: MIT
// ImageInfo on hand-made PE32, PE32+ and TE images: layouts, machine and subsystem checks, read
// failures, the TE size rule and the CodeView entry search.
#include <functional>

#include "tests/image/loader/loader_fixture.h"

namespace peb {
namespace {

// The smallest image these tests share. With the 0x200 section alignment that the first test
// expects, .text's 0x180 bytes fill the slot at RVA 0x200 and .data follows at 0x400, so the
// single relocation names the first four bytes of .data. Moving or growing a section means moving
// that RVA too.
Options Basic() {
  Options o;
  o.sections.push_back({".text", Pattern(0x180, 1)});
  // Only 0x40 bytes carry a pattern, while the section claims 0x300 in memory, so its memory size
  // and its stored data differ.
  o.sections.push_back({".data", Pattern(0x40, 2), 0x300, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA});
  o.relocs = {{0x400, IMAGE_REL_BASED_HIGHLOW}};
  return o;
}

using PeCoffInfo = LoaderTest;

TEST_F(PeCoffInfo, Pe32WithDosHeader) {
  Image img = BuildPe(Basic());
  Use(img.bytes);
  // Junk goes into RunAddress and PdbName beforehand, so the 0 and nullptr expected below show
  // that ImageInfo clears them itself.
  ctx.RunAddress = 0x1234;
  ctx.PdbName = reinterpret_cast<CHAR8*>(1);
  ASSERT_EQ(loader->ImageInfo(loader, &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.ErrorCode, 0u);
  EXPECT_EQ(ctx.HeaderOffset, 0x40u);
  EXPECT_FALSE(ctx.IsTe);
  EXPECT_EQ(ctx.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(ctx.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(ctx.ImageSize, img.sizeOfImage);
  // Until a caller picks a destination, LoadAddress holds the address the image was linked for.
  EXPECT_EQ(ctx.LoadAddress, 0x400000u);
  EXPECT_EQ(ctx.SectionAlignment, 0x200u);
  EXPECT_EQ(ctx.SizeOfHeaders, img.sizeOfHeaders);
  EXPECT_EQ(ctx.RunAddress, 0u);
  EXPECT_EQ(ctx.PdbName, nullptr);
  EXPECT_EQ(ctx.DebugEntryRva, 0u);
  EXPECT_FALSE(ctx.RelocsStripped);
}

TEST_F(PeCoffInfo, NoDosHeaderMeansHeaderOffsetZeroAndTheImageLoads) {
  Options o = Basic();
  o.dosHeader = false;
  Image img = BuildPe(o);
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.HeaderOffset, 0u);
  // The RVA also serves as the index into the file here, which holds only because this layout
  // stores sections at file offsets equal to their RVAs.
  EXPECT_EQ(std::memcmp(Mem(img.sectionRva[0]), &img.bytes[img.sectionRva[0]], 0x180), 0);
}

TEST_F(PeCoffInfo, Pe32PlusTakesTheSixtyFourBitImageBase) {
  Options o = Basic();
  o.pe32Plus = true;
  o.machine = IMAGE_FILE_MACHINE_AMD64;
  // The base lies above 4 GiB, so reading only its low 32 bits would give 0x80000000 and fail the
  // comparison.
  o.imageBase = 0x0000000180000000ull;
  ASSERT_EQ(Info(BuildPe(o).bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.LoadAddress, 0x0000000180000000ull);
  EXPECT_EQ(ctx.Machine, IMAGE_FILE_MACHINE_AMD64);
}

struct SubsystemCase {
  uint16_t subsystem;
  EFI_STATUS status;
  // The two memory types are compared only when the status is a success; rows that expect a
  // refusal hold 0 there.
  uint32_t errorCode, code, data;
};

class InfoSubsystem : public LoaderTest, public ::testing::WithParamInterface<SubsystemCase> {};

TEST_P(InfoSubsystem, MapsToMemoryTypesOrIsRefused) {
  const SubsystemCase& c = GetParam();
  Options o = Basic();
  o.subsystem = c.subsystem;
  EXPECT_EQ(Info(BuildPe(o).bytes), c.status);
  EXPECT_EQ(ctx.ErrorCode, c.errorCode);
  if (!EfiError(c.status)) {
    EXPECT_EQ(ctx.CodeMemoryType, c.code);
    EXPECT_EQ(ctx.DataMemoryType, c.data);
  }
}

// Values 9 and 14 sit just outside the accepted range 10 to 13, so both of its edges are tested.
// 12 and 13 share the runtime memory types.
INSTANTIATE_TEST_SUITE_P(All, InfoSubsystem,
                         ::testing::Values(SubsystemCase{10, EFI_SUCCESS, 0, EfiLoaderCode, EfiLoaderData},
                                           SubsystemCase{11, EFI_SUCCESS, 0, EfiBootServicesCode, EfiBootServicesData},
                                           SubsystemCase{12, EFI_SUCCESS, 0, EfiRuntimeServicesCode,
                                                         EfiRuntimeServicesData},
                                           SubsystemCase{13, EFI_SUCCESS, 0, EfiRuntimeServicesCode,
                                                         EfiRuntimeServicesData},
                                           SubsystemCase{9, EFI_UNSUPPORTED, IMAGE_ERROR_INVALID_SUBSYSTEM, 0, 0},
                                           SubsystemCase{14, EFI_UNSUPPORTED, IMAGE_ERROR_INVALID_SUBSYSTEM, 0, 0}));

// Header damage and machine checks: each case builds the basic image, changes it and expects a status
// and an error code.
struct HeaderCase {
  // Becomes part of the test's name, so it must be unique in the table and use only characters
  // GoogleTest accepts there.
  const char* name;
  // Runs before BuildPe, so the builder lays out the image from the changed options; null leaves
  // them as they are.
  std::function<void(Options&)> options;
  // Runs on the finished image and patches or cuts its bytes without a rebuild; null skips it.
  std::function<void(Image&)> damage;
  EFI_STATUS status;
  uint32_t errorCode;
};

class InfoHeaders : public LoaderTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(InfoHeaders, StatusAndErrorCode) {
  const HeaderCase& c = GetParam();
  Options o = Basic();
  if (c.options) c.options(o);
  Image img = BuildPe(o);
  if (c.damage) c.damage(img);
  EXPECT_EQ(Info(img.bytes), c.status);
  EXPECT_EQ(ctx.ErrorCode, c.errorCode);
}

// An error status with error code 0 marks a refusal by the machine check, after the headers were
// read. Cuts behave differently by length: no bytes at all count as a bad signature, but 0x20
// bytes, half an MS-DOS header, as a failed read. The optional header is cut at 60 bytes, just
// before SizeOfHeaders. In the last row 0xFFF0 replaces the optional header's size, which moves
// the section table to 0x40 + 24 + 0xFFF0 = 0x10048.
const HeaderCase kHeaderCases[] = {
    {"JunkSignature", nullptr, [](Image& i) { i.bytes[i.headerOffset] = 'X'; }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE},
    {"EmptyImage", nullptr, [](Image& i) { i.bytes.clear(); }, EFI_UNSUPPORTED, IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE},
    // Magic 0x10B lets header reading pass; the machine check then refuses without an error code.
    {"OtherMachinePe32Magic", [](Options& o) { o.machine = 0x1234; }, nullptr, EFI_UNSUPPORTED, 0},
    {"OtherMachineUnknownMagic",
     [](Options& o) {
       o.machine = 0x1234;
       // With the magic unknown as well, header reading itself fails, so this row expects an error
       // code where the row above expects none.
       o.magic = 0x0999;
     },
     nullptr, EFI_UNSUPPORTED, IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE},
    {"Ia64",
     [](Options& o) {
       o.machine = IMAGE_FILE_MACHINE_IA64;
       // The PE32+ layout keeps the headers readable, so the refusal comes from the machine alone.
       o.pe32Plus = true;
     },
     nullptr, EFI_UNSUPPORTED, 0},
    {"EbcPe32Plus",
     [](Options& o) {
       o.machine = IMAGE_FILE_MACHINE_EBC;
       o.pe32Plus = true;
     },
     nullptr, EFI_SUCCESS, 0},
    {"TeBehindDosHeader", nullptr, [](Image& i) { Put16(i.bytes, i.headerOffset, EFI_TE_IMAGE_HEADER_SIGNATURE); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE},
    {"HeaderOffsetPastFourGiB", nullptr, [](Image& i) { Put32(i.bytes, 0x3C, 0xFFFFFFF0u); }, EFI_LOAD_ERROR,
     IMAGE_ERROR_IMAGE_READ},
    {"HeaderOffsetPastTheImage", nullptr, [](Image& i) { Put32(i.bytes, 0x3C, 0x00100000u); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE},
    {"TruncatedOptionalHeader", nullptr, [](Image& i) { i.bytes.resize(i.optionalOffset + 60); }, EFI_LOAD_ERROR,
     IMAGE_ERROR_IMAGE_READ},
    {"TruncatedDosHeader", nullptr, [](Image& i) { i.bytes.resize(0x20); }, EFI_LOAD_ERROR, IMAGE_ERROR_IMAGE_READ},
    // The section table is read to find the debug directory; a table past the end of the file fails.
    {"SectionTablePastTheImage",
     [](Options& o) { o.codeView = true; },
     [](Image& i) { Put16(i.bytes, i.headerOffset + 20, 0xFFF0); }, EFI_LOAD_ERROR, IMAGE_ERROR_IMAGE_READ},
};

INSTANTIATE_TEST_SUITE_P(All, InfoHeaders, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeCoffInfo, ReadFailureGivesTheReadStatusAndErrorCodeOne) {
  Image img = BuildPe(Basic());
  // Call 0 reads the MS-DOS header and call 1 the PE headers. The read routine's own status must
  // come back, unlike a truncated file, which gives EFI_LOAD_ERROR.
  for (int call : {0, 1}) {
    Use(img.bytes);
    src.failAtCall = call;
    EXPECT_EQ(loader->ImageInfo(loader, &ctx), EFI_DEVICE_ERROR) << "call " << call;
    EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_IMAGE_READ);
  }
}

TEST_F(PeCoffInfo, NullContextOrReadRoutine) {
  EXPECT_EQ(loader->ImageInfo(loader, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(loader->ImageLoad(loader, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(loader->ImageRelocate(loader, nullptr), EFI_INVALID_PARAMETER);
  // Unlike the other three operations, unloading accepts a null context.
  EXPECT_EQ(loader->ImageUnload(loader, nullptr), EFI_SUCCESS);
  // Value initialization leaves the read routine null, which ImageInfo must refuse before it reads
  // anything.
  IMAGE_CONTEXT empty{};
  EXPECT_EQ(loader->ImageInfo(loader, &empty), EFI_INVALID_PARAMETER);
}

TEST_F(PeCoffInfo, RelocsStrippedComesFromTheFileHeader) {
  Options o = Basic();
  o.characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED;
  ASSERT_EQ(Info(BuildPe(o).bytes), EFI_SUCCESS);
  EXPECT_TRUE(ctx.RelocsStripped);
}

TEST_F(PeCoffInfo, TeImage) {
  Options o = Basic();
  o.characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED;  // a TE header has no such flag
  Image te = ToTe(BuildPe(o));
  ASSERT_EQ(Info(te.bytes), EFI_SUCCESS);
  EXPECT_TRUE(ctx.IsTe);
  EXPECT_FALSE(ctx.RelocsStripped);
  EXPECT_EQ(ctx.HeaderOffset, 0u);
  // The TE header has no alignment field, so 4096 is expected although the PE image was built with
  // 0x200.
  EXPECT_EQ(ctx.SectionAlignment, 4096u);
  // This is the address of the TE header, not of RVA 0: the header's 40 bytes stand in for
  // StrippedSize bytes. A StrippedSize of 0x138 would give 0x400000 + 0x138 - 0x28 = 0x400110.
  EXPECT_EQ(ctx.LoadAddress, 0x400000u + te.strippedSize - 40);
  // TE stores no SizeOfImage either; without a debug directory the image ends where the relocation
  // directory does.
  EXPECT_EQ(ctx.ImageSize, uint64_t(te.relocRva) + te.relocSize);
  // The result is the file offset of the first section: everything before .text counts as headers.
  EXPECT_EQ(ctx.SizeOfHeaders, 40u + te.sectionRva[0] - te.strippedSize);
  EXPECT_EQ(ctx.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
}

TEST_F(PeCoffInfo, TeImageSizeEndsWithTheDebugDirectoryWhenItLiesHigher) {
  Image te = ToTe(BuildPe(Basic()));
  // The directory starts 0x40 bytes past the end of the relocations, so its own end decides the
  // size. In a TE header the debug directory is index 1; in a PE header it is 6.
  uint32_t debugRva = te.relocRva + te.relocSize + 0x40;
  Put32(te.bytes, te.DirectoryOffset(1), debugRva);
  Put32(te.bytes, te.DirectoryOffset(1) + 4, 28);
  ASSERT_EQ(Info(te.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.ImageSize, uint64_t(debugRva) + 28);
}

TEST_F(PeCoffInfo, CodeViewAsSecondDebugEntry) {
  Options o = Basic();
  o.codeView = true;
  o.debugEntriesBefore = 1;
  Image img = BuildPe(o);
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  // A debug directory entry takes 28 bytes and one other entry comes first, so the search must go
  // past it.
  EXPECT_EQ(ctx.DebugEntryRva, img.debugRva + 28);
  EXPECT_EQ(ctx.ImageSize, img.sizeOfImage);

  Image te = ToTe(img);
  ASSERT_EQ(Info(te.bytes), EFI_SUCCESS);
  // The conversion to TE keeps RVAs, so the value expected is the same as for the PE image.
  EXPECT_EQ(ctx.DebugEntryRva, img.debugRva + 28);
}

TEST_F(PeCoffInfo, CodeViewRecordOutsideTheSectionsGrowsTheImage) {
  Options o = Basic();
  o.codeView = true;
  o.codeViewAfterSections = true;
  Image img = BuildPe(o);
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  // No section covers the record, so the size grows to leave room for ImageLoad to read it in
  // behind the last section.
  EXPECT_EQ(ctx.ImageSize, uint64_t(img.sizeOfImage) + img.codeViewSize);
}

TEST_F(PeCoffInfo, DebugDirectoryInNoSectionIsIgnored) {
  Options o = Basic();
  o.codeView = true;
  Image img = BuildPe(o);
  // An RVA in no section cannot be turned into a file offset. That only costs the debug entry,
  // whereas an unreadable section table fails the whole call.
  Put32(img.bytes, img.DirectoryOffset(6), img.sizeOfImage + 0x1000);
  ASSERT_EQ(Info(img.bytes), EFI_SUCCESS);
  EXPECT_EQ(ctx.DebugEntryRva, 0u);
}

TEST(PeCoffLoaderRecord, OperationsInOrder) {
  PECOFF_LOADER* l = nullptr;
  // A null result pointer is accepted, and the call still reports success.
  EXPECT_EQ(GetPeCoffLoader(nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(GetPeCoffLoader(nullptr, &l, nullptr), EFI_SUCCESS);
  ASSERT_NE(l, nullptr);
  // Comparing addresses ties each slot to its routine, so two swapped entries would show.
  EXPECT_EQ(l->ImageInfo, &PeCoffImageInfo);
  EXPECT_EQ(l->ImageLoad, &PeCoffImageLoad);
  EXPECT_EQ(l->ImageRelocate, &PeCoffImageRelocate);
  EXPECT_EQ(l->ImageUnload, &PeCoffImageUnload);
}

}  // namespace
}  // namespace peb
