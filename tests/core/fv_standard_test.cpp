// SPDX-License-Identifier: MIT
// Volumes, files and sections as other toolchains lay them out (the hand-built fixtures): the first file
// after an extended header, FFS3 volumes with large files, sections in the extended size form, and the
// clear refusal of sizes that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/ffs.h"
#include "core/fv.h"
#include "pi/fv_info.h"
#include "tests/fixtures/standard_fixtures.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"

namespace {

using stdfix::Bytes;

const EFI_FIRMWARE_VOLUME_HEADER* Fv(const Bytes& v) {
  return reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(v.data());
}

// Offsets and Data1 of the names of the files a search of every type returns; the last status in *end.
struct Hit {
  size_t offset;
  uint32_t name;
  bool operator==(const Hit& o) const { return offset == o.offset && name == o.name; }
};
std::vector<Hit> Walk(const Bytes& v, EFI_STATUS* end = nullptr) {
  std::vector<Hit> hits;
  EFI_PEI_FILE_HANDLE h = nullptr;
  EFI_STATUS s;
  while ((s = FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ALL, &h, nullptr)) == EFI_SUCCESS && hits.size() < 50) {
    uint32_t name;
    std::memcpy(&name, h, 4);
    hits.push_back({size_t(static_cast<const uint8_t*>(h) - v.data()), name});
  }
  if (end != nullptr) *end = s;
  return hits;
}

void Reseal(Bytes& fv, size_t file, uint32_t headerSize) {
  uint8_t sum = 0;
  fv[file + 16] = 0;
  for (uint32_t i = 0; i < headerSize; ++i)
    if (i != 17 && i != 23) sum = uint8_t(sum + fv[file + i]);
  fv[file + 16] = uint8_t(0x100 - sum);
}

// Files start 8-byte aligned in their volume, also right after an extended header; where the header
// already ends aligned nothing moves.
TEST(FvStandard, FirstFileStartsAtTheNextMultipleOf8AfterTheExtendedHeader) {
  struct Case {
    const char* name;
    Bytes volume;
    std::vector<Hit> files;
  } cases[] = {
      {"extended header at 0x60 (standard layout)", stdfix::NamedVolume(),
       {{0x78, 1}, {0xB0, 2}, {0x100, 3}, {0x140, 4}}},
      {"extended header of 20 bytes at 72: first file at 96", [] {
         fvb::VolumeOptions o;
         o.name = fvb::Guid(0x77);
         o.extHeaderSize = 20;
         fvb::File f;
         f.name = fvb::Guid(1);
         return fvb::Volume(o).Add(f).Build();
       }(),
       {{96, 0x11111111}}},
      {"extended header of 24 bytes at 72: first file at 96", [] {
         fvb::VolumeOptions o;
         o.name = fvb::Guid(0x77);
         o.extHeaderSize = 24;
         fvb::File f;
         f.name = fvb::Guid(1);
         return fvb::Volume(o).Add(f).Build();
       }(),
       {{96, 0x11111111}}},
  };
  for (const Case& c : cases) {
    auto hits = Walk(c.volume);
    ASSERT_EQ(hits.size(), c.files.size()) << c.name;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].offset, c.files[i].offset) << c.name << " #" << i;
      if (c.files[i].name != 0x11111111) {
        EXPECT_EQ(hits[i].name, c.files[i].name) << c.name << " #" << i;
      }
    }
  }
  // A search by name starts at the same place.
  Bytes fv = stdfix::NamedVolume();
  stdfix::Guid want = stdfix::TestGuid(3);
  EFI_PEI_FILE_HANDLE h = nullptr;
  ASSERT_EQ(FfsFindFileByName(reinterpret_cast<const EFI_GUID*>(want.bytes), const_cast<uint8_t*>(fv.data()), &h),
            EFI_SUCCESS);
  EXPECT_EQ(h, fv.data() + 0x100);
  // An extended header whose aligned end lies past the volume is refused: FvLength 0x1FFE, the
  // extended header ending at 0x1FFD, the first file at 0x2000.
  Bytes cut = stdfix::NamedVolume();
  stdfix::Poke32(cut, 32, 0x1FFE);
  stdfix::Poke32(cut, 0x70, 0x1FFD - 0x60);
  FV_VIEW view;
  EXPECT_EQ(OpenFv(cut.data(), &view), EFI_VOLUME_CORRUPTED);
}

// The services over an FFS3 volume: the large file is found, its data starts after the 32-byte header
// and its extended-form section is found 8 bytes into it; the next file follows the large one.
class FvStandardServices : public ::testing::Test {
 protected:
  void Announce(Bytes& fv) {
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI info{};
    std::memcpy(&info.FvFormat, fv.data() + 16, sizeof(EFI_GUID));
    info.FvInfo = fv.data();
    info.FvInfoSize = uint32_t(fv.size());
    ASSERT_EQ(FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(core_.Services()), nullptr, &info), EFI_SUCCESS);
  }
  coretest::CoreRecord core_;
};

TEST_F(FvStandardServices, Ffs3VolumeIsDispatchedAndItsLargeFileRead) {
  std::vector<Bytes> volumes;
  volumes.reserve(2);
  for (uint32_t payload : {0x100u, 0x1000000u}) {  // small, and past the 24-bit size field
    volumes.push_back(stdfix::LargeFileVolume(payload));
    Bytes& fv = volumes.back();
    const UINT32 before = core_.Priv().FvCount;
    Announce(fv);
    EXPECT_EQ(core_.Priv().FvCount, before + 1) << "FFS3 volumes enter the dispatch table";
    auto hits = Walk(fv);
    const size_t next = 0x78 + ((32 + 8 + payload + 7) & ~size_t(7));
    ASSERT_EQ(hits.size(), 2u) << payload;
    EXPECT_EQ(hits[0].offset, 0x78u);
    EXPECT_EQ(hits[1].offset, next);
    EXPECT_EQ(hits[1].name, 0x11u);

    EFI_PEI_FILE_HANDLE large = fv.data() + 0x78;
    EFI_FV_FILE_INFO info{};
    ASSERT_EQ(FfsGetFileInfo(large, &info), EFI_SUCCESS) << payload;
    EXPECT_EQ(info.Buffer, fv.data() + 0x78 + 32);
    EXPECT_EQ(info.BufferSize, 8 + payload);
    // The services' form: byte alignment, in a memory-mapped volume; the large-file bit is the file
    // system's, not an attribute the services report.
    EXPECT_EQ(info.FileAttributes, 0x200u);

    VOID* data = nullptr;
    FOUND_SECTION found{};
    ASSERT_EQ(FindFileSection(core_.Services(), EFI_SECTION_RAW, large, &data, &found), EFI_SUCCESS) << payload;
    EXPECT_EQ(data, fv.data() + 0x78 + 32 + 8);
    EXPECT_EQ(found.Header, fv.data() + 0x78 + 32);
    EXPECT_EQ(found.HeaderSize, 8u);
    EXPECT_EQ(found.DataSize, payload);
    ASSERT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_RAW, large, &data), EFI_SUCCESS);
    EXPECT_EQ(data, fv.data() + 0x78 + 40);
  }
}

// Extended sizes that do not fit what holds them are refused with a clear status, never misread.
TEST_F(FvStandardServices, ExtendedSizesThatDoNotFitAreRefused) {
  const size_t f = 0x78;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    EFI_STATUS walk;     // status of the file search after the walk
    size_t filesFound;
    EFI_STATUS section;  // FfsFindSectionData of the RAW section in the large file
  } cases[] = {
      {"as built", [](Bytes&) {}, EFI_NOT_FOUND, 2, EFI_SUCCESS},
      {"ExtendedSize past the volume", [&](Bytes& v) { stdfix::Poke32(v, f + 24, 0x3000); Reseal(v, f, 32); },
       EFI_VOLUME_CORRUPTED, 0, EFI_VOLUME_CORRUPTED},
      {"ExtendedSize of 4 GiB or more", [&](Bytes& v) { stdfix::Poke32(v, f + 28, 1); Reseal(v, f, 32); },
       EFI_VOLUME_CORRUPTED, 0, EFI_VOLUME_CORRUPTED},
      {"ExtendedSize below the 32-byte header", [&](Bytes& v) { stdfix::Poke32(v, f + 24, 31); Reseal(v, f, 32); },
       EFI_VOLUME_CORRUPTED, 0, EFI_VOLUME_CORRUPTED},
      {"checksum covers the 32-byte header", [&](Bytes& v) { v[f + 24] ^= 0x08; }, EFI_NOT_FOUND, 0,
       EFI_VOLUME_CORRUPTED},
      {"section ExtendedSize past the file", [&](Bytes& v) { stdfix::Poke32(v, f + 36, 0x200); },
       EFI_NOT_FOUND, 2, EFI_VOLUME_CORRUPTED},
      {"section ExtendedSize below its 8-byte header", [&](Bytes& v) { stdfix::Poke32(v, f + 36, 7); },
       EFI_NOT_FOUND, 2, EFI_VOLUME_CORRUPTED},
  };
  std::vector<Bytes> volumes;  // announced volumes stay in place while the record knows them
  volumes.reserve(std::size(cases));
  for (const Case& c : cases) {
    volumes.push_back(stdfix::LargeFileVolume(0x100));
    Bytes& fv = volumes.back();
    c.damage(fv);
    Announce(fv);
    EFI_STATUS end;
    EXPECT_EQ(Walk(fv, &end).size(), c.filesFound) << c.name;
    EXPECT_EQ(end, c.walk) << c.name;
    VOID* data = nullptr;
    EXPECT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_RAW, fv.data() + f, &data), c.section) << c.name;
  }
}

// Section streams of the fixtures: extended-form sections are found at their data, 8 bytes in; the
// CRC-32 and LZMA GUID-defined sections need their extraction PPIs (the search only returns them whole
// without one); dependency sections of all three kinds are found by type.
TEST_F(FvStandardServices, StandardSectionsAreFoundByType) {
  struct Case {
    const char* name;
    Bytes stream;
    UINT8 type;
    EFI_STATUS status;
    size_t dataOffset;
    uint32_t dataSize;
  } cases[] = {
      {"extended RAW", stdfix::ExtendedSizeSections(), EFI_SECTION_RAW, EFI_SUCCESS, 8, 4},
      {"extended PE32 after it", stdfix::ExtendedSizeSections(), EFI_SECTION_PE32, EFI_SUCCESS, 12 + 8, 16},
      {"PEI depex", stdfix::Sections({stdfix::DxeDepexSection(), stdfix::PeiDepexSection()}), EFI_SECTION_PEI_DEPEX,
       EFI_SUCCESS, 24 + 4, 36},
      {"DXE depex", stdfix::Sections({stdfix::MmDepexSection(), stdfix::DxeDepexSection()}), EFI_SECTION_DXE_DEPEX,
       EFI_SUCCESS, 24 + 4, 18},
      {"CRC-32 section itself", stdfix::Crc32Section(), EFI_SECTION_GUID_DEFINED, EFI_SUCCESS, 4, 44},
      // It needs no processing: its data (at DataOffset 28) is read in place.
      {"inside CRC-32 without its PPI", stdfix::Crc32Section(), EFI_SECTION_RAW, EFI_SUCCESS, 28 + 4, 4},
      {"inside LZMA without its PPI", stdfix::LzmaSection(), EFI_SECTION_RAW, EFI_NOT_FOUND, 0, 0},
  };
  for (const Case& c : cases) {
    VOID* data = nullptr;
    FOUND_SECTION found{};
    EXPECT_EQ(FindSectionInList(core_.Services(), c.type, c.stream.data(), c.stream.size(), &data, nullptr, &found),
              c.status)
        << c.name;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(data, c.stream.data() + c.dataOffset) << c.name;
    EXPECT_EQ(found.DataSize, c.dataSize) << c.name;
  }
}

}  // namespace
