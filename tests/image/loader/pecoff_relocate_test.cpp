// SPDX-License-Identifier: MIT
// ImageRelocate: every relocation type, PE32, PE32+ and TE, a run address apart from the load
// address, the fixup log, and damaged relocation data that must fail without a hang or a stray write.
#include <functional>

#include "tests/image/loader/loader_fixture.h"

namespace peb {
namespace {

// Builds small PE images in memory, loads them into the fixture's arena, runs ImageRelocate and
// compares the patched bytes with addresses worked out by hand. MakePointers supplies the images
// for nearly all the tests, and the results are read from the loaded copy, not from the built
// file. Tests that must set a fixup log, change the run address or damage memory call InfoAndLoad
// first and ImageRelocate themselves; the others use LoadAndRelocate. The fixture's ctx carries
// the state from one step to the next, so sizes are read from it only after loading.
constexpr uint64_t kLinkedBase = 0x00400000;
constexpr uint32_t kTargets = 4;  // pointers in .data

// .text, then .data holding kTargets absolute pointers (linked base + an RVA each) at its start.
struct PointerImage {
  Options options;
  Image image;
  std::vector<uint32_t> pointedRva;
  uint32_t dataRva;
};

PointerImage MakePointers(bool plus, uint16_t type, uint64_t base = kLinkedBase) {
  PointerImage p;
  Options& o = p.options;
  o.pe32Plus = plus;
  o.machine = plus ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
  o.imageBase = base;
  o.sections.push_back({".text", Pattern(0x100, 1)});
  Bytes data(0x100, 0);
  o.sections.push_back({".data", data, 0, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA});
  Image probe = BuildPe(o);  // the layout does not depend on the contents
  p.dataRva = probe.sectionRva[1];
  const uint32_t width = type == IMAGE_REL_BASED_DIR64 ? 8 : 4;
  for (uint32_t i = 0; i < kTargets; ++i) {
    uint32_t rva = probe.sectionRva[0] + 0x10 * i;
    p.pointedRva.push_back(rva);
    if (width == 8) {
      Put64(o.sections[1].data, width * i, base + rva);
    } else {
      Put32(o.sections[1].data, width * i, uint32_t(base + rva));
    }
    o.relocs.push_back({p.dataRva + width * i, type});
  }
  p.image = BuildPe(o);
  return p;
}

using PeCoffRelocate = LoaderTest;

TEST_F(PeCoffRelocate, HighLowPointsIntoTheLoadedImage) {
  PointerImage p = MakePointers(false, IMAGE_REL_BASED_HIGHLOW);
  // The 0xEE fill keeps an entry that was never written from passing as a relocated address.
  std::vector<uint8_t> log(64, 0xEE);
  ASSERT_EQ(InfoAndLoad(p.image.bytes), EFI_SUCCESS);
  // Checked before the buffer is handed over, because ImageRelocate writes through the pointer.
  ASSERT_GE(log.size(), ctx.FixupLogSize);
  ctx.FixupLog = log.data();
  ASSERT_EQ(loader->ImageRelocate(loader, &ctx), EFI_SUCCESS);
  const uint32_t base = uint32_t(uintptr_t(arena.Dest()));
  for (uint32_t i = 0; i < kTargets; ++i) {
    EXPECT_EQ(Get32(Mem(p.dataRva + 4 * i)), base + p.pointedRva[i]) << i;
    // The log holds the values after patching, in relocation order, not the original ones.
    EXPECT_EQ(Get32(&log[4 * i]), base + p.pointedRva[i]) << i;
  }
  EXPECT_EQ(Get32(Mem(p.image.optionalOffset + 28)), base);  // ImageBase
  EXPECT_EQ(ctx.EntryPoint, base + p.image.sectionRva[0]);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

TEST_F(PeCoffRelocate, RunAddressApartFromTheLoadAddress) {
  PointerImage p = MakePointers(false, IMAGE_REL_BASED_HIGHLOW);
  // The bytes are still patched in the arena, but their values must refer to this address. The
  // adjustment is 0x7F000000 - 0x00400000 = 0x7EC00000.
  const uint64_t run = 0x7F000000;
  ASSERT_EQ(LoadAndRelocate(p.image.bytes, run), EFI_SUCCESS);
  for (uint32_t i = 0; i < kTargets; ++i) EXPECT_EQ(Get32(Mem(p.dataRva + 4 * i)), run + p.pointedRva[i]) << i;
  EXPECT_EQ(ctx.EntryPoint, run + p.image.sectionRva[0]);
  EXPECT_EQ(Get32(Mem(p.image.optionalOffset + 28)), run);
}

TEST_F(PeCoffRelocate, Dir64InPe32Plus) {
  // The linked base lies above 4 GiB, so a patch of only the low 32 bits would leave a 1 in the
  // upper half of each pointer.
  PointerImage p = MakePointers(true, IMAGE_REL_BASED_DIR64, 0x0000000180000000ull);
  std::vector<uint64_t> log(16, 0);
  ASSERT_EQ(InfoAndLoad(p.image.bytes), EFI_SUCCESS);
  ASSERT_GE(log.size() * 8, ctx.FixupLogSize);
  ctx.FixupLog = log.data();
  ASSERT_EQ(loader->ImageRelocate(loader, &ctx), EFI_SUCCESS);
  const uint64_t base = uintptr_t(arena.Dest());
  for (uint32_t i = 0; i < kTargets; ++i) {
    EXPECT_EQ(Get64(Mem(p.dataRva + 8 * i)), base + p.pointedRva[i]) << i;
    EXPECT_EQ(log[i], base + p.pointedRva[i]) << i;
  }
  // PE32+ has no BaseOfData field, so ImageBase is eight bytes at offset 24 instead of four at
  // offset 28.
  EXPECT_EQ(Get64(Mem(p.image.optionalOffset + 24)), base);
}

TEST_F(PeCoffRelocate, HighAndLowHalves) {
  Options o;
  Bytes data(0x20, 0);
  Put16(data, 0, 0x0040);  // high half of the linked base 0x00400000
  Put16(data, 2, 0x1234);  // some low half
  o.sections.push_back({".data", data, 0, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA});
  uint32_t rva = BuildPe(o).sectionRva[0];
  o.relocs = {{rva, IMAGE_REL_BASED_HIGH}, {rva + 2, IMAGE_REL_BASED_LOW}};
  Image img = BuildPe(o);
  const uint64_t run = 0x12345678;
  ASSERT_EQ(LoadAndRelocate(img.bytes, run), EFI_SUCCESS);
  // The adjustment is 0x11F45678. The high half becomes 0x0040 + 0x11F4 = 0x1234 and the low half
  // 0x1234 + 0x5678 = 0x68AC; each is a separate 16-bit sum with no carry between them.
  const uint64_t adjust = run - kLinkedBase;
  EXPECT_EQ(Get16(Mem(rva)), uint16_t(0x0040 + (adjust >> 16)));
  EXPECT_EQ(Get16(Mem(rva + 2)), uint16_t(0x1234 + adjust));
}

TEST_F(PeCoffRelocate, TeImageMovesItsHeaderBase) {
  PointerImage p = MakePointers(false, IMAGE_REL_BASED_HIGHLOW);
  Image te = ToTe(p.image);
  ASSERT_EQ(LoadAndRelocate(te.bytes), EFI_SUCCESS);
  // Negative once more than 40 bytes were stripped: with 440 stripped it is -400, and RVA 0x1000
  // lies at offset 0xE70 of the loaded image.
  const int64_t shift = 40 - int64_t(te.strippedSize);
  // The TE header lies at LoadAddress, so RVA 0 lies StrippedSize - 40 below it.
  const uint32_t newBase = uint32_t(uintptr_t(arena.Dest()) + shift);
  EXPECT_EQ(Get64(Mem(16)), newBase);
  for (uint32_t i = 0; i < kTargets; ++i) {
    // The shift moves the place that is read, while the expected value counts from newBase, which
    // already includes it.
    EXPECT_EQ(Get32(Mem(uint32_t(p.dataRva + 4 * i + shift))), newBase + p.pointedRva[i]) << i;
  }
  EXPECT_EQ(ctx.EntryPoint, newBase + te.sectionRva[0]);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

TEST_F(PeCoffRelocate, StrippedImageIsLeftAlone) {
  // Linked at the arena's own address, so the pointers are already right without any fixup.
  PointerImage p = MakePointers(false, IMAGE_REL_BASED_HIGHLOW, uintptr_t(arena.Dest()));
  Image img = p.image;
  // Offset 22 is the Characteristics field: four signature bytes plus 18 into the file header.
  Put16(img.bytes, img.headerOffset + 22, EFI_IMAGE_FILE_RELOCS_STRIPPED | EFI_IMAGE_FILE_EXECUTABLE_IMAGE);
  ASSERT_EQ(InfoAndLoad(img.bytes), EFI_SUCCESS);
  // Differs from the linked base, so a fixup applied by mistake would change the pointer checked
  // below.
  ctx.RunAddress = 0x10000000;
  ASSERT_EQ(loader->ImageRelocate(loader, &ctx), EFI_SUCCESS);
  EXPECT_EQ(Get32(Mem(p.dataRva)), uint32_t(uintptr_t(arena.Dest())) + p.pointedRva[0]);
}

TEST_F(PeCoffRelocate, FixupLogTooSmall) {
  PointerImage p = MakePointers(false, IMAGE_REL_BASED_HIGHLOW);
  alignas(8) uint8_t log[16];
  ASSERT_EQ(InfoAndLoad(p.image.bytes), EFI_SUCCESS);
  ctx.FixupLog = log;
  ctx.FixupLogSize = 8;  // room for two of the four values
  EXPECT_EQ(loader->ImageRelocate(loader, &ctx), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_FAILED_RELOCATION);
}

// Damaged relocation data: the case edits the loaded image (relocation directory at `dir` in memory,
// its size in the header) before ImageRelocate runs.
struct RelocCase {
  const char* name;
  // `dir` points at the first block: page RVA at 0, block size at 4, two-byte entries from 8.
  std::function<void(LoaderTest&, const Image&, uint8_t* dir)> damage;
  EFI_STATUS status;
};

// LoaderTest already brings in the gtest base class, so only the parameter interface is added.
class PeCoffRelocateErrors : public LoaderTest, public ::testing::WithParamInterface<RelocCase> {};

TEST_P(PeCoffRelocateErrors, FailsWithErrorCodeNine) {
  PointerImage p = MakePointers(false, IMAGE_REL_BASED_HIGHLOW);
  ASSERT_EQ(InfoAndLoad(p.image.bytes), EFI_SUCCESS);
  // Damage comes after loading, so ImageInfo and ImageLoad see an intact image and the failure
  // must come from ImageRelocate.
  GetParam().damage(*this, p.image, Mem(p.image.relocRva));
  EXPECT_EQ(loader->ImageRelocate(loader, &ctx), GetParam().status);
  EXPECT_EQ(ctx.ErrorCode, IMAGE_ERROR_FAILED_RELOCATION);
  EXPECT_TRUE(arena.UntouchedOutside(ctx.ImageSize));
}

// Rewrites directory entry 5, base relocations, in the loaded headers: RVA first, then size. Sizes
// near 4 GiB test the end calculation: RVA 0x3000 + 0xFFFFFFF8 wraps to 0x2FF8 in 32 bits, which
// would look like a valid end.
void SetDirectory(LoaderTest& t, const Image& img, uint32_t rva, uint32_t size) {
  uint8_t* at = t.arena.Dest() + img.DirectoryOffset(5);
  std::memcpy(at, &rva, 4);
  std::memcpy(at + 4, &size, 4);
}

void SetEntry(uint8_t* dir, uint32_t index, uint16_t entry) { std::memcpy(dir + 8 + 2 * index, &entry, 2); }

const RelocCase kRelocCases[] = {
    // A block size of 0 would never move the walk on.
    {"BlockSizeZero", [](LoaderTest&, const Image&, uint8_t* d) { std::memset(d + 4, 0, 4); }, EFI_LOAD_ERROR},
    {"BlockSmallerThanItsHeader",
     [](LoaderTest&, const Image&, uint8_t* d) {
       // Less than the eight bytes of the block header itself.
       uint32_t four = 4;
       std::memcpy(d + 4, &four, 4);
     },
     EFI_LOAD_ERROR},
    {"BlockEndsPastTheImage",
     [](LoaderTest&, const Image&, uint8_t* d) {
       uint32_t big = 0x00100000;
       std::memcpy(d + 4, &big, 4);
     },
     EFI_LOAD_ERROR},
    {"PageOutsideTheImage",
     [](LoaderTest&, const Image&, uint8_t* d) {
       uint32_t page = 0x7FFFF000;
       std::memcpy(d, &page, 4);
     },
     EFI_LOAD_ERROR},
    {"TargetStraddlesTheImageEnd",
     [](LoaderTest& t, const Image& img, uint8_t* d) {
       // Splits ImageSize - 2 into a page and a 12-bit offset. For size 0x3000 that is page 0x2000
       // and offset 0xFFE, so the four-byte target starts inside the image and ends two bytes past
       // it.
       uint32_t page = (uint32_t(t.ctx.ImageSize) - 2) & ~0xFFFu;
       std::memcpy(d, &page, 4);
       SetEntry(d, 0, RelocEntry(IMAGE_REL_BASED_HIGHLOW, uint16_t(t.ctx.ImageSize - 2 - page)));
     },
     EFI_LOAD_ERROR},
    {"DirectoryOutsideTheImage",
     [](LoaderTest& t, const Image& img, uint8_t*) { SetDirectory(t, img, 0x7FFF0000, 0x10); }, EFI_LOAD_ERROR},
    {"DirectoryEndWrapsPastFourGiB",
     [](LoaderTest& t, const Image& img, uint8_t*) { SetDirectory(t, img, img.relocRva, 0xFFFFFFF8u); },
     EFI_LOAD_ERROR},
    {"PartialBlockHeaderAtTheEnd",
     [](LoaderTest& t, const Image& img, uint8_t*) { SetDirectory(t, img, img.relocRva, img.relocSize + 4); },
     EFI_LOAD_ERROR},
    {"HighAdj", [](LoaderTest&, const Image&, uint8_t* d) { SetEntry(d, 1, RelocEntry(IMAGE_REL_BASED_HIGHADJ, 0)); },
     EFI_UNSUPPORTED},
    {"UnknownType", [](LoaderTest&, const Image&, uint8_t* d) { SetEntry(d, 0, RelocEntry(7, 0)); }, EFI_UNSUPPORTED},
    {"HeadersGoneFromMemory",
     [](LoaderTest& t, const Image& img, uint8_t*) { std::memset(t.arena.Dest() + img.headerOffset, 0, 4); },
     EFI_LOAD_ERROR},
};

// The case names become test name suffixes, so they must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(All, PeCoffRelocateErrors, ::testing::ValuesIn(kRelocCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peb
