// SPDX-License-Identifier: MIT
// The file search of one volume: states and erase polarity, checksums, types, names, the apriori capture,
// and volumes or files whose sizes do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/ffs.h"
#include "core/fv.h"
#include "pi/guids.h"
#include "pi/status_code.h"
#include "tests/support/fv_builder.h"

namespace {

using fvb::Bytes;
using fvb::File;
using fvb::Guid;
using fvb::Volume;

const EFI_FIRMWARE_VOLUME_HEADER* Fv(const Bytes& v) {
  return reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(v.data());
}

// Names (the n of Guid(n)) of the files a search of the given type returns, in order; the final status
// goes to *end.
std::vector<uint32_t> Walk(const Bytes& v, UINT8 type, EFI_STATUS* end = nullptr) {
  std::vector<uint32_t> names;
  EFI_PEI_FILE_HANDLE h = nullptr;
  EFI_STATUS s;
  while ((s = FindFileInFv(Fv(v), nullptr, type, &h, nullptr)) == EFI_SUCCESS) {
    EFI_GUID g;
    std::memcpy(&g, h, sizeof(g));
    names.push_back(g.Data4[7] | (g.Data4[6] << 8));
    if (names.size() > 100) break;
  }
  if (end) *end = s;
  return names;
}

File F(uint32_t n, UINT8 type = EFI_FV_FILETYPE_FREEFORM, Bytes data = Bytes(8, 0x11)) {
  File f;
  f.name = Guid(n);
  f.type = type;
  f.data = data;
  return f;
}

File Apriori() {
  File f;
  f.name = gEfiPeiAprioriFileNameGuid;
  f.type = EFI_FV_FILETYPE_FREEFORM;
  f.data = fvb::Section(EFI_SECTION_RAW, fvb::GuidBytes(Guid(1)));
  return f;
}

uint32_t NameOf(EFI_PEI_FILE_HANDLE h) {
  EFI_GUID g;
  std::memcpy(&g, h, sizeof(g));
  return g.Data4[7] | (g.Data4[6] << 8);
}

TEST(FvFileSearch, TypeFiltersReturnFilesInVolumeOrder) {
  Bytes v = Volume()
                .Add(F(1, EFI_FV_FILETYPE_PEIM))
                .Add(Apriori())
                .Add(F(3, EFI_FV_FILETYPE_FFS_PAD))
                .Add(F(4, EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER))
                .Add(F(5, EFI_FV_FILETYPE_RAW))
                .Build();
  uint32_t apriori = gEfiPeiAprioriFileNameGuid.Data4[7] | (gEfiPeiAprioriFileNameGuid.Data4[6] << 8);
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_ALL), (std::vector<uint32_t>{1, apriori, 3, 4, 5}));
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_ANY_PEIM), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_PEIM), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_FFS_PAD), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(Walk(v, EFI_FV_FILETYPE_DXE_CORE).empty());
}

TEST(FvFileSearch, AnyPeimSearchCapturesTheAprioriFilePassed) {
  Bytes v = Volume().Add(F(1, EFI_FV_FILETYPE_PEIM)).Add(Apriori()).Add(F(3, EFI_FV_FILETYPE_PEIM)).Build();
  auto offsets = Volume().Add(F(1, EFI_FV_FILETYPE_PEIM)).Add(Apriori()).Add(F(3)).Offsets();
  EFI_PEI_FILE_HANDLE h = nullptr, apriori = nullptr;
  ASSERT_EQ(FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ANY_PEIM, &h, &apriori), EFI_SUCCESS);
  EXPECT_EQ(apriori, nullptr);  // not passed yet
  ASSERT_EQ(FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ANY_PEIM, &h, &apriori), EFI_SUCCESS);
  EXPECT_EQ(NameOf(h), 3u);
  EXPECT_EQ(apriori, v.data() + offsets[1]);
  // Other search types never report it.
  EFI_PEI_FILE_HANDLE other = nullptr, none = nullptr;
  while (FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ALL, &other, &none) == EFI_SUCCESS) {
  }
  EXPECT_EQ(none, nullptr);
}

// One file X between two valid files, in each state, with both erase polarities.
struct StateCase {
  const char* name;
  UINT8 state;  // logical state bits of X
  std::vector<uint32_t> found;
};

class FvFileState : public ::testing::TestWithParam<std::tuple<StateCase, bool>> {};

TEST_P(FvFileState, SearchActionFollowsHighestStateBit) {
  const auto& [c, polarity] = GetParam();
  // X's data holds a whole valid file (7): reached only when X is skipped by 24 bytes.
  File x = F(9, EFI_FV_FILETYPE_FREEFORM, fvb::FileBytes(F(7), polarity));
  x.state = c.state;
  fvb::VolumeOptions o;
  o.erasePolarity = polarity;
  Bytes v = Volume(o).Add(F(1)).Add(x).Add(F(2)).Build();
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_ALL), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    States, FvFileState,
    ::testing::Combine(
        ::testing::Values(StateCase{"DataValid", 0x07, {1, 9, 2}}, StateCase{"MarkedForUpdate", 0x0F, {1, 9, 2}},
                          StateCase{"DeletedSkipsBySize", 0x1F, {1, 2}},
                          StateCase{"HeaderInvalidSkips24Bytes", 0x27, {1, 7, 2}},
                          StateCase{"NoBitIsFreeSpace", 0x00, {1}}, StateCase{"ConstructionOnly", 0x01, {1}},
                          StateCase{"HeaderValidOnly", 0x03, {1}}, StateCase{"Bit40Stops", 0x47, {1}},
                          StateCase{"Bit80Stops", 0x87, {1}}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Polarity1" : "Polarity0");
    });

TEST(FvFileSearch, RawStatesOfErasePolarityOne) {
  // Raw 0xF8 is valid (complement 0x07); raw 0xFF is erased flash and ends the search.
  EXPECT_EQ(FileStateBit(0xF8, 1), EFI_FILE_DATA_VALID);
  EXPECT_EQ(FileStateBit(0xFF, 1), 0);
  EXPECT_EQ(FileStateBit(0x07, 0), EFI_FILE_DATA_VALID);
}

TEST(FvFileSearch, WrongHeaderChecksumEndsTheSearch) {
  File bad = F(2);
  bad.badChecksum = true;
  EFI_STATUS end;
  EXPECT_EQ(Walk(Volume().Add(F(1)).Add(bad).Add(F(3)).Build(), EFI_FV_FILETYPE_ALL, &end),
            (std::vector<uint32_t>{1}));
  EXPECT_EQ(end, EFI_NOT_FOUND);
  // A deleted file is skipped by its size without looking at its checksum.
  bad.state = 0x1F;
  EXPECT_EQ(Walk(Volume().Add(F(1)).Add(bad).Add(F(3)).Build(), EFI_FV_FILETYPE_ALL),
            (std::vector<uint32_t>{1, 3}));
}

TEST(FvFileSearch, HeaderAtLengthMinus24OrLaterIsNeverLookedAt) {
  // A 24-byte file placed so that its header starts exactly at FvLength - 24 is not seen; one byte of
  // slack more (FvLength - 24 - 8 with 8-byte steps) and it is.
  File empty = F(2, EFI_FV_FILETYPE_FREEFORM, Bytes{});
  auto offsets = Volume().Add(F(1)).Add(empty).Offsets();
  fvb::VolumeOptions exact;
  exact.length = uint32_t(offsets[1] + 24);
  EXPECT_EQ(Walk(Volume(exact).Add(F(1)).Add(empty).Build(), EFI_FV_FILETYPE_ALL), (std::vector<uint32_t>{1}));
  fvb::VolumeOptions roomy;
  roomy.length = uint32_t(offsets[1] + 32);
  EXPECT_EQ(Walk(Volume(roomy).Add(F(1)).Add(empty).Build(), EFI_FV_FILETYPE_ALL),
            (std::vector<uint32_t>{1, 2}));
}

TEST(FvFileSearch, FirstFileFollowsTheExtendedHeaderAtTheNextMultipleOf8) {
  fvb::VolumeOptions o;
  o.name = Guid(0x77);
  o.extHeaderSize = 20;  // the extended header ends at 92; files start 8-byte aligned, at 96
  Volume vol(o);
  vol.Add(F(1)).Add(F(2, EFI_FV_FILETYPE_PEIM));
  Bytes v = vol.Build();
  EXPECT_EQ(vol.Offsets()[0], 96u);
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_ALL), (std::vector<uint32_t>{1, 2}));
  EFI_GUID name = Guid(2);
  EFI_PEI_FILE_HANDLE h = nullptr;
  ASSERT_EQ(FfsFindFileByName(&name, const_cast<UINT8*>(v.data()), &h), EFI_SUCCESS);
  EXPECT_EQ(h, v.data() + vol.Offsets()[1]);
}

TEST(FvFileSearch, ByNameStartsAtTheFirstFileAndClearsTheHandleOnMiss) {
  Volume vol;
  vol.Add(F(1)).Add(F(2)).Add(F(3));
  Bytes v = vol.Build();
  VOID* fv = v.data();
  EFI_GUID one = Guid(1), missing = Guid(40);
  EFI_PEI_FILE_HANDLE h = v.data() + vol.Offsets()[2];  // a previous hit does not move a name search
  ASSERT_EQ(FfsFindFileByName(&one, fv, &h), EFI_SUCCESS);
  EXPECT_EQ(h, v.data() + vol.Offsets()[0]);
  EXPECT_EQ(FfsFindFileByName(&missing, fv, &h), EFI_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(FfsFindFileByName(nullptr, fv, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FfsFindFileByName(&one, nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FfsFindFileByName(&one, fv, nullptr), EFI_INVALID_PARAMETER);
}

TEST(FvFileSearch, HandleOutsideTheVolumeFindsNothing) {
  Bytes v = Volume().Add(F(1)).Add(F(2)).Build();
  Bytes other = Volume().Add(F(1)).Build();
  EFI_PEI_FILE_HANDLE h = other.data() + Volume::kHeaderLength;
  EXPECT_EQ(FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ALL, &h, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(h, other.data() + Volume::kHeaderLength);  // unchanged
  EXPECT_EQ(FindFileInFv(nullptr, nullptr, EFI_FV_FILETYPE_ALL, &h, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ALL, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Files whose Size field cannot be right: the walk stops with a status instead of looping or leaving
// the volume.
struct BadFileCase {
  const char* name;
  UINT8 state;
  uint32_t size;  // 0xFFFFFFFF = one byte past the volume's end
};

class FvBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(FvBadFile, IsReportedCorrupted) {
  const BadFileCase& c = GetParam();
  File x = F(2);
  x.state = c.state;
  Volume probe;
  probe.Add(F(1)).Add(x);
  size_t at = probe.Offsets()[1];
  fvb::VolumeOptions o;
  o.length = uint32_t(at + 64);
  x.size = c.size == 0xFFFFFFFF ? uint32_t(64 + 1) : c.size;
  Bytes v = Volume(o).Add(F(1)).Add(x).Build();
  EFI_STATUS end;
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_ALL, &end), (std::vector<uint32_t>{1}));
  EXPECT_EQ(end, EFI_VOLUME_CORRUPTED);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FvBadFile,
                         ::testing::Values(BadFileCase{"ValidSizeZero", 0x07, 0}, BadFileCase{"ValidSize23", 0x07, 23},
                                           BadFileCase{"ValidPastEnd", 0x07, 0xFFFFFFFF},
                                           BadFileCase{"DeletedSizeZero", 0x1F, 0},
                                           BadFileCase{"DeletedPastEnd", 0x1F, 0xFFFFFFFF},
                                           BadFileCase{"ValidHuge", 0x07, 0xFFFFFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a search ended, and whether damage ended it: the file between 1 and 3 is changed per case.
struct WalkStopCase {
  const char* name;
  std::function<void(File&)> change;
  bool erasePolarity;
  std::vector<uint32_t> found;  // the names a walk of every file returns
  UINT32 reason;
  UINT32 detail;
};

class FvWalkStop : public ::testing::TestWithParam<WalkStopCase> {};

TEST_P(FvWalkStop, TellsWhereDamageEndedTheSearch) {
  const WalkStopCase& c = GetParam();
  File x = F(2);
  c.change(x);
  fvb::VolumeOptions o;
  o.erasePolarity = c.erasePolarity;
  o.length = 0x200;
  Volume vol(o);
  vol.Add(F(1)).Add(x).Add(F(3));
  Bytes v = vol.Build();
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_ALL), c.found);
  // The search that ends the walk: from the last file found.
  EFI_PEI_FILE_HANDLE h = v.data() + vol.Offsets()[c.found.back() - 1];  // file n is item n - 1
  FV_WALK_STOP stop{0xFF, 0xFF, 0xFF};
  EXPECT_NE(FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ALL, &h, nullptr, &stop), EFI_SUCCESS);
  EXPECT_EQ(stop.Reason, c.reason);
  if (c.reason != 0) {
    EXPECT_EQ(stop.Offset, vol.Offsets()[1]);
    EXPECT_EQ(stop.Detail, c.detail);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FvWalkStop,
    ::testing::Values(
        WalkStopCase{"HeaderChecksum", [](File& f) { f.badChecksum = true; }, false, {1}, FileReportHeaderChecksum, 0},
        WalkStopCase{"SizeBelowTheHeader", [](File& f) { f.size = 23; }, false, {1}, FileReportFileSize, 23},
        WalkStopCase{"SizePastTheVolume", [](File& f) { f.size = 0x1000; }, false, {1}, FileReportFileSize, 0x1000},
        WalkStopCase{"DeletedSizeZero", [](File& f) { f.state = 0x1F, f.size = 0; }, false, {1}, FileReportFileSize, 0},
        // A header never completed, and a state bit no writer sets, as stored under either polarity.
        WalkStopCase{"HeaderNeverCompleted", [](File& f) { f.state = EFI_FILE_HEADER_CONSTRUCTION; }, false, {1},
                     FileReportFileState, 0x01},
        WalkStopCase{"HeaderNeverCompletedPolarity1", [](File& f) { f.state = EFI_FILE_HEADER_CONSTRUCTION; }, true,
                     {1}, FileReportFileState, 0xFE},
        WalkStopCase{"ReservedStateBit", [](File& f) { f.state = 0x47; }, true, {1}, FileReportFileState, 0xB8},
        // The volume's own records: nothing is damaged.
        WalkStopCase{"Deleted", [](File& f) { f.state = 0x1F; }, false, {1, 3}, 0, 0},
        WalkStopCase{"Valid", [](File&) {}, false, {1, 2, 3}, 0, 0},
        WalkStopCase{"ValidPolarity1", [](File&) {}, true, {1, 2, 3}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Volume headers whose fields do not fit: every search answers with a status and reads nothing beyond.
struct BadHeaderCase {
  const char* name;
  std::function<void(Bytes&)> mutate;
};

class FvBadHeader : public ::testing::TestWithParam<BadHeaderCase> {};

template <typename T>
void Set(Bytes& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(value));
}

TEST_P(FvBadHeader, SearchReportsCorruption) {
  Bytes v = Volume().Add(F(1)).Build();
  GetParam().mutate(v);
  EFI_PEI_FILE_HANDLE h = nullptr;
  EXPECT_EQ(FindFileInFv(Fv(v), nullptr, EFI_FV_FILETYPE_ALL, &h, nullptr), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(CheckVolumeMapping(v.data(), v.size()), EFI_VOLUME_CORRUPTED);
}

constexpr size_t kLen = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength);
constexpr size_t kHdrLen = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
constexpr size_t kExt = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset);

INSTANTIATE_TEST_SUITE_P(
    Headers, FvBadHeader,
    ::testing::Values(
        BadHeaderCase{"LengthAbove4GiB", [](Bytes& v) { Set<UINT64>(v, kLen, (UINT64(1) << 32) | v.size()); }},
        BadHeaderCase{"LengthWrapsAddressSpace", [](Bytes& v) { Set<UINT64>(v, kLen, 0xFFFFFFF0u); }},
        BadHeaderCase{"LengthBelowHeader", [](Bytes& v) { Set<UINT64>(v, kLen, 40); }},
        BadHeaderCase{"HeaderLengthBelowFields", [](Bytes& v) { Set<UINT16>(v, kHdrLen, 16); }},
        BadHeaderCase{"HeaderLengthPastEnd", [](Bytes& v) { Set<UINT16>(v, kHdrLen, 0xFFF8); }},
        BadHeaderCase{"ExtHeaderPastEnd", [](Bytes& v) { Set<UINT16>(v, kExt, UINT16(v.size() - 8)); }},
        BadHeaderCase{"ExtHeaderSizeWraps",
                      [](Bytes& v) {
                        Set<UINT16>(v, kExt, 72);
                        Set<UINT32>(v, 72 + 16, 0xFFFFFFF0u);
                      }},
        BadHeaderCase{"ExtHeaderSizeBelowItself", [](Bytes& v) {
                        Set<UINT16>(v, kExt, 72);
                        Set<UINT32>(v, 72 + 16, 4);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FvFileSearch, MappingMustHoldTheWholeVolume) {
  Bytes v = Volume().Add(F(1)).Build();
  EXPECT_EQ(CheckVolumeMapping(v.data(), v.size()), EFI_SUCCESS);
  EXPECT_EQ(CheckVolumeMapping(v.data(), v.size() - 1), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(CheckVolumeMapping(v.data(), 16), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(CheckVolumeMapping(nullptr, 4096), EFI_INVALID_PARAMETER);
}

}  // namespace
