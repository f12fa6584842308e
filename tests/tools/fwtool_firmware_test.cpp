// SPDX-License-Identifier: MIT
// Volumes made by the tools, read by the foundation's own file, section and depex code: every file the
// tools place is found in order, the searches by type and name agree, sections are reached through the
// same encapsulations, and compiled dependency expressions evaluate as written.
#include <gtest/gtest.h>

#include <cstring>

#include "core/depex.h"
#include "core/fv.h"
#include "pi/guids.h"
#include "tests/support/pei_double.h"
#include "tests/support/section_ppis.h"
#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

EFI_GUID Name(uint32_t n) { return EfiGuid(0xF1A30000 | n, 0x4444, 0x5555, 0x6666777788889999); }
const EFI_GUID kExtractGuid = EfiGuid(0x0E0E0E0E, 0x1111, 0x2222, 0x3333444455556666);
const EFI_GUID kPpiA = EfiGuid(0xA0A0A0A0, 1, 2, 0x0102030405060708);
const EFI_GUID kPpiB = EfiGuid(0xB0B0B0B0, 1, 2, 0x0102030405060708);

Bytes Te(uint8_t fill) {
  Bytes te(64, fill);
  te[0] = 'V', te[1] = 'Z';
  return *MakeImageSection(EFI_SECTION_TE, te);
}

struct Sample {
  Bytes image;
  std::vector<FvPlacedFile> placed;
};

// apriori, a PEIM with a depex and an aligned TE, a PEIM whose TE is in a compression section, a
// PEIM whose TE is in a GUID-defined section, a freeform file, the top file.
Sample Build(int polarity, bool named) {
  GuidNames names;
  names.Add("gPpiA", kPpiA);
  names.Add("gPpiB", kPpiB);
  std::vector<FvInputFile> in;
  in.push_back({*BuildAprioriFile({Name(3), Name(1)}, 1 - polarity), "apriori", 0});
  FfsFileSpec p1;
  p1.name = Name(1);
  p1.type = EFI_FV_FILETYPE_PEIM;
  p1.alignment = 4096;
  p1.sections = {*MakeDepexSection("gPpiA AND NOT gPpiB", names), Te(1), *MakeUserInterfaceSection("One")};
  in.push_back({*BuildFfsFile(p1), "p1", 0});
  FfsFileSpec p2;
  p2.name = Name(2);
  p2.type = EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
  p2.sections = {*MakeCompressionSection(*FindCompressionMethod("none"), JoinSections({Te(2)}))};
  in.push_back({*BuildFfsFile(p2), "p2", 0});
  FfsFileSpec p3;
  p3.name = Name(3);
  p3.type = EFI_FV_FILETYPE_PEIM;
  p3.sections = {*MakeGuidDefinedSection(kExtractGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, {}, Te(3))};
  in.push_back({*BuildFfsFile(p3), "p3", 0});
  FfsFileSpec ff;
  ff.name = Name(4);
  ff.sections = {*MakeFreeformSubtypeSection(Name(5), Bytes(24, 0))};
  in.push_back({*BuildFfsFile(ff), "freeform", 0});
  FfsFileSpec top;
  top.name = kVolumeTopFileGuid;
  top.type = EFI_FV_FILETYPE_SECURITY_CORE;
  top.topOfVolume = true;
  top.sections = {*MakeSection(EFI_SECTION_RAW, Bytes(0x40, 0x90))};
  in.push_back({*BuildFfsFile(top), "sec", 0});
  FvSpec spec;
  spec.size = 0x4000;
  spec.erasePolarity = polarity;
  if (named) spec.name = Name(0x77);
  auto fv = BuildVolume(spec, in);
  EXPECT_TRUE(fv.ok()) << fv.error();
  return {fv->image, fv->files};
}

struct Variant {
  int polarity;
  bool named;
};

class FwtoolFirmware : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override { s_ = Build(GetParam().polarity, GetParam().named); }
  const EFI_FIRMWARE_VOLUME_HEADER* Fv() const { return reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(s_.image.data()); }
  uint64_t OffsetOf(EFI_PEI_FILE_HANDLE h) const { return static_cast<const uint8_t*>(h) - s_.image.data(); }
  // The file of that name through the foundation's search by name.
  EFI_PEI_FILE_HANDLE ByName(const EFI_GUID& g) const {
    EFI_PEI_FILE_HANDLE h = nullptr;
    EXPECT_EQ(FindFileInFv(Fv(), &g, EFI_FV_FILETYPE_ALL, &h, nullptr), EFI_SUCCESS) << FormatGuid(g);
    return h;
  }
  EFI_STATUS Section(EFI_PEI_FILE_HANDLE f, uint8_t type, VOID** data) {
    uint32_t size = Size24(static_cast<const EFI_FFS_FILE_HEADER*>(f)->Size);
    return FindSectionInList(core_.Services(), type, static_cast<const uint8_t*>(f) + 24, size - 24, data, nullptr);
  }
  Sample s_;
  peitest::PeiDouble core_;
};

TEST_P(FwtoolFirmware, SearchOfAnyTypeFindsEveryPlacedFileInOrder) {
  std::vector<uint64_t> want;
  const uint64_t first = GetParam().named ? 120 : kFvHeaderLength;
  for (const auto& f : s_.placed)
    if (f.offset >= first) want.push_back(f.offset);  // the pad file around the extended header is before
  std::vector<uint64_t> got;
  EFI_PEI_FILE_HANDLE h = nullptr;
  while (FindFileInFv(Fv(), nullptr, EFI_FV_FILETYPE_ALL, &h, nullptr) == EFI_SUCCESS && got.size() < 50)
    got.push_back(OffsetOf(h));
  EXPECT_EQ(got, want);
  // The last one is the top file, ending at the end of the volume.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back() + Size24(static_cast<const EFI_FFS_FILE_HEADER*>(h)->Size), s_.image.size());
}

TEST_P(FwtoolFirmware, PeimSearchCapturesTheAprioriFileAndFindsEveryPeim) {
  EFI_PEI_FILE_HANDLE h = nullptr, apriori = nullptr;
  std::vector<uint32_t> peims;
  while (FindFileInFv(Fv(), nullptr, EFI_FV_FILETYPE_ANY_PEIM, &h, &apriori) == EFI_SUCCESS && peims.size() < 10)
    peims.push_back(static_cast<const EFI_GUID*>(h)->Data1 & 0xFFFF);
  EXPECT_EQ(peims, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_NE(apriori, nullptr);
  VOID* raw = nullptr;
  ASSERT_EQ(Section(apriori, EFI_SECTION_RAW, &raw), EFI_SUCCESS);
  // The foundation counts the names from the file size.
  uint32_t count = (Size24(static_cast<const EFI_FFS_FILE_HEADER*>(apriori)->Size) - 20) / 16;
  ASSERT_EQ(count, 2u);
  const EFI_GUID n3 = Name(3), n1 = Name(1);
  EXPECT_EQ(std::memcmp(raw, &n3, 16), 0);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(raw) + 16, &n1, 16), 0);
}

TEST_P(FwtoolFirmware, SectionsAreReachedThroughTheirEncapsulations) {
  VOID* data = nullptr;
  EFI_PEI_FILE_HANDLE p1 = ByName(Name(1));
  ASSERT_EQ(Section(p1, EFI_SECTION_TE, &data), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(data)[2], 1);
  // The aligned file's image data lies at a multiple of 4 KiB from the volume start.
  EXPECT_EQ((static_cast<uint8_t*>(data) - s_.image.data()) % 4096, 0);

  EFI_PEI_FILE_HANDLE p2 = ByName(Name(2)), p3 = ByName(Name(3));
  EXPECT_EQ(Section(p2, EFI_SECTION_TE, &data), EFI_NOT_FOUND);
  EXPECT_EQ(Section(p3, EFI_SECTION_TE, &data), EFI_NOT_FOUND);
  fvtest::DecompressPpi decompress;
  fvtest::ExtractionPpi extract;
  core_.AddPpi(gEfiPeiDecompressPpiGuid, decompress.Ppi());
  core_.AddPpi(kExtractGuid, extract.Ppi());
  ASSERT_EQ(Section(p2, EFI_SECTION_TE, &data), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(data)[2], 2);
  ASSERT_EQ(Section(p3, EFI_SECTION_TE, &data), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(data)[2], 3);

  ASSERT_EQ(Section(ByName(Name(4)), EFI_SECTION_FREEFORM_SUBTYPE_GUID, &data), EFI_SUCCESS);
  const EFI_GUID n5 = Name(5);
  EXPECT_EQ(std::memcmp(data, &n5, 16), 0);
}

TEST_P(FwtoolFirmware, CompiledDepexEvaluatesAsWritten) {
  VOID* data = nullptr;
  EFI_PEI_FILE_HANDLE p1 = ByName(Name(1));
  ASSERT_EQ(Section(p1, EFI_SECTION_PEI_DEPEX, &data), EFI_SUCCESS);
  const auto* sec = static_cast<const uint8_t*>(data) - 4;
  UINTN len = Size24(sec) - 4;
  // "gPpiA AND NOT gPpiB"
  EXPECT_FALSE(EvaluateDepex(core_.Services(), data, len));
  int b = 0, a = 0;
  core_.AddPpi(kPpiB, &b);
  EXPECT_FALSE(EvaluateDepex(core_.Services(), data, len));
  core_.AddPpi(kPpiA, &a);
  EXPECT_FALSE(EvaluateDepex(core_.Services(), data, len));  // B is installed, so NOT B is false
  peitest::PeiDouble onlyA;
  onlyA.AddPpi(kPpiA, &a);
  EXPECT_TRUE(EvaluateDepex(onlyA.Services(), data, len));
}

TEST_P(FwtoolFirmware, VolumeInfoCarriesTheName) {
  EFI_FV_INFO info{};
  ASSERT_EQ(FfsGetVolumeInfo(const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(Fv()), &info), EFI_SUCCESS);
  EXPECT_EQ(info.FvSize, s_.image.size());
  EXPECT_EQ(std::memcmp(&info.FvFormat, &gEfiFirmwareFileSystem2Guid, 16), 0);
  EFI_GUID want = GetParam().named ? Name(0x77) : EFI_GUID{};
  EXPECT_EQ(std::memcmp(&info.FvName, &want, 16), 0);
}

INSTANTIATE_TEST_SUITE_P(PolarityAndName, FwtoolFirmware,
                         ::testing::Values(Variant{0, false}, Variant{0, true}, Variant{1, false}, Variant{1, true}),
                         [](const ::testing::TestParamInfo<Variant>& i) {
                           return std::string("Polarity") + std::to_string(i.param.polarity) +
                                  (i.param.named ? "Named" : "Unnamed");
                         });

}  // namespace
