// SPDX-License-Identifier: MIT
// The two volume lists and the FV-info notification, and the volume, file-info and section services
// that work on known volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/fv.h"
#include "core/primitives.h"
#include "pi/fv_info.h"
#include "pi/guids.h"
#include "pi/status_code.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"
#include "tests/support/pei_double.h"

namespace {

using fvb::Bytes;
using fvb::File;
using fvb::Guid;
using fvb::Volume;

const EFI_GUID kOtherFormat = Guid(0xF0F0);

File Peim(uint32_t n) {
  File f;
  f.name = Guid(n);
  f.type = EFI_FV_FILETYPE_PEIM;
  f.attributes = 0x38;
  f.data = fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4});
  return f;
}

class FvLists : public ::testing::Test {
 protected:
  EFI_STATUS Announce(Bytes& v, const EFI_GUID& format, UINT32 size = 0) {
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI info{format, v.data(), size ? size : UINT32(v.size()), nullptr, nullptr};
    return FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(core_.Services()), nullptr, &info);
  }
  CORE_PRIVATE_DATA& P() { return core_.Priv(); }
  peitest::PeiDouble core_;
};

TEST_F(FvLists, BootVolumeStartsBothListsAndTheNotificationIsRegistered) {
  Bytes bfv = Volume().Add(Peim(1)).Build();
  EFI_SEC_PEI_HAND_OFF sec{};
  sec.BootFirmwareVolumeBase = bfv.data();
  sec.BootFirmwareVolumeSize = bfv.size();
  InitializeFvLists(&P(), &sec);
  EXPECT_EQ(P().FvCount, 1u);
  EXPECT_EQ(P().Fv[0].FvHeader, reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bfv.data()));
  EXPECT_EQ(P().VolumeCount, 1u);
  EXPECT_EQ(P().Volumes[0], P().Fv[0].FvHeader);
  // One list of two callbacks: the FV-info PPI, then its second form.
  ASSERT_EQ(core_.notifications.size(), 1u);
  const EFI_PEI_NOTIFY_DESCRIPTOR* list = core_.notifications[0];
  EXPECT_EQ(list[0].Flags, 0x00000020u);
  EXPECT_TRUE(CompareGuid(list[0].Guid, &gEfiPeiFirmwareVolumeInfoPpiGuid));
  EXPECT_EQ(list[0].Notify, FvInfoNotify);
  EXPECT_EQ(list[1].Flags, 0x80000020u);
  const EFI_GUID second = EfiGuid(0xEA7CA24B, 0xDED5, 0x4DAD, 0xA389BF827E8F9B38);
  EXPECT_TRUE(CompareGuid(list[1].Guid, &second));
  EXPECT_EQ(list[1].Notify, FvInfoNotify);
}

TEST_F(FvLists, BootVolumeLongerThanItsMappingIsNotEntered) {
  Bytes bfv = Volume().Add(Peim(1)).Build();
  EFI_SEC_PEI_HAND_OFF sec{};
  sec.BootFirmwareVolumeBase = bfv.data();
  sec.BootFirmwareVolumeSize = bfv.size() - 8;
  InitializeFvLists(&P(), &sec);
  EXPECT_EQ(P().FvCount, 0u);
  EXPECT_EQ(P().VolumeCount, 0u);
  EXPECT_EQ(core_.notifications.size(), 1u);  // volumes announced later are still taken
}

TEST_F(FvLists, FormatDecidesTheListsAndRepeatsAddNothing) {
  Bytes a = Volume().Build(), b = Volume().Build();
  EXPECT_EQ(Announce(a, gEfiFirmwareFileSystem2Guid), EFI_SUCCESS);
  EXPECT_EQ(Announce(a, gEfiFirmwareFileSystem2Guid), EFI_SUCCESS);
  EXPECT_EQ(P().FvCount, 1u);
  EXPECT_EQ(P().VolumeCount, 1u);
  EXPECT_EQ(Announce(b, kOtherFormat), EFI_SUCCESS);
  EXPECT_EQ(P().FvCount, 1u);
  ASSERT_EQ(P().VolumeCount, 2u);
  EXPECT_EQ(P().Volumes[1], reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(b.data()));
}

TEST_F(FvLists, VolumeThatDoesNotFitItsAnnouncedSizeIsRefused) {
  Bytes a = Volume().Add(Peim(1)).Build();
  EXPECT_EQ(Announce(a, gEfiFirmwareFileSystem2Guid, UINT32(a.size() - 1)), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Announce(a, kOtherFormat, UINT32(a.size() - 1)), EFI_VOLUME_CORRUPTED);
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI noVolume{gEfiFirmwareFileSystem2Guid, nullptr, 4096, nullptr, nullptr};
  EXPECT_EQ(FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(core_.Services()), nullptr, &noVolume),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P().FvCount, 0u);
  EXPECT_EQ(P().VolumeCount, 0u);
}

TEST_F(FvLists, RefusedVolumeIsReportedWithTheSizeAnnounced) {
  coretest::StatusCodeProbe probe;
  core_.AddPpi(gEfiPeiStatusCodePpiGuid, probe.Ppi());
  std::vector<STATUS_CODE_FILE_DATA> reports;
  probe.onCode = [&](const EFI_PEI_SERVICES**, const coretest::StatusCode& c) {
    EXPECT_EQ(c.type, 0x80000002u);
    EXPECT_EQ(c.value, 0x03020013u);
    ASSERT_NE(c.data, nullptr);
    STATUS_CODE_FILE_DATA r;
    std::memcpy(&r, c.data, sizeof(r));
    reports.push_back(r);
  };
  Bytes a = Volume().Add(Peim(1)).Build();
  EXPECT_EQ(Announce(a, gEfiFirmwareFileSystem2Guid, UINT32(a.size() - 1)), EFI_VOLUME_CORRUPTED);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Reason, FileReportVolumeHeader);
  EXPECT_EQ(reports[0].Volume, uintptr_t(a.data()));
  EXPECT_EQ(reports[0].Detail, a.size() - 1);
  EXPECT_EQ(reports[0].Status, EFI_VOLUME_CORRUPTED);
  // A volume that fits is entered without a report.
  EXPECT_EQ(Announce(a, gEfiFirmwareFileSystem2Guid), EFI_SUCCESS);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(FvLists, LengthIsCheckedAgainstTheMappingBeforeTheExtendedHeaderIsRead) {
  // Found by fuzzing: a header claiming more than is mapped, with its extended header in the part that
  // is not mapped. The buffer is exactly the mapped size, so a read of the extended header is caught.
  Bytes v = Volume().Build();
  UINT64 claimed = 0x10000;
  UINT16 ext = UINT16(v.size() + 8);
  std::memcpy(v.data() + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &claimed, sizeof(claimed));
  std::memcpy(v.data() + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), &ext, sizeof(ext));
  EXPECT_EQ(Announce(v, gEfiFirmwareFileSystem2Guid), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(P().VolumeCount, 0u);
}

TEST_F(FvLists, NinthVolumeIsRefusedWithoutWritingPastTheLists) {
  for (const EFI_GUID& format : {gEfiFirmwareFileSystem2Guid, kOtherFormat}) {
    peitest::PeiDouble fresh;
    CORE_PRIVATE_DATA& p = fresh.Priv();
    std::vector<Bytes> volumes(9, Volume().Build());
    for (int i = 0; i < 8; ++i) {
      EFI_PEI_FIRMWARE_VOLUME_INFO_PPI info{format, volumes[i].data(), UINT32(volumes[i].size()), nullptr, nullptr};
      ASSERT_EQ(FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(fresh.Services()), nullptr, &info), EFI_SUCCESS);
    }
    // The fields right after each list must not change.
    EFI_PEI_FILE_HANDLE afterFv = p.CurrentPeimList[0] = reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234);
    auto* afterVolumes = p.HobList = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(0x5678);
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI ninth{gEfiFirmwareFileSystem2Guid, volumes[8].data(), UINT32(volumes[8].size()),
                                           nullptr, nullptr};
    EXPECT_EQ(FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(fresh.Services()), nullptr, &ninth), EFI_OUT_OF_RESOURCES);
    ninth.FvFormat = kOtherFormat;
    EXPECT_EQ(FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(fresh.Services()), nullptr, &ninth), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p.FvCount, format.Data1 == gEfiFirmwareFileSystem2Guid.Data1 ? 8u : 0u);
    EXPECT_EQ(p.VolumeCount, 8u);
    EXPECT_EQ(p.CurrentPeimList[0], afterFv);
    EXPECT_EQ(p.HobList, afterVolumes);
    p.HobList = nullptr;
  }
}

TEST_F(FvLists, FindNextVolumeWalksTheVolumeList) {
  Bytes a = Volume().Build(), b = Volume().Build();
  Announce(a, gEfiFirmwareFileSystem2Guid);
  Announce(b, kOtherFormat);
  EFI_PEI_FV_HANDLE h = nullptr;
  ASSERT_EQ(FfsFindNextVolume(core_.Services(), 0, &h), EFI_SUCCESS);
  EXPECT_EQ(h, a.data());
  ASSERT_EQ(FfsFindNextVolume(core_.Services(), 1, &h), EFI_SUCCESS);
  EXPECT_EQ(h, b.data());
  EXPECT_EQ(FfsFindNextVolume(core_.Services(), 2, &h), EFI_NOT_FOUND);
  EXPECT_EQ(FfsFindNextVolume(core_.Services(), UINTN(-1), &h), EFI_NOT_FOUND);
  EXPECT_EQ(FfsFindNextVolume(core_.Services(), 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FvLists, FileInfoOfAFileInTheDispatchTable) {
  for (bool polarity : {false, true}) {
    peitest::PeiDouble fresh;
    fvb::VolumeOptions o;
    o.erasePolarity = polarity;
    Volume vol(o);
    vol.Add(Peim(1));
    Bytes v = vol.Build();
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI info{gEfiFirmwareFileSystem2Guid, v.data(), UINT32(v.size()), nullptr, nullptr};
    FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(fresh.Services()), nullptr, &info);
    UINT8* file = v.data() + vol.Offsets()[0];
    EFI_FV_FILE_INFO fi{};
    ASSERT_EQ(FfsGetFileInfo(file, &fi), EFI_SUCCESS) << polarity;
    EFI_GUID name = Guid(1);
    EXPECT_TRUE(CompareGuid(&fi.FileName, &name));
    EXPECT_EQ(fi.FileType, EFI_FV_FILETYPE_PEIM);
    EXPECT_EQ(fi.FileAttributes, 16u);  // data alignment 7 of the FFS field: 64 KiB
    EXPECT_EQ(fi.Buffer, file + 24);
    EXPECT_EQ(fi.BufferSize, 8u);
  }
}

TEST_F(FvLists, FileInfoRefusesFilesOutsideTheDispatchTableOrNotValid) {
  File deleted = Peim(2);
  deleted.state = 0x1F;
  Volume vol;
  vol.Add(Peim(1)).Add(deleted);
  Bytes dispatched = vol.Build(), listed = Volume().Add(Peim(1)).Build();
  Announce(dispatched, gEfiFirmwareFileSystem2Guid);
  Announce(listed, kOtherFormat);
  EFI_FV_FILE_INFO fi{};
  EXPECT_EQ(FfsGetFileInfo(listed.data() + Volume::kHeaderLength, &fi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FfsGetFileInfo(dispatched.data() + vol.Offsets()[1], &fi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FfsGetFileInfo(dispatched.data(), &fi), EFI_INVALID_PARAMETER);  // the header is not a file
  EXPECT_EQ(FfsGetFileInfo(dispatched.data() + dispatched.size(), &fi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FfsGetFileInfo(nullptr, &fi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FfsGetFileInfo(dispatched.data() + vol.Offsets()[0], nullptr), EFI_INVALID_PARAMETER);
  // A header that would end past the volume, or a size past it, is never read as a file.
  EXPECT_EQ(FfsGetFileInfo(dispatched.data() + dispatched.size() - 8, &fi), EFI_INVALID_PARAMETER);
  dispatched[vol.Offsets()[0] + 22] = 0x10;  // Size 1 MiB: far past the volume
  EXPECT_EQ(FfsGetFileInfo(dispatched.data() + vol.Offsets()[0], &fi), EFI_VOLUME_CORRUPTED);
}

TEST_F(FvLists, VolumeInfoReportsTheHeader) {
  fvb::VolumeOptions named;
  named.name = Guid(0xAB);
  named.erasePolarity = true;
  Bytes v = Volume(named).Build(), plain = Volume().Build();
  EFI_FV_INFO info;
  std::memset(&info, 0x5A, sizeof(info));
  ASSERT_EQ(FfsGetVolumeInfo(v.data(), &info), EFI_SUCCESS);
  EXPECT_EQ(info.FvAttributes, UINT64(EFI_FVB2_ERASE_POLARITY));
  EXPECT_TRUE(CompareGuid(&info.FvFormat, &gEfiFirmwareFileSystem2Guid));
  EXPECT_TRUE(CompareGuid(&info.FvName, &*named.name));
  EXPECT_EQ(info.FvStart, v.data());
  EXPECT_EQ(info.FvSize, v.size());
  // Without an extended header the name is left as it was.
  EFI_GUID before = info.FvName;
  ASSERT_EQ(FfsGetVolumeInfo(plain.data(), &info), EFI_SUCCESS);
  EXPECT_TRUE(CompareGuid(&info.FvName, &before));
  EXPECT_EQ(FfsGetVolumeInfo(v.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FfsGetVolumeInfo(nullptr, &info), EFI_INVALID_PARAMETER);
  // An extended header beyond FvLength is not read.
  UINT16 far = UINT16(v.size());
  std::memcpy(v.data() + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), &far, 2);
  EXPECT_EQ(FfsGetVolumeInfo(v.data(), &info), EFI_VOLUME_CORRUPTED);
}

TEST_F(FvLists, SectionDataStaysInsideItsFile) {
  // The file asked for has no PE32 section; the next file has one right after it.
  File a = Peim(1), b = Peim(2);
  b.data = fvb::Section(EFI_SECTION_PE32, {9, 9, 9, 9});
  Volume vol;
  vol.Add(a).Add(b);
  Bytes v = vol.Build();
  Announce(v, gEfiFirmwareFileSystem2Guid);
  VOID* data = nullptr;
  UINT8* file = v.data() + vol.Offsets()[0];
  EXPECT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_PE32, file, &data), EFI_NOT_FOUND);
  ASSERT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_RAW, file, &data), EFI_SUCCESS);
  EXPECT_EQ(data, file + 28);
  // A file whose size runs past its known volume, or is below its header, is not searched.
  UINT8 saved = file[22];
  file[22] = 0x01;  // Size grows by 64 KiB
  EXPECT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_RAW, file, &data), EFI_VOLUME_CORRUPTED);
  file[22] = saved;
  file[20] = 8;
  EXPECT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_RAW, file, &data), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_RAW, nullptr, &data), EFI_INVALID_PARAMETER);
  // A handle whose header would end past its volume: its Size field lies outside, so it is not read.
  // The volume's buffer is exactly its length, so the sanitizer sees such a read.
  Bytes tail = Volume().Add(Peim(3)).Build();
  Announce(tail, kOtherFormat);
  for (size_t back : {size_t(1), size_t(8), size_t(23)}) {
    data = nullptr;
    EXPECT_EQ(FfsFindSectionData(core_.Services(), EFI_SECTION_RAW, tail.data() + tail.size() - back, &data),
              EFI_VOLUME_CORRUPTED)
        << back;
  }
}

}  // namespace
