// SPDX-License-Identifier: MIT
// The file and volume services PEIMs of other toolchains call: both forms of the FV-info PPI, file
// attributes in the services' form, FfsGetFileInfo2, FindSectionData3 with section instances and
// authentication status, GUID-defined sections that need no processing, and the four services after
// RegisterForShadow reached at their offsets in the table. Run on the real record and PPI services.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/fv.h"
#include "core/ppi.h"
#include "core/primitives.h"
#include "pi/fv_info.h"
#include "pi/guided_section.h"
#include "pi/guids.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"

namespace {

using coretest::CoreRecord;
using coretest::PpiBench;
using fvb::Bytes;
using fvb::File;
using fvb::Guid;
using fvb::Section;
using fvb::Volume;

const EFI_GUID kFvInfo2 = EfiGuid(0xEA7CA24B, 0xDED5, 0x4DAD, 0xA389BF827E8F9B38);
const EFI_GUID kOtherFormat = Guid(0xF0F0);
const EFI_GUID kGuided = Guid(0x5EC);

// A CRC-32 GUID-defined section as other toolchains store it, written out byte by byte: the 4-byte
// common header (size 0x24, type 0x02), the definition GUID FC1BCDB0-7D31-49AA-936A-A4600D9DD083,
// DataOffset 0x1C, attributes 0x0002 (authentication status valid, no processing required), the CRC-32
// of the enclosed data (zlib.crc32 of the 8 bytes below), then a RAW section of the bytes DE AD BE EF.
const Bytes kCrc32Section = {
    0x24, 0x00, 0x00, 0x02,                                                                          // header
    0xB0, 0xCD, 0x1B, 0xFC, 0x31, 0x7D, 0xAA, 0x49, 0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83,  // GUID
    0x1C, 0x00, 0x02, 0x00,                                                                          // offset, attributes
    0x69, 0x4D, 0xEF, 0x86,                                                                          // CRC-32
    0x08, 0x00, 0x00, 0x19, 0xDE, 0xAD, 0xBE, 0xEF,                                                  // RAW section
};

// An extraction PPI whose output is a fixed RAW section, so a test tells its output from the section's
// own bytes.
class Extraction {
 public:
  explicit Extraction(UINT32 authentication) : authentication_(authentication) { record_.owner = this; }
  VOID* Ppi() { return &record_.ppi; }
  int calls = 0;

 private:
  struct Record {
    EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI ppi{Extract};
    Extraction* owner;
  };
  static EFI_STATUS EFIAPI Extract(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* This, CONST VOID*, VOID** out,
                                   UINTN* size, UINT32* authentication) {
    auto* self = reinterpret_cast<const Record*>(This)->owner;
    ++self->calls;
    self->output_ = Section(EFI_SECTION_RAW, {0xE0, 0xE1});
    *out = self->output_.data();
    *size = self->output_.size();
    *authentication = self->authentication_;
    return EFI_SUCCESS;
  }
  Record record_;
  UINT32 authentication_;
  Bytes output_;
};

// The record as the first entry leaves it: the boot volume (one PEIM) entered and both FV-info
// notifications registered.
class Foundation {
 public:
  Foundation() {
    File f;
    f.name = Guid(1);
    f.type = EFI_FV_FILETYPE_PEIM;
    f.data = Section(EFI_SECTION_RAW, {1});
    boot = Volume().Add(f).Build();
    EFI_SEC_PEI_HAND_OFF sec{};
    sec.BootFirmwareVolumeBase = boot.data();
    sec.BootFirmwareVolumeSize = boot.size();
    InitializeFvLists(&P(), &sec);
  }
  CORE_PRIVATE_DATA& P() { return core.Priv(); }
  const EFI_PEI_SERVICES** S() { return core.Services(); }
  // Announces v through one PPI list: the first form, the second form with the status, or both.
  EFI_STATUS Announce(Bytes& v, const EFI_GUID& format, bool first, bool second, UINT32 authentication = 0) {
    infos.push_back(std::make_unique<EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI>(
        EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI{format, v.data(), UINT32(v.size()), nullptr, nullptr, authentication}));
    std::vector<EFI_GUID> guids;
    if (first) guids.push_back(gEfiPeiFirmwareVolumeInfoPpiGuid);
    if (second) guids.push_back(kFvInfo2);
    EFI_PEI_PPI_DESCRIPTOR* list = bench.PpiList(guids);
    for (size_t i = 0; i < guids.size(); ++i) list[i].Ppi = infos.back().get();
    return (*S())->InstallPpi(S(), list);
  }

  CoreRecord core;
  PpiBench bench;
  Bytes boot;
  std::vector<std::unique_ptr<EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI>> infos;
};

File FileWith(uint32_t n, const Bytes& sections, uint8_t attributes = 0) {
  File f;
  f.name = Guid(n);
  f.type = EFI_FV_FILETYPE_FREEFORM;
  f.attributes = attributes;
  f.data = sections;
  return f;
}

TEST(FvServices, BothFormsOfTheFvInfoPpiAddAVolumeOnce) {
  struct Case {
    const char* name;
    bool ffs2, first, second;
    UINT32 authentication;
    UINT32 fvCount, volumeCount;
  } cases[] = {
      {"second form alone", true, false, true, 0x2, 2, 2},
      {"both forms in one list", true, true, true, 0x6, 2, 2},
      {"first form alone", true, true, false, 0x6, 2, 2},
      {"other format, second form", false, false, true, 0x2, 1, 2},
      {"other format, both forms", false, true, true, 0x2, 1, 2},
  };
  for (const Case& c : cases) {
    Foundation f;
    Bytes v = Volume().Add(FileWith(2, Section(EFI_SECTION_RAW, {2}))).Build();
    ASSERT_EQ(f.Announce(v, c.ffs2 ? gEfiFirmwareFileSystem2Guid : kOtherFormat, c.first, c.second, c.authentication),
              EFI_SUCCESS)
        << c.name;
    EXPECT_EQ(f.P().FvCount, c.fvCount) << c.name;
    EXPECT_EQ(f.P().VolumeCount, c.volumeCount) << c.name;
    EXPECT_EQ(f.P().Volumes[1], reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data())) << c.name;
    if (!c.ffs2) continue;
    EXPECT_EQ(f.P().Fv[1].FvHeader, f.P().Volumes[1]) << c.name;
    // The file-information services give the status the second form carried, 0 without it.
    EFI_FV_FILE_INFO2 info{};
    ASSERT_EQ((*f.S())->FfsGetFileInfo2(v.data() + Volume::kHeaderLength, &info), EFI_SUCCESS) << c.name;
    EXPECT_EQ(info.AuthenticationStatus, c.second ? c.authentication : 0u) << c.name;
  }
}

TEST(FvServices, FileInfoGivesAlignmentAsAPowerOfTwoAndTheFixedAndMappedBits) {
  struct Case {
    UINT8 ffsAttributes;
    bool mapped;  // the volume's EFI_FVB2_MEMORY_MAPPED
    UINT32 expected;
  } cases[] = {
      {0x00, false, 0},          // byte alignment
      {0x08, false, 4},          // 16 bytes
      {0x10, false, 7},          // 128
      {0x18, false, 9},          // 512
      {0x20, false, 10},         // 1 KiB
      {0x28, false, 12},         // 4 KiB
      {0x30, false, 15},         // 32 KiB
      {0x38, false, 16},         // 64 KiB
      {0x02, false, 17},         // second alignment field: 128 KiB
      {0x3A, false, 24},         // 16 MiB
      {0x04, false, 0x100},      // fixed
      {0x00, true, 0x200},       // memory-mapped volume
      {0x2C, true, 0x30C},       // 4 KiB, fixed, mapped
      {0x40, false, 0},          // the checksum bit is not an attribute of the services
  };
  for (const Case& c : cases) {
    Foundation f;
    Bytes v = Volume().Add(FileWith(2, Section(EFI_SECTION_RAW, {2}), c.ffsAttributes)).Build();
    UINT32 fvAttributes;
    std::memcpy(&fvAttributes, v.data() + 44, 4);
    if (c.mapped) fvAttributes |= 0x4000;
    std::memcpy(v.data() + 44, &fvAttributes, 4);
    ASSERT_EQ(f.Announce(v, gEfiFirmwareFileSystem2Guid, true, false), EFI_SUCCESS);
    EFI_FV_FILE_INFO info{};
    ASSERT_EQ((*f.S())->FfsGetFileInfo(v.data() + Volume::kHeaderLength, &info), EFI_SUCCESS);
    EXPECT_EQ(info.FileAttributes, c.expected) << "FFS attributes 0x" << std::hex << int(c.ffsAttributes);
    EFI_FV_FILE_INFO2 info2{};
    ASSERT_EQ((*f.S())->FfsGetFileInfo2(v.data() + Volume::kHeaderLength, &info2), EFI_SUCCESS);
    EXPECT_EQ(info2.FileAttributes, c.expected);
  }
}

TEST(FvServices, FileInfo2ReportsTheFirstFormsFieldsAndRefusesWhatTheFirstRefuses) {
  Foundation f;
  auto S = [&f] { return f.S(); };
  UINT8* file = f.boot.data() + Volume::kHeaderLength;
  EFI_FV_FILE_INFO one{};
  EFI_FV_FILE_INFO2 two;
  std::memset(&two, 0x5A, sizeof(two));
  ASSERT_EQ((*S())->FfsGetFileInfo(file, &one), EFI_SUCCESS);
  ASSERT_EQ((*S())->FfsGetFileInfo2(file, &two), EFI_SUCCESS);
  EXPECT_TRUE(CompareGuid(&two.FileName, &one.FileName));
  EXPECT_EQ(two.FileType, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(two.FileAttributes, one.FileAttributes);
  EXPECT_EQ(two.Buffer, file + 24);
  EXPECT_EQ(two.BufferSize, 5u);  // one RAW section of one byte
  EXPECT_EQ(two.AuthenticationStatus, 0u);
  EXPECT_EQ((*S())->FfsGetFileInfo2(nullptr, &two), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*S())->FfsGetFileInfo2(file, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*S())->FfsGetFileInfo2(f.boot.data(), &two), EFI_INVALID_PARAMETER);  // the header is not a file
}

TEST(FvServices, VolumeInfoFillsExactlyFortyEightBytes) {
  Foundation f;
  auto S = [&f] { return f.S(); };
  fvb::VolumeOptions named;
  named.name = Guid(0xAB);
  Bytes v = Volume(named).Build();
  struct {
    EFI_FV_INFO info;
    UINT8 guard[16];
  } out;
  std::memset(&out, 0xC3, sizeof(out));
  ASSERT_EQ((*S())->FfsGetVolumeInfo(v.data(), &out.info), EFI_SUCCESS);
  for (UINT8 g : out.guard) ASSERT_EQ(g, 0xC3) << "written past the record";
  const UINT8* raw = reinterpret_cast<const UINT8*>(&out.info);
  UINT32 attributes, start;
  UINT64 size;
  std::memcpy(&attributes, raw + 0, 4);
  std::memcpy(&start, raw + 36, 4);
  std::memcpy(&size, raw + 40, 8);
  EXPECT_EQ(std::memcmp(raw + 4, &gEfiFirmwareFileSystem2Guid, 16), 0);
  const EFI_GUID name = Guid(0xAB);
  EXPECT_EQ(std::memcmp(raw + 20, &name, 16), 0);
  EXPECT_EQ(start, UINT32(reinterpret_cast<UINTN>(v.data())));
  EXPECT_EQ(size, v.size());
  UINT32 header;
  std::memcpy(&header, v.data() + 44, 4);
  EXPECT_EQ(attributes, header);
}

// One file holding, in order: RAW a; a GUID-defined section read in place holding RAW b and RAW c; the
// hand-built CRC-32 section (RAW DE AD BE EF); RAW d.
class SectionInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes inPlace = fvb::GuidedSection(
        kGuided, fvb::Sections({Section(EFI_SECTION_RAW, {0xB0}), Section(EFI_SECTION_RAW, {0xC0})}), 0);
    Bytes sections = fvb::Sections({Section(EFI_SECTION_RAW, {0xA0}), inPlace, kCrc32Section,
                                    Section(EFI_SECTION_RAW, {0xD0})});
    volume_ = Volume().Add(FileWith(3, sections)).Build();
    file_ = volume_.data() + Volume::kHeaderLength;
    ASSERT_EQ(f_.Announce(volume_, gEfiFirmwareFileSystem2Guid, true, false), EFI_SUCCESS);
  }
  const EFI_PEI_SERVICES** S() { return f_.S(); }
  // The first byte of instance i's data, or 0 when the search fails; the status in *status.
  UINT8 Instance(UINTN i, UINT32* authentication, EFI_STATUS* status) {
    VOID* data = nullptr;
    *status = (*S())->FindSectionData3(S(), EFI_SECTION_RAW, i, file_, &data, authentication);
    return *status == EFI_SUCCESS ? *static_cast<UINT8*>(data) : 0;
  }
  Foundation f_;
  Bytes volume_;
  UINT8* file_ = nullptr;
};

TEST_F(SectionInstances, EverySectionIsCountedInOrderWithTheStatusOfItsEncapsulation) {
  struct Case {
    UINTN instance;
    UINT8 first;
    UINT32 authentication;
  } cases[] = {
      {0, 0xA0, 0},
      {1, 0xB0, 0},     // in place, no authentication data
      {2, 0xC0, 0},
      {3, 0xDE, 0x06},  // the CRC-32 section carries authentication data nothing checked: signed, not tested
      {4, 0xD0, 0},
  };
  for (const Case& c : cases) {
    UINT32 authentication = 0xFFFF;
    EFI_STATUS status;
    EXPECT_EQ(Instance(c.instance, &authentication, &status), c.first) << c.instance;
    EXPECT_EQ(status, EFI_SUCCESS) << c.instance;
    EXPECT_EQ(authentication, c.authentication) << c.instance;
  }
  UINT32 authentication = 0xFFFF;
  EFI_STATUS status;
  Instance(5, &authentication, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(authentication, 0u);
}

TEST_F(SectionInstances, AnExtractionPpiTakesPrecedenceOverTheSectionsOwnBytes) {
  Extraction crc(0x02);
  const EFI_GUID crcGuid = EfiGuid(0xFC1BCDB0, 0x7D31, 0x49AA, 0x936AA4600D9DD083);
  ASSERT_EQ((*S())->InstallPpi(S(), f_.bench.Ppi(crcGuid, crc.Ppi())), EFI_SUCCESS);
  UINT32 authentication = 0;
  EFI_STATUS status;
  EXPECT_EQ(Instance(3, &authentication, &status), 0xE0);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(authentication, 0x02u);  // the PPI's verdict
  EXPECT_EQ(crc.calls, 1);
}

TEST_F(SectionInstances, FirstFormFindsTheFirstAndDependencyInsideAnInPlaceSection) {
  VOID* data = nullptr;
  ASSERT_EQ((*S())->FfsFindSectionData(S(), EFI_SECTION_RAW, file_, &data), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<UINT8*>(data), 0xA0);
  // A dependency expression wrapped in a CRC-32 section is found, not read as absent.
  Bytes depex = Section(EFI_SECTION_PEI_DEPEX, {EFI_DEP_TRUE, EFI_DEP_END});
  Bytes crcDepex = kCrc32Section;
  crcDepex.resize(28);  // the header with its CRC field; the enclosed stream follows
  crcDepex.insert(crcDepex.end(), depex.begin(), depex.end());
  crcDepex[0] = UINT8(crcDepex.size());
  Bytes v = Volume().Add(FileWith(4, fvb::Sections({crcDepex, Section(EFI_SECTION_PE32, {0})}))).Build();
  ASSERT_EQ(f_.Announce(v, gEfiFirmwareFileSystem2Guid, true, false), EFI_SUCCESS);
  ASSERT_EQ((*S())->FfsFindSectionData(S(), EFI_SECTION_PEI_DEPEX, v.data() + Volume::kHeaderLength, &data),
            EFI_SUCCESS);
  EXPECT_EQ(*static_cast<UINT8*>(data), EFI_DEP_TRUE);
}

TEST(FvServices, GuidDefinedSectionsWithoutAPpi) {
  struct Case {
    const char* name;
    UINT16 attributes;
    int dataOffsetChange;  // added to the usual DataOffset of 24
    EFI_STATUS status;
    UINT32 authentication;
  } cases[] = {
      {"processing required: nothing can read it", EFI_GUIDED_SECTION_PROCESSING_REQUIRED, 0, EFI_NOT_FOUND, 0},
      {"no processing: read in place", 0, 0, EFI_SUCCESS, 0},
      {"no processing, authentication data: signed, not tested", EFI_GUIDED_SECTION_AUTH_STATUS_VALID, 0, EFI_SUCCESS,
       0x06},
      {"data offset inside the header", 0, -4, EFI_VOLUME_CORRUPTED, 0},
      {"data offset past the section", 0, 64, EFI_VOLUME_CORRUPTED, 0},
  };
  for (const Case& c : cases) {
    Foundation f;
    auto S = [&f] { return f.S(); };
    Bytes guided = fvb::GuidedSection(kGuided, Section(EFI_SECTION_PE32, {0x77}), c.attributes);
    guided[20] = UINT8(24 + c.dataOffsetChange);
    Bytes v = Volume().Add(FileWith(5, guided)).Build();
    ASSERT_EQ(f.Announce(v, gEfiFirmwareFileSystem2Guid, true, false), EFI_SUCCESS);
    VOID* data = nullptr;
    UINT32 authentication = 0xFFFF;
    EXPECT_EQ((*S())->FindSectionData3(S(), EFI_SECTION_PE32, 0, v.data() + Volume::kHeaderLength, &data,
                                       &authentication),
              c.status)
        << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(data, v.data() + Volume::kHeaderLength + 24 + 28) << c.name;  // in the file, not a copy
      EXPECT_EQ(authentication, c.authentication) << c.name;
    } else {
      EXPECT_EQ(data, nullptr) << c.name;
    }
  }
}

TEST(FvServices, FindSectionData3Refusals) {
  Foundation f;
  auto S = [&f] { return f.S(); };
  VOID* data = reinterpret_cast<VOID*>(1);
  UINT32 authentication;
  EXPECT_EQ((*S())->FindSectionData3(S(), EFI_SECTION_RAW, 0, nullptr, &data, &authentication), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*S())->FindSectionData3(S(), EFI_SECTION_RAW, 0, f.boot.data() + Volume::kHeaderLength, nullptr,
                                     &authentication),
            EFI_INVALID_PARAMETER);
  // A file of a known volume whose size runs past it.
  Bytes v = Volume().Add(FileWith(6, Section(EFI_SECTION_RAW, {1}))).Build();
  ASSERT_EQ(f.Announce(v, gEfiFirmwareFileSystem2Guid, true, false), EFI_SUCCESS);
  v[Volume::kHeaderLength + 22] = 0x10;
  EXPECT_EQ((*S())->FindSectionData3(S(), EFI_SECTION_RAW, 0, v.data() + Volume::kHeaderLength, &data,
                                     &authentication),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(data, nullptr);
}

// The four services a PEIM of another toolchain reaches past RegisterForShadow, called through byte
// offsets 120, 124, 128 and 132 of the table with the PI signatures declared here.
typedef EFI_STATUS(EFIAPI* FindSection3Slot)(const EFI_PEI_SERVICES**, UINT8, UINTN, VOID*, VOID**, UINT32*);
typedef EFI_STATUS(EFIAPI* FileInfo2Slot)(VOID*, VOID*);
typedef VOID(EFIAPI* Reset2Slot)(UINT32, UINTN, UINTN, VOID*);
typedef EFI_STATUS(EFIAPI* FreePagesSlot)(const EFI_PEI_SERVICES**, UINT64, UINTN);

template <typename T>
T SlotAt(const EFI_PEI_SERVICES* table, size_t offset) {
  T f;
  std::memcpy(&f, reinterpret_cast<const UINT8*>(table) + offset, sizeof(f));
  return f;
}

UINT32 g_reset2Type = 0xFFFFFFFF;
VOID EFIAPI RecordReset2(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID*) { g_reset2Type = type; }

TEST_F(SectionInstances, ServicesPastRegisterForShadowAtTheirOffsets) {
  const EFI_PEI_SERVICES* table = *S();
  EXPECT_EQ(table->Hdr.HeaderSize, 136u);

  VOID* data = nullptr;
  UINT32 authentication = 0;
  ASSERT_EQ(SlotAt<FindSection3Slot>(table, 120)(S(), EFI_SECTION_RAW, 3, file_, &data, &authentication), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<UINT8*>(data), 0xDE);
  EXPECT_EQ(authentication, 0x06u);

  UINT8 info[36 + 4];
  std::memset(info, 0xC3, sizeof(info));
  ASSERT_EQ(SlotAt<FileInfo2Slot>(table, 124)(file_, info), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(info, file_, 16), 0);                  // FileName
  EXPECT_EQ(info[16], EFI_FV_FILETYPE_FREEFORM);               // FileType
  EXPECT_EQ(std::memcmp(info + 32, "\0\0\0\0", 4), 0);         // AuthenticationStatus
  EXPECT_EQ(std::memcmp(info + 36, "\xC3\xC3\xC3\xC3", 4), 0);  // nothing past the record

  const EFI_GUID reset2Guid = EfiGuid(0x6CC45765, 0xCCE4, 0x42FD, 0xBC56011AAAC6C9A8);
  struct {
    VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*);
  } reset2{RecordReset2};
  ASSERT_EQ((*S())->InstallPpi(S(), f_.bench.Ppi(reset2Guid, &reset2)), EFI_SUCCESS);
  SlotAt<Reset2Slot>(table, 128)(EfiResetWarm, 0, 0, nullptr);
  EXPECT_EQ(g_reset2Type, 1u);

  // Not page-aligned: refused before anything is looked up.
  EXPECT_EQ(SlotAt<FreePagesSlot>(table, 132)(S(), 0x1008, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SlotAt<FreePagesSlot>(table, 132)(S(), 0x1000, 1), EFI_NOT_FOUND);
}

}  // namespace
