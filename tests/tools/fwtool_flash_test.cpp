// SPDX-License-Identifier: MIT
// Flash layout descriptions and flash image composition.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// Base plus size is 0xFFA00000 + 0x600000 = 0x100000000, so the flash ends exactly at 4 GiB. Both
// values repeat what kLayout states in text and must change with it.
constexpr uint64_t kFlashBase = 0xFFA00000;
constexpr uint64_t kFlashSize = 0x600000;

// Builds a volume of exactly the given size around one 32-byte RAW file. A fileAlign above 8 gives
// the volume an alignment demand of its own, which the misaligned placement case relies on.
Bytes Volume(uint64_t size, uint32_t fileAlign = 8, bool top = false) {
  FfsFileSpec f;
  f.name = EfiGuid(0x5EC0, 1, 2, 3);
  f.alignment = fileAlign;
  f.sections = {*MakeSection(EFI_SECTION_RAW, Bytes(32, 0x11))};
  std::vector<FvInputFile> in = {{*BuildFfsFile(f), "f", 0}};
  if (top) {
    FfsFileSpec t;
    t.name = kVolumeTopFileGuid;
    t.type = EFI_FV_FILETYPE_SECURITY_CORE;
    t.topOfVolume = true;
    // The marker fills the last 16 bytes of the section body. A top file ends where its volume
    // ends, so the marker also becomes the last 16 bytes of the volume.
    Bytes sec(0x4000, 0x90);
    std::memcpy(&sec[0x4000 - 16], "RESET-VECTOR-16B", 16);
    t.sections = {*MakeSection(EFI_SECTION_RAW, sec)};
    in.push_back({*BuildFfsFile(t), "sec", 0});
  }
  FvSpec spec;
  spec.size = size;
  auto fv = BuildVolume(spec, in);
  EXPECT_TRUE(fv.ok()) << fv.error();
  return fv->image;
}

// The reserve ends at 0xFFA00000 + 0x90000 = 0xFFA90000, just where MAIN starts. BOOT gives only
// its end, so its base depends on the length of the loaded file.
const char kLayout[] =
    "# the 6 MiB flash\n"
    "flash base=0xFFA00000 size=6M\n"
    "reserve name=stores base=0xFFA00000 size=0x90000   # variable stores, erased\n"
    "volume name=MAIN file=main.fv base=0xFFA90000 attributes=post-memory,copy-to-memory\n"
    "volume name=BOOT file=boot.fv end=0x100000000 attributes=pre-memory,no-recovery\n";

// Stands in for the disk: contents are looked up by the item's file= value, not its name=, and an
// unknown file is an error.
struct Files {
  std::map<std::string, Bytes> byName;
  FlashLoader Loader() const {
    // The lambda captures this, so the Files object must outlive every call of the loader.
    return [this](const FlashItem& item) -> Result<Bytes> {
      auto it = byName.find(item.file);
      if (it == byName.end()) return Fail(item.file + ": no such file");
      return it->second;
    };
  }
};

TEST(FwtoolFlash, ComposesTheFlashMap) {
  auto layout = ParseFlashLayout(kLayout, "layout");
  ASSERT_TRUE(layout.ok()) << layout.error();
  EXPECT_EQ(layout->base, kFlashBase);
  EXPECT_EQ(layout->size, kFlashSize);
  ASSERT_EQ(layout->items.size(), 3u);
  EXPECT_EQ(layout->items[1].attributes, AREA_PUBLISH_POST_MEMORY | AREA_COPY_TO_MEMORY);
  EXPECT_EQ(layout->items[2].attributes, AREA_PUBLISH_PRE_MEMORY | AREA_NO_RECOVERY);

  Files files{{{"main.fv", Volume(0x100000)}, {"boot.fv", Volume(0x20000, 8, true)}}};
  auto flash = ComposeFlash(*layout, files.Loader());
  ASSERT_TRUE(flash.ok()) << flash.error();
  const Bytes& img = flash->image;
  ASSERT_EQ(img.size(), kFlashSize);
  // Image offsets are addresses less the flash base, so the reserve covers offsets 0 to 0x8FFFF
  // and must read as erased.
  for (size_t i = 0; i < 0x90000; ++i) ASSERT_EQ(img[i], 0xFF) << i;
  // The signature lies 40 bytes into a volume header.
  EXPECT_EQ(Get32(&img[0x90000 + 40]), EFI_FVH_SIGNATURE);
  EXPECT_EQ(Get32(&img[kFlashSize - 0x20000 + 40]), EFI_FVH_SIGNATURE);
  // The reset vector is the last 16 bytes below 4 GiB.
  EXPECT_EQ(std::memcmp(&img[kFlashSize - 16], "RESET-VECTOR-16B", 16), 0);
  ASSERT_EQ(flash->placed.size(), 3u);
  // BOOT is 0x20000 bytes long, so its end at 4 GiB puts its base at 0xFFFE0000.
  EXPECT_EQ(flash->placed[2].address, 0x100000000ull - 0x20000);
  // The inspector finds both volumes in the image and nothing wrong.
  InspectReport r = InspectImage(img.data(), img.size());
  // Three items are placed, but the reserve holds no volume.
  ASSERT_EQ(r.volumes.size(), 2u);
  EXPECT_EQ(r.volumes[0].offset, 0x90000u);
  EXPECT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
  EXPECT_NE(FlashMap(*flash).find("post-memory,copy-to-memory"), std::string::npos);
}

TEST(FwtoolFlash, RefusesBadDescriptions) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // These texts fail in the parser, before any file is loaded. For example, base 0xFFF00000 with
  // 2M would end at 0x100100000, 1 MiB past the limit.
  const Case cases[] = {
      {"volume name=A file=a base=0\n", "no 'flash"},
      {"flash base=0xFFA00000\n", "needs base= and size="},
      {"flash base=0xFFF00000 size=2M\n", "below 4 GiB"},
      {"flash base=0xFFA00000 size=6M\nflash base=0 size=1\n", "second 'flash'"},
      {"flash base=0xFFA00000 size=6M\nvolume name=A file=a\n", "needs base= or end="},
      {"flash base=0xFFA00000 size=6M\nvolume name=A file=a base=1 end=2\n", "not both"},
      {"flash base=0xFFA00000 size=6M\nvolume name=A base=1\n", "needs file="},
      {"flash base=0xFFA00000 size=6M\nvolume name=A file=a base=1 colour=red\n", "not a field"},
      {"flash base=0xFFA00000 size=6M\nvolume name=A file=a base=1 attributes=sometimes\n", "unknown area attribute"},
      {"flash base=0xFFA00000 size=6M\nraw name=A file=a base=1\nraw name=A file=b base=2\n", "used twice"},
      {"flash base=0xFFA00000 size=6M\nreserve name=R base=1\n", "reserve needs size="},
      {"flash base=0xFFA00000 size=6M\ndisk name=R base=1\n", "unknown item"},
      {"flash base=0xFFA00000 size=6M\nraw name=R file=a base=zz\n", "bad number"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlashLayout(c.text, "t");
    ASSERT_FALSE(r.ok()) << c.text;
    // Matching the reason keeps a case from passing because the text was refused for something
    // else.
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.text << ": " << r.error();
  }
}

TEST(FwtoolFlash, RefusesPlacementsThatDoNotFit) {
  Bytes aligned = Volume(0x10000, 4096);  // asks for 4 KiB alignment
  Bytes wrongLength = Volume(0x10000);
  // The header now claims 0x8000 bytes while the file holds 0x10000.
  Put64(&wrongLength[32], 0x8000);
  // The checksum field is cleared before summing, since the old value would otherwise count in the
  // new sum. With the 72-byte header summing to zero again, the length is the only mismatch left.
  Put16(&wrongLength[50], 0);
  Put16(&wrongLength[50], uint16_t(-Sum16(wrongLength.data(), 72)));
  struct Case {
    const char* what;
    std::string text;
    Bytes file;
    const char* reason;
  };
  const std::string head = "flash base=0xFFA00000 size=6M\nreserve name=stores base=0xFFA00000 size=0x90000\n";
  // The numbers sit just over each limit: 0xFFFF8000 + 0x10000 ends 0x8000 past 4 GiB, 0xFFA00010
  // - 0x20 starts 16 bytes below the flash, and 0xFFA90800 is 0x800 off a 4 KiB boundary. In the
  // last case V runs to 0xFFAA0000, over W's start at 0xFFA98000.
  const Case cases[] = {
      {"into the reserve", head + "volume name=V file=v base=0xFFA80000\n", Volume(0x20000), "overlaps"},
      {"past the flash", head + "volume name=V file=v base=0xFFFF8000\n", Volume(0x10000), "not inside the flash"},
      {"below the flash", head + "raw name=V file=v end=0xFFA00010\n", Bytes(0x20, 1), "not inside the flash"},
      {"misaligned", head + "volume name=V file=v base=0xFFA90800\n", aligned, "not aligned"},
      {"length field", head + "volume name=V file=v base=0xFFA90000\n", wrongLength, "header says"},
      {"size field", head + "volume name=V file=v base=0xFFA90000 size=0x1000\n", Volume(0x10000), "size= says"},
      {"not a volume", head + "volume name=V file=v base=0xFFA90000\n", Bytes(0x1000, 0), "not a firmware volume"},
      {"two volumes overlap",
       head + "volume name=V file=v base=0xFFA90000\nvolume name=W file=v base=0xFFA98000\n", Volume(0x10000), "overlaps"},
  };
  for (const auto& c : cases) {
    auto layout = ParseFlashLayout(c.text, "t");
    // The descriptions themselves must parse, because these conflicts show only once file contents
    // and lengths are known.
    ASSERT_TRUE(layout.ok()) << c.what << ": " << layout.error();
    // One entry serves the two-volume case as well, since V and W both name file v.
    Files files{{{"v", c.file}}};
    auto r = ComposeFlash(*layout, files.Loader());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
  }
}

}  // namespace
