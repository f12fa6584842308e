// SPDX-License-Identifier: MIT
// The flash layout table made from the flash layout description: entries in description order with the
// placement keel-flash uses, the zero entry, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// keel-layout's library is compiled in here; the description parser comes from keel_fwtool.
#include "tools/layout/layout.cpp"

namespace {

constexpr const char* kGood = R"(# q35-like layout
flash   base=0xFFA00000 size=6M
reserve name=stores base=0xFFA00000 size=0x90000
volume  name=MAIN file=main.fv base=0xFFA90000 size=2M attributes=post-memory,copy-to-memory
volume  name=DXE  file=dxe.fv end=0xFFE00000 attributes=dxe,nested,no-recovery
raw     name=BLOB file=blob.bin base=0xFFE00000 size=64K
volume  name=BOOT file=boot.fv end=0x100000000 size=1M attributes=pre-memory
)";

fwtool::FlashLayout Parse(const char* text) {
  auto l = fwtool::ParseFlashLayout(text, "test");
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
  return l.ok() ? *l : fwtool::FlashLayout{};
}

// Volumes without size= take this size (keel-layout reads it from the volume's file).
fwtool::Result<uint64_t> FixedSize(const fwtool::FlashItem&) { return uint64_t(0x100000); }

TEST(LayoutTable, EntriesInDescriptionOrderThenZeroEntry) {
  auto entries = layout::PlaceVolumes(Parse(kGood), FixedSize);
  ASSERT_TRUE(entries.ok()) << entries.error();
  std::vector<uint8_t> t = layout::TableBytes(*entries);
  ASSERT_EQ(t.size(), 4 * sizeof(FLASH_AREA_ENTRY));
  struct Want {
    uint64_t address;
    uint32_t offset, size, attributes;
  };
  const Want want[] = {
      {0xFFA90000, 0x90000, 0x200000, AREA_PUBLISH_POST_MEMORY | AREA_COPY_TO_MEMORY},
      // end= places the volume below the given address, with the size of its file.
      {0xFFD00000, 0x300000, 0x100000, AREA_PUBLISH_DXE | AREA_PUBLISH_NESTED | AREA_NO_RECOVERY},
      {0xFFF00000, 0x500000, 0x100000, AREA_PUBLISH_PRE_MEMORY},
      {0, 0, 0, 0},  // the raw item is no volume; the table ends with the zero entry
  };
  for (size_t i = 0; i < 4; ++i) {
    FLASH_AREA_ENTRY e;
    std::memcpy(&e, t.data() + i * sizeof(e), sizeof(e));
    SCOPED_TRACE(i);
    EXPECT_EQ(e.Address, want[i].address);
    EXPECT_EQ(e.Offset, want[i].offset);
    EXPECT_EQ(e.Size, want[i].size);
    EXPECT_EQ(e.Type, 0u);
    EXPECT_EQ(e.Attributes, want[i].attributes);
  }
}

TEST(LayoutTable, VolumeLengthComesFromHeader) {
  std::vector<uint8_t> fv(64, 0);
  const uint64_t length = 0x30000;
  std::memcpy(fv.data() + 32, &length, 8);
  EXPECT_FALSE(layout::VolumeLengthOf(fv).ok()) << "no signature";
  const uint32_t sig = EFI_FVH_SIGNATURE;
  std::memcpy(fv.data() + 40, &sig, 4);
  auto l = layout::VolumeLengthOf(fv);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, length);
  EXPECT_FALSE(layout::VolumeLengthOf(std::vector<uint8_t>(40, 0)).ok()) << "too short";
}

struct BadCase {
  const char* name;
  const char* items;  // after the flash line
  const char* error;  // a part of the message
};

class LayoutTableRefusal : public ::testing::TestWithParam<BadCase> {};

TEST_P(LayoutTableRefusal, Refuses) {
  std::string text = std::string("flash base=0xFFA00000 size=6M\n") + GetParam().items;
  auto sizeOf = [](const fwtool::FlashItem& item) -> fwtool::Result<uint64_t> {
    if (item.name == "NOFILE") return fwtool::Fail("cannot read");
    return uint64_t(0x10000);
  };
  auto entries = layout::PlaceVolumes(Parse(text.c_str()), sizeOf);
  ASSERT_FALSE(entries.ok());
  EXPECT_NE(entries.error().find(GetParam().error), std::string::npos) << entries.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutTableRefusal,
    ::testing::Values(BadCase{"NoVolume", "reserve name=r base=0xFFA00000 size=4K\n", "no volume"},
                      BadCase{"SizeUnknown", "volume name=NOFILE file=x.fv base=0xFFB00000\n", "cannot read"},
                      BadCase{"OutsideFlash", "volume name=A file=a.fv base=0xFF000000\n", "is not inside the flash"},
                      BadCase{"PastTop", "volume name=A file=a.fv base=0xFFFF8000\n", "is not inside the flash"},
                      BadCase{"EndBelowSize", "volume name=A file=a.fv end=0x8000\n", "is below its size"},
                      BadCase{"InReserve",
                              "reserve name=stores base=0xFFA00000 size=0x90000\nvolume name=A file=a.fv end=0xFFA90000 size=0x20000\n",
                              "'A' overlaps reserve 'stores'"},
                      BadCase{"TwoVolumes",
                              "volume name=A file=a.fv base=0xFFB00000\nvolume name=B file=b.fv base=0xFFB08000\n",
                              "'B' overlaps volume 'A'"},
                      BadCase{"HugeSize", "volume name=A file=a.fv base=0xFFB00000 size=0x100000000\n",
                              "does not fit an entry"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
