// SPDX-License-Identifier: MIT
// The test DXE core's HOB list check, compiled 32-bit here, on the list the foundation's own code
// leaves at the hand-off (memory services, flash layout publication, performance records, DXE IPL):
// that list is valid, and each kind of damage to it is found with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/dxecore/dxe_core.h"
#include "core/fv.h"
#include "core/hob.h"
#include "core/perf.h"
#include "flash/flash_layout.h"
#include "image/dxe_ipl/dxe_ipl.h"
#include "pi/guids.h"
#include "pi/load_file.h"
#include "pi/error_log.h"
#include "platform/cmos/cmos_manager.h"
#include "statuscode/error_log.h"
#include "variable/guid_hob.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"

// The checker is the DXE core's own source.
#include "board/dxecore/hob_check.cpp"

namespace {

using fvb::Bytes;

// A Load File PPI that takes pages for the image, as a real loader does, and enters 0x40 into them.
struct PageLoader {
  // The PPI holds a plain function pointer, so Load has to be static, and what it needs and leaves
  // behind lives in the two static fields below.
  EFI_PEI_LOAD_FILE_PPI ppi{Load};
  // Load receives no services table, so SetUp stores it here before the DXE IPL runs.
  static const EFI_PEI_SERVICES** services;
  // Written by each successful Load, and later both the expected long-mode entry and the entry
  // point given to the check. It outlives a test, but every SetUp runs the loader again and
  // overwrites it.
  static EFI_PHYSICAL_ADDRESS entry;
  static EFI_STATUS EFIAPI Load(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE, EFI_PHYSICAL_ADDRESS* address,
                                UINT64* size, EFI_PHYSICAL_ADDRESS* entryPoint, UINT32* auth) {
    // Two pages match the 0x2000 bytes reported as the size. No image is copied into them: the
    // tests need only the allocation, its address and an entry point inside it.
    EFI_STATUS s = (*services)->AllocatePages(services, EfiBootServicesCode, 2, address);
    // On failure the size, entry point and authentication outputs stay unwritten.
    if (EfiError(s)) return s;
    *size = 0x2000;
    *entryPoint = entry = *address + 0x40;
    *auth = 0;
    return EFI_SUCCESS;
  }
};
const EFI_PEI_SERVICES** PageLoader::services = nullptr;
EFI_PHYSICAL_ADDRESS PageLoader::entry = 0;

// Runs the hand-off for each test and keeps the HOB list it leaves. The members are public because
// the damage functions further down are free lambdas that reach into the list and the flash buffer
// through a fixture pointer.
class DxeCoreHobCheck : public ::testing::Test {
 public:
  void SetUp() override {
    sim::Reset();
    core_ = std::make_unique<coretest::CoreRecord>(0x10000);
    PageLoader::services = S();
    // 4 MiB plus one spare page, so that rounding the start up to a page boundary still leaves the
    // full 0x400000 bytes. A buffer starting at offset 0x010 of a page loses 0xFF0 bytes, and
    // 0x401000 - 0xFF0 = 0x400010 remain.
    memory_.assign(0x401000, 0);
    UINTN base = (reinterpret_cast<UINTN>(memory_.data()) + 0xFFF) & ~UINTN(0xFFF);
    // The first performance mark, as CoreMain makes it before anything else.
    PerfMark(S(), u"PreMem", nullptr, FALSE, 0);
    ASSERT_EQ((*S())->InstallPeiMemory(S(), base, 0x400000), EFI_SUCCESS);

    // "Flash": a DXE volume with the DXE core file and a PEI-only volume, then the boot volume with
    // the layout table, all in one buffer the check is told about.
    fvb::File coreFile;
    // The same name goes into Input(), so the check can match this file with the module HOB.
    coreFile.name = dxecore::kDxeCoreFileName;
    coreFile.type = EFI_FV_FILETYPE_DXE_CORE;
    // The content is arbitrary, since PageLoader ignores the file handle it is given.
    coreFile.data = fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4});
    Bytes dxe = fvb::Volume().Add(coreFile).Build();
    fvb::File raw;
    raw.name = fvb::Guid(5);
    raw.type = EFI_FV_FILETYPE_RAW;
    raw.data = Bytes(16, 5);
    Bytes pei = fvb::Volume().Add(raw).Build();
    // The three volumes go to offsets 0, 0x4000 and 0x8000 of this buffer, and the gaps between
    // them keep the 0xFF fill.
    flash_.assign(0x10000, 0xFF);
    std::memcpy(flash_.data(), dxe.data(), dxe.size());
    std::memcpy(flash_.data() + 0x4000, pei.data(), pei.size());
    // Only two entries are filled in. The third stays zero and ends the table, because an entry
    // with Size 0 is the terminator.
    FLASH_AREA_ENTRY entries[3] = {};
    // The publish flags decide what DXE sees: this volume gets a firmware volume HOB that stays
    // visible, while the pre-memory one in the next entry must not be counted by the check.
    entries[0] = {reinterpret_cast<UINTN>(flash_.data()), 0, UINT32(dxe.size()), 0, AREA_PUBLISH_DXE};
    entries[1] = {reinterpret_cast<UINTN>(flash_.data() + 0x4000), 0x4000, UINT32(pei.size()), 0, AREA_PUBLISH_PRE_MEMORY};
    // A freeform section with a subtype GUID starts with that GUID, so it goes in front of the
    // entries.
    Bytes table = fvb::GuidBytes(gFlashLayoutFileGuid);
    table.insert(table.end(), reinterpret_cast<UINT8*>(entries), reinterpret_cast<UINT8*>(entries) + sizeof(entries));
    fvb::File layoutFile;
    layoutFile.name = gFlashLayoutFileGuid;
    layoutFile.type = EFI_FV_FILETYPE_FREEFORM;
    layoutFile.data = fvb::Section(EFI_SECTION_FREEFORM_SUBTYPE_GUID, table);
    Bytes boot = fvb::Volume().Add(layoutFile).Build();
    std::memcpy(flash_.data() + 0x8000, boot.data(), boot.size());

    // The boot volume is the third one, at 0x8000, because it holds the layout file. The other two
    // are reached through the addresses in the layout table.
    EFI_SEC_PEI_HAND_OFF sec{};
    sec.BootFirmwareVolumeBase = flash_.data() + 0x8000;
    sec.BootFirmwareVolumeSize = boot.size();
    // Must come before the layout entry point, which needs the boot volume to be known in order to
    // find the layout file in it.
    InitializeFvLists(&core_->Priv(), &sec);
    FlashLayoutPreMemEntry(nullptr, S());
    (*S())->InstallPpi(S(), bench_.Ppi(gEfiPeiLoadFilePpiGuid, &loader_.ppi));
    VOID* list = core_->Priv().HobList;
    // The hand-off does not return to its caller. The simulator stops there, and Run gives back
    // the name of the stop, so any other text means the IPL ended in another way.
    ASSERT_EQ(sim::Run([&] { DxeIplEntry(nullptr, const_cast<EFI_PEI_SERVICES**>(S()), list); }),
              "long-mode hand-off");
    ASSERT_EQ(sim::M().longModeEntry, PageLoader::entry);
    // Read only now, so that the tests look at the list as the hand-off left it. HOBs that a test
    // adds later are still reached from this start.
    list_ = core_->Priv().HobList;
  }

  const EFI_PEI_SERVICES** S() { return core_->Services(); }

  // Describes the undamaged state. HobList is a pointer and not a copy, so a change made to the
  // list after this call is still seen by the check.
  dxecore::HOB_CHECK_INPUT Input() {
    dxecore::HOB_CHECK_INPUT in{};
    in.HobList = list_;
    in.EntryPoint = PageLoader::entry;
    in.CoreFileName = dxecore::kDxeCoreFileName;
    in.FlashBase = reinterpret_cast<UINTN>(flash_.data());
    in.FlashSize = flash_.size();
    return in;
  }

  // Returns the first HOB of the type that match accepts, or the first of the type without a
  // match, and nullptr if there is none. Asking for EFI_HOB_TYPE_UNUSED finds retired HOBs, whose
  // contents are still in place.
  template <typename T>
  T* First(UINT16 type, const std::function<bool(T*)>& match = nullptr) {
    // h is both the place to search from and the result, so each round goes on from the HOB found
    // last.
    VOID* h = list_;
    while (!EfiError(NextHobOfType(type, &h)))
      if (!match || match(static_cast<T*>(h))) return static_cast<T*>(h);
    return nullptr;
  }
  // Returns the HOB's header and not its data. Callers add 1 to the pointer to step over the
  // 24-byte header and name to the data.
  EFI_HOB_GUID_TYPE* Guid(const EFI_GUID& g) {
    VOID* h = list_;
    return EfiError(NextGuidHob(&g, &h)) ? nullptr : static_cast<EFI_HOB_GUID_TYPE*>(h);
  }

  std::unique_ptr<coretest::CoreRecord> core_;
  coretest::PpiBench bench_;
  PageLoader loader_;
  // HOBs and layout entries hold raw addresses into these buffers, so neither may be resized once
  // SetUp has filled it.
  std::vector<uint8_t> memory_, flash_;
  EFI_HOB_HANDOFF_INFO_TABLE* list_ = nullptr;
};

TEST_F(DxeCoreHobCheck, ListLeftByTheFoundationIsValid) {
  dxecore::HOB_CHECK_INPUT in = Input();
  dxecore::HOB_CHECK_REPORT r;
  EXPECT_TRUE(dxecore::CheckHobList(&in, &r)) << r.Reason;
  EXPECT_EQ(r.Reason, nullptr);
  ASSERT_NE(r.Module, nullptr);
  EXPECT_EQ(r.Module->EntryPoint, PageLoader::entry);
  ASSERT_NE(r.CoreVolume, nullptr);
  // The DXE core's file is in the volume at offset 0, so its volume HOB must start where the
  // buffer does.
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(r.CoreVolume)->BaseAddress,
            reinterpret_cast<UINTN>(flash_.data()));
  EXPECT_EQ(r.VolumeCount, 1u) << "the PEI-only volume is hidden from DXE";
  EXPECT_EQ(r.MemoryTypeEntries, 7u);
  // The zero terminator of the three-entry table is not counted.
  EXPECT_EQ(r.LayoutEntries, 2u);
  // Only a lower bound, so further performance marks on the way to the hand-off do not break the
  // test.
  EXPECT_GE(r.PerfRecords, 2u);
  // No CPU HOB and the simulator's processor has 1-GiB pages: PML4, PDPT, 4 directories, 1 table.
  EXPECT_EQ(r.AcpiNvsBytes, 7u * 4096);
}

// One way to spoil a valid hand-off. The damage function changes the list or flash through the
// fixture, or the input itself, and reason is the exact text the check must report.
struct DamageCase {
  const char* name;
  std::function<void(DxeCoreHobCheck*, dxecore::HOB_CHECK_INPUT*)> damage;
  const char* reason;
};

// Each case runs SetUp again, so damage done by one never reaches the next.
class DxeCoreHobDamage : public DxeCoreHobCheck, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DxeCoreHobDamage, IsFoundWithItsReason) {
  dxecore::HOB_CHECK_INPUT in = Input();
  GetParam().damage(this, &in);
  dxecore::HOB_CHECK_REPORT r;
  EXPECT_FALSE(dxecore::CheckHobList(&in, &r));
  ASSERT_NE(r.Reason, nullptr);
  // Comparing the text proves that the check stopped at the intended rule. A damage that trips an
  // earlier rule as well fails here, so each case must leave everything checked before it intact.
  EXPECT_STREQ(r.Reason, GetParam().reason);
}

using T = DxeCoreHobCheck;
using In = dxecore::HOB_CHECK_INPUT;

// The HOB right after the PHIT, whatever it is.
EFI_HOB_GENERIC_HEADER* Second(T* t) {
  // The PHIT takes 56 bytes: an 8-byte header, 4 bytes of version, 4 of boot mode and five 8-byte
  // addresses.
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(t->list_) + 56);
}

// The values are picked to break one rule each. Length 20 is above 8 but leaves 4 when divided by
// 8; 0xFFF8 is a multiple of 8, so only the list's end can rule it out. For CoreFileGone, flash
// byte 72 + 18 is the type of the first file: 72 bytes of volume header, then a 16-byte name and a
// 2-byte integrity check.
INSTANTIATE_TEST_SUITE_P(
    Cases, DxeCoreHobDamage,
    ::testing::Values(
        DamageCase{"Misaligned", [](T*, In* in) { in->HobList = static_cast<const UINT8*>(in->HobList) + 4; },
                   "HOB list pointer is NULL or not 8-byte aligned"},
        DamageCase{"NotPhit",
                   [](T*, In* in) { const_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<const EFI_HOB_GENERIC_HEADER*>(in->HobList))->HobType = 4; },
                   "first HOB is not the hand-off information table"},
        DamageCase{"EndOutsideMemory", [](T* t, In*) { t->list_->EfiEndOfHobList = t->list_->EfiMemoryTop + 8; },
                   "hand-off information table bounds are inconsistent"},
        DamageCase{"ZeroLength", [](T* t, In*) { Second(t)->HobLength = 0; }, "HOB length below 8 or not a multiple of 8"},
        DamageCase{"OddLength", [](T* t, In*) { Second(t)->HobLength = 20; }, "HOB length below 8 or not a multiple of 8"},
        DamageCase{"PastTheEnd", [](T* t, In*) { Second(t)->HobLength = 0xFFF8; }, "HOB runs past the end of the list"},
        DamageCase{"EarlyEnd", [](T* t, In*) { Second(t)->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST; },
                   "end HOB before the end the table names"},
        DamageCase{"EndMoved",
                   [](T* t, In*) {
                     // Both fields move by the same 8 bytes, which keeps their distance, so the
                     // table's own bounds still agree and only the walk over the HOBs can notice.
                     t->list_->EfiEndOfHobList -= 8;
                     t->list_->EfiFreeMemoryBottom -= 8;
                   },
                   "HOB runs past the end of the list"},
        DamageCase{"SecondPhit", [](T* t, In*) { Second(t)->HobType = EFI_HOB_TYPE_HANDOFF; }, "second hand-off information table"},
        DamageCase{"AllocationOutside",
                   [](T* t, In*) {
                     // Still page-aligned, so it is only the place of the allocation that is
                     // wrong.
                     t->First<EFI_HOB_MEMORY_ALLOCATION>(EFI_HOB_TYPE_MEMORY_ALLOCATION)->AllocDescriptor.MemoryBaseAddress = 0x1000;
                   },
                   "memory allocation outside described memory"},
        DamageCase{"WrongEntry", [](T*, In* in) { in->EntryPoint += 4; }, "no module HOB with this DXE core's entry point"},
        // The loader's allocation of the core's pages, which the IPL retired, back in the list.
        DamageCase{"ModulePagesAlsoAnAllocation",
                   [](T* t, In*) {
                     // A module HOB has the same HOB type as an ordinary allocation and differs by
                     // its name GUID, so the search has to look at the name.
                     auto* m = t->First<EFI_HOB_MEMORY_ALLOCATION_MODULE>(
                         EFI_HOB_TYPE_MEMORY_ALLOCATION, [](EFI_HOB_MEMORY_ALLOCATION_MODULE* h) {
                           return h->MemoryAllocationHeader.Name.Data1 == gEfiHobMemoryAllocModuleGuid.Data1;
                         });
                     // Retiring a HOB only changed its type, so the old allocation is still
                     // recognised by its base address, the same as the module's. Setting the type
                     // back makes two HOBs claim the same pages.
                     t->First<EFI_HOB_MEMORY_ALLOCATION>(EFI_HOB_TYPE_UNUSED, [m](EFI_HOB_MEMORY_ALLOCATION* h) {
                        return h->AllocDescriptor.MemoryBaseAddress == m->MemoryAllocationHeader.MemoryBaseAddress;
                      })->Header.HobType = EFI_HOB_TYPE_MEMORY_ALLOCATION;
                   },
                   "another allocation covers the module's pages"},
        DamageCase{"OtherFile", [](T*, In* in) { in->CoreFileName.Data1 ^= 1; }, "module HOB names another file"},
        DamageCase{"NoVolume",
                   [](T* t, In*) { t->First<EFI_HOB_GENERIC_HEADER>(EFI_HOB_TYPE_FV)->HobType = EFI_HOB_TYPE_UNUSED; },
                   "no firmware volume HOB"},
        DamageCase{"VolumeLength", [](T* t, In*) { t->First<EFI_HOB_FIRMWARE_VOLUME>(EFI_HOB_TYPE_FV)->Length -= 8; },
                   "firmware volume HOB does not describe a volume of its length"},
        DamageCase{"VolumeOutside",
                   [](T* t, In*) { t->First<EFI_HOB_FIRMWARE_VOLUME>(EFI_HOB_TYPE_FV)->BaseAddress = 0x1000; },
                   "firmware volume HOB outside memory and flash"},
        DamageCase{"CoreFileGone", [](T* t, In*) { t->flash_[72 + 18] = EFI_FV_FILETYPE_DRIVER; },
                   "no firmware volume HOB holds the DXE core's file"},
        DamageCase{"NoMemoryTypes",
                   [](T* t, In*) { t->Guid(gEfiMemoryTypeInformationGuid)->Header.HobType = EFI_HOB_TYPE_UNUSED; },
                   "no memory type information HOB"},
        // The list: seven entries, then types 14, 15 and 16 at bytes 56, 64 and 72.
        DamageCase{"MemoryTypesWithoutTheOldEnd",
                   [](T* t, In*) {
                     // Each entry is 8 bytes, a 32-bit type and a 32-bit page count, so the eighth
                     // one starts at byte 7 * 8 = 56. The types are small and little-endian, so
                     // writing the lowest byte replaces the whole type.
                     UINT8* d = reinterpret_cast<UINT8*>(t->Guid(gEfiMemoryTypeInformationGuid) + 1);
                     d[56] = 3;  // a reader ending at 14 would run on into 15 and 16
                   },
                   "memory type information does not end at type 14, 15 and 16 alike"},
        DamageCase{"MemoryTypesInTheOldFormOnly",
                   [](T* t, In*) {
                     // The entry at byte 56 keeps type 14 here, so a check that looked only for
                     // that end would accept the list.
                     UINT8* d = reinterpret_cast<UINT8*>(t->Guid(gEfiMemoryTypeInformationGuid) + 1);
                     d[64] = 3;  // readers ending at 15 or 16 run past the list
                     d[72] = 3;
                   },
                   "memory type information does not end at type 14, 15 and 16 alike"},
        DamageCase{"MemoryTypeAboveAReadersEnd",
                   [](T* t, In*) {
                     // Types 14 and 16 stay at bytes 56 and 72, so the list still ends for those
                     // two readers and only the middle one is hit.
                     UINT8* d = reinterpret_cast<UINT8*>(t->Guid(gEfiMemoryTypeInformationGuid) + 1);
                     d[64] = 20;  // a reader ending at 15 meets a type past its table first
                   },
                   "memory type information does not end at type 14, 15 and 16 alike"},
        DamageCase{"NoPerformance", [](T* t, In*) { t->Guid(gPerformanceHobGuid)->Name.Data1 ^= 1; }, "no performance HOB"},
        DamageCase{"TooManyRecords",
                   [](T* t, In*) { *reinterpret_cast<UINT32*>(t->Guid(gPerformanceHobGuid) + 1) = 61; },
                   "performance HOB counts more than 60 records"},
        DamageCase{"NoLayout", [](T* t, In*) { t->Guid(gFlashLayoutHobGuid)->Header.HobType = EFI_HOB_TYPE_UNUSED; },
                   "no flash layout HOB"},
        DamageCase{"LayoutUnterminated",
                   [](T* t, In*) {
                     // Entries are 24 bytes with Size behind an 8-byte base and a 4-byte offset,
                     // so byte 2 * 24 + 12 = 60 is the Size of the third entry. Once it is 1, no
                     // entry ends the table.
                     UINT8* d = reinterpret_cast<UINT8*>(t->Guid(gFlashLayoutHobGuid) + 1);
                     d[2 * 24 + 12] = 1;  // the terminator's Size
                   },
                   "flash layout HOB is not a table ended by its only zero-size entry"}),
    [](const auto& info) { return std::string(info.param.name); });

// The CMOS manager's HOB: optional, but when there it is one HOB of 720 bytes whose counts fit, and
// the record that names it is found among the pool blocks.
TEST_F(DxeCoreHobCheck, CmosManagerHobAndItsRecord) {
  ASSERT_EQ(CmosManagerPreMemEntry(nullptr, S()), EFI_SUCCESS);
  ASSERT_EQ(CmosManagerPostMemEntry(nullptr, S()), EFI_SUCCESS);
  VOID* record = nullptr;
  // The PPI's interface is the record itself, which gives its address without a search and so a
  // value to hold the check's own find against.
  ASSERT_EQ((*S())->LocatePpi(S(), &gCmosManagerPpiGuid, 0, nullptr, &record), EFI_SUCCESS);
  dxecore::HOB_CHECK_INPUT in = Input();
  dxecore::HOB_CHECK_REPORT r;
  ASSERT_TRUE(dxecore::CheckHobList(&in, &r)) << r.Reason;
  ASSERT_NE(r.CmosHob, nullptr);
  // Guid() returns the header, so this also pins down that the report points at the whole HOB and
  // not at its data.
  EXPECT_EQ(reinterpret_cast<const VOID*>(r.CmosHob), Guid(gCmosManagerHobGuid));
  EXPECT_EQ(r.CmosHob->TokenCount, 50);
  EXPECT_EQ(r.CmosRecord, reinterpret_cast<UINTN>(record));
}

// A missing CMOS manager HOB must not make the list invalid. It only leaves the two report fields
// empty.
TEST_F(DxeCoreHobCheck, ListWithoutCmosManagerHasNoCmosReport) {
  dxecore::HOB_CHECK_INPUT in = Input();
  dxecore::HOB_CHECK_REPORT r;
  ASSERT_TRUE(dxecore::CheckHobList(&in, &r)) << r.Reason;
  EXPECT_EQ(r.CmosHob, nullptr);
  EXPECT_EQ(r.CmosRecord, 0u);
}

TEST_F(DxeCoreHobCheck, PendingErrorCodesAreCounted) {
  ASSERT_EQ(RecordErrorCode(S(), 0x03808192, 0), EFI_SUCCESS);
  ASSERT_EQ(RecordErrorCode(S(), 0x03808111, 0), EFI_SUCCESS);
  // LocateGuidHob returns the data behind the header, unlike Guid(). One of the two errors is
  // marked as flushed, so it counts as stored but stays in the total: 2 pending, 1 stored.
  static_cast<PENDING_ERROR*>(LocateGuidHob(S(), &gPendingErrorHobGuid, nullptr))->Flushed = kPendingErrorFlushed;
  dxecore::HOB_CHECK_INPUT in = Input();
  dxecore::HOB_CHECK_REPORT r;
  ASSERT_TRUE(dxecore::CheckHobList(&in, &r)) << r.Reason;
  EXPECT_EQ(r.PendingErrors, 2u);
  EXPECT_EQ(r.PendingErrorsStored, 1u);

  // Eight bytes of data are fewer than a PENDING_ERROR needs. The two good HOBs stay in the list,
  // so one short HOB is enough to reject it.
  AddGuidHob(S(), &gPendingErrorHobGuid, 8);
  in = Input();
  EXPECT_FALSE(dxecore::CheckHobList(&in, &r));
  EXPECT_STREQ(r.Reason, "pending error HOB too short");
}

// Takes no check input, unlike DamageCase, because these cases change only the list.
struct CmosDamageCase {
  const char* name;
  std::function<void(DxeCoreHobCheck*)> damage;
  const char* reason;
};

class CmosHobDamage : public DxeCoreHobCheck, public ::testing::WithParamInterface<CmosDamageCase> {};

TEST_P(CmosHobDamage, IsFoundWithItsReason) {
  // The post-memory entry point is left to the cases: Short goes without it, and the others call
  // it first to get a proper HOB to add to or to change.
  ASSERT_EQ(CmosManagerPreMemEntry(nullptr, S()), EFI_SUCCESS);
  GetParam().damage(this);
  dxecore::HOB_CHECK_INPUT in = Input();
  dxecore::HOB_CHECK_REPORT r;
  EXPECT_FALSE(dxecore::CheckHobList(&in, &r));
  ASSERT_NE(r.Reason, nullptr);
  EXPECT_STREQ(r.Reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cmos, CmosHobDamage,
    ::testing::Values(
        CmosDamageCase{"Short", [](T* t) { AddGuidHob(t->S(), &gCmosManagerHobGuid, 100); },
                       "CMOS manager HOB is not 720 bytes"},
        CmosDamageCase{"Twice",
                       [](T* t) {
                         CmosManagerPostMemEntry(nullptr, t->S());
                         // 696 bytes of data and the 24-byte header and name make 720, so the
                         // second HOB has the right size and can only be rejected for being one
                         // too many.
                         AddGuidHob(t->S(), &gCmosManagerHobGuid, 696);
                       },
                       "more than one CMOS manager HOB"},
        CmosDamageCase{"CountsPastTheTables",
                       [](T* t) {
                         CmosManagerPostMemEntry(nullptr, t->S());
                         // The HOB keeps its length of 720 bytes, so the size rule still holds and
                         // only the count is out of range. The structure includes the HOB header,
                         // so the pointer from Guid() is used without stepping over it.
                         reinterpret_cast<CMOS_MANAGER_HOB*>(t->Guid(gCmosManagerHobGuid))->DefaultsCount = 130;
                       },
                       "CMOS manager HOB counts more entries than it holds"}),
    [](const ::testing::TestParamInfo<CmosDamageCase>& i) { return std::string(i.param.name); });

}  // namespace
