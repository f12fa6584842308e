// SPDX-License-Identifier: MIT
// The PEIM dispatcher over volumes built in memory: apriori order, dependency passes, volumes added
// during a pass, Security2, shadow requests before and after memory, load failures, and the per-volume
// apriori count.
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fv.h"
#include "core/hob.h"
#include "core/main.h"
#include "core/perf.h"
#include "core/ppi.h"
#include "keel/test_images.h"
#include "pi/fv_info.h"
#include "pi/guids.h"
#include "pi/load_file.h"
#include "pi/security2.h"
#include "pi/status_code.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"

namespace {

using fvb::Bytes;
using fvb::Concat;
using fvb::Guid;
using fvb::Op;
using fvb::Push;

// What a test PEIM does when it runs. Every PEIM is the same host function; its file name selects this.
struct Script {
  const EFI_GUID* installs = nullptr;       // a PPI with this GUID
  bool registerForShadow = false;           // calls RegisterForShadow with its own handle
  const EFI_GUID* registerOther = nullptr;  // calls RegisterForShadow with this file's handle instead
  Bytes* announces = nullptr;               // installs an FV-info PPI for this volume
  EFI_PEI_SECURITY2_PPI* security = nullptr;  // installs this Security2 PPI
  bool loadFails = false;                   // the test loader refuses the file
  bool zeroEntry = false;                   // the test loader reports entry point 0
  bool loaderRegisters = false;             // the test loader calls RegisterForShadow for the file
};

struct Ran {
  uint32_t name;
  EFI_STATUS shadowStatus;  // of RegisterForShadow, when it was called
};

class Dispatch;
Dispatch* g_dispatch;

uint32_t NameOf(const VOID* file) {
  EFI_GUID g;
  std::memcpy(&g, file, sizeof(g));
  return g.Data4[7] | (g.Data4[6] << 8);
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dispatch = this;
    sim::Reset();
    IA32_DESCRIPTOR idtr{};
    idtr.Limit = 255;
    idtr.Base = reinterpret_cast<UINTN>(idt_.data() + 4);
    sim::M().idtr = idtr;
  }
  void TearDown() override {
    sim::M().idtr = IA32_DESCRIPTOR{};
    g_dispatch = nullptr;
  }

  // Enters the boot volume as the first foundation entry does, then adds the test loader after the
  // foundation's own Load File PPI (which finds no image in these files and passes them on).
  void Start(Bytes& bfv) {
    sec_.DataSize = sizeof(sec_);
    sec_.BootFirmwareVolumeBase = bfv.data();
    sec_.BootFirmwareVolumeSize = bfv.size();
    sec_.PeiTemporaryRamBase = ram_.get();
    sec_.PeiTemporaryRamSize = kRamSize;
    ASSERT_EQ(StartFirstInstance(priv_.get(), &sec_, nullptr, 1), EFI_SUCCESS);
    ASSERT_EQ(P().ServiceTable.RegisterForShadow, RegisterForShadow);
    ASSERT_EQ(InstallPpi(Services(), &loaderDescriptor_), EFI_SUCCESS);
  }
  void Run() { DispatchPeims(&sec_, priv_.get()); }
  const EFI_PEI_SERVICES** Services() { return ServicesOf(priv_.get()); }
  CORE_PRIVATE_DATA& P() { return *priv_; }

  void Announce(Bytes& volume) {
    auto info = std::make_unique<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI{
        gEfiFirmwareFileSystem2Guid, volume.data(), UINT32(volume.size()), nullptr, nullptr});
    auto d = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(EFI_PEI_PPI_DESCRIPTOR{
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiFirmwareVolumeInfoPpiGuid),
        info.get()});
    InstallPpi(Services(), d.get());
    fvInfos_.push_back(std::move(info));
    descriptors_.push_back(std::move(d));
  }

  void Install(const EFI_GUID* guid, VOID* ppi = nullptr) {
    auto d = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(EFI_PEI_PPI_DESCRIPTOR{
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID*>(guid), ppi});
    InstallPpi(Services(), d.get());
    descriptors_.push_back(std::move(d));
  }

  std::vector<uint32_t> Order() const {
    std::vector<uint32_t> names;
    for (const Ran& r : ran_) names.push_back(r.name);
    return names;
  }

  // A PEIM file; its data holds the given sections.
  static fvb::File Peim(uint32_t n, Bytes sections = {}) {
    fvb::File f;
    f.name = Guid(n);
    f.type = EFI_FV_FILETYPE_PEIM;
    f.data = sections.empty() ? fvb::Section(EFI_SECTION_RAW, {0}) : sections;
    return f;
  }
  static Bytes Needs(const EFI_GUID& g) { return fvb::DepexSection(Concat({Push(g), Op(EFI_DEP_END)})); }
  static fvb::File Apriori(const std::vector<uint32_t>& names) {
    Bytes list;
    for (uint32_t n : names) {
      Bytes g = fvb::GuidBytes(Guid(n));
      list.insert(list.end(), g.begin(), g.end());
    }
    fvb::File f;
    f.name = gEfiPeiAprioriFileNameGuid;
    f.type = EFI_FV_FILETYPE_FREEFORM;
    f.data = fvb::Section(EFI_SECTION_RAW, list);
    return f;
  }

  static EFI_STATUS EFIAPI PeimEntry(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
    Dispatch* self = g_dispatch;
    Ran r{NameOf(file), 0};
    Script& s = self->scripts_[r.name];
    if (s.installs) self->Install(s.installs);
    if (s.announces) self->Announce(*s.announces);
    if (s.security) self->Install(&gEfiPeiSecurity2PpiGuid, s.security);
    if (s.registerForShadow) r.shadowStatus = (*services)->RegisterForShadow(file);
    if (s.registerOther) {
      EFI_PEI_FILE_HANDLE other = nullptr;
      FfsFindFileByName(s.registerOther, self->P().Fv[self->P().CurrentFv].FvHeader, &other);
      r.shadowStatus = (*services)->RegisterForShadow(other);
    }
    self->ran_.push_back(r);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI TestLoadFile(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE file, EFI_PHYSICAL_ADDRESS* address,
                                        UINT64* size, EFI_PHYSICAL_ADDRESS* entry, UINT32* authenticationState) {
    Dispatch* self = g_dispatch;
    self->loads_.push_back(NameOf(file));
    Script& s = self->scripts_[NameOf(file)];
    if (s.loaderRegisters) self->outOfTurn_.push_back(self->P().ServiceTable.RegisterForShadow(file));
    if (s.loadFails) return EFI_LOAD_ERROR;
    *entry = s.zeroEntry ? 0 : reinterpret_cast<UINTN>(&PeimEntry);
    if (address) *address = reinterpret_cast<UINTN>(file);
    if (size) *size = 24;
    *authenticationState = 0;
    return EFI_SUCCESS;
  }

  static constexpr UINTN kRamSize = 128 * 1024;
  std::unique_ptr<UINT8[]> ram_{new UINT8[kRamSize]};
  std::vector<UINT8> idt_ = std::vector<UINT8>(4 + 256);
  std::unique_ptr<CORE_PRIVATE_DATA> priv_{new CORE_PRIVATE_DATA};
  EFI_SEC_PEI_HAND_OFF sec_{};
  EFI_PEI_LOAD_FILE_PPI loader_{TestLoadFile};
  EFI_PEI_PPI_DESCRIPTOR loaderDescriptor_{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           GuidPtr(gEfiPeiLoadFilePpiGuid), &loader_};
  std::map<uint32_t, Script> scripts_;
  std::vector<Ran> ran_;
  std::vector<uint32_t> loads_;
  std::vector<EFI_STATUS> outOfTurn_;  // RegisterForShadow called for a PEIM by someone else than it
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> descriptors_;
  std::vector<std::unique_ptr<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>> fvInfos_;
};

const EFI_GUID X = Guid(0x100), Y = Guid(0x101);

TEST_F(Dispatch, AprioriPeimsRunFirstWithoutTheirDepex) {
  // 3 is named first by the apriori file and its depex can never be met; 1 is named next.
  Bytes bfv = fvb::Volume()
                  .Add(Peim(1))
                  .Add(Peim(2))
                  .Add(Apriori({3, 1}))
                  .Add(Peim(3, fvb::DepexSection(Concat({Op(EFI_DEP_FALSE), Op(EFI_DEP_END)}))))
                  .Build();
  Start(bfv);
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(P().Fv[0].AprioriCount, 2);
}

TEST_F(Dispatch, PeimNeedingALaterPeimsPpiRunsInTheSecondPass) {
  Bytes bfv = fvb::Volume().Add(Peim(1, Needs(X))).Add(Peim(2)).Add(Peim(3, Needs(Y))).Build();
  scripts_[2].installs = &X;
  Start(bfv);
  Run();
  // 3 waits for a PPI nobody installs: the third pass runs nothing and dispatch ends.
  EXPECT_EQ(Order(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(P().Fv[0].PeimState[0], PeimRan);
  EXPECT_EQ(P().Fv[0].PeimState[2], PeimIdle);
}

TEST_F(Dispatch, PeimsWaitingForEachOtherNeverRun) {
  Bytes bfv = fvb::Volume().Add(Peim(1, Needs(X))).Add(Peim(2, Needs(Y))).Build();
  scripts_[1].installs = &Y;
  scripts_[2].installs = &X;
  Start(bfv);
  Run();
  EXPECT_TRUE(Order().empty());
  EXPECT_TRUE(loads_.empty());
}

TEST_F(Dispatch, ForbiddenOrMalformedDependenciesNeverRun) {
  Bytes corrupt = Concat({fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4}), {0, 0, 0, EFI_SECTION_PEI_DEPEX}});
  Bytes bfv = fvb::Volume()
                  .Add(Peim(1, fvb::DepexSection(Concat({Op(EFI_DEP_SOR), Push(X), Op(EFI_DEP_END)}))))
                  .Add(Peim(2, fvb::DepexSection(Concat({Op(EFI_DEP_BEFORE), fvb::GuidBytes(X), Op(EFI_DEP_END)}))))
                  .Add(Peim(3, corrupt))
                  .Add(Peim(4))
                  .Build();
  Start(bfv);
  Install(&X);
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{4}));
}

TEST_F(Dispatch, VolumeAnnouncedDuringAPassIsDispatchedInIt) {
  Bytes second = fvb::Volume().Add(Peim(10)).Add(Peim(11, Needs(X))).Build();
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2, Needs(X))).Build();
  scripts_[1].announces = &second;
  scripts_[10].installs = &X;
  Start(bfv);
  Run();
  EXPECT_EQ(P().FvCount, 2u);
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 10, 11, 2}));
}

TEST_F(Dispatch, AprioriCountBelongsToItsOwnVolume) {
  // The second volume's apriori file covers two positions. When the first volume's cached list is
  // used again in the second pass, its own count (0) applies: its first PEIM's depex still decides.
  Bytes second = fvb::Volume().Add(Peim(10)).Add(Peim(11)).Add(Apriori({11, 10})).Build();
  Bytes bfv = fvb::Volume().Add(Peim(1, Needs(Y))).Add(Peim(2)).Build();
  Start(bfv);
  Announce(second);
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{2, 11, 10}));
  EXPECT_EQ(P().Fv[0].PeimState[0], PeimIdle);
}

TEST_F(Dispatch, RepeatedAndUnknownAprioriNamesAreSkipped) {
  Bytes bfv = fvb::Volume()
                  .Add(Peim(1))
                  .Add(Peim(2))
                  .Add(Peim(3))
                  .Add(Peim(4))
                  .Add(Apriori({3, 3, 99, 2}))
                  .Build();
  Start(bfv);
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{3, 2, 1, 4}));
  EXPECT_EQ(P().Fv[0].AprioriCount, 2);
}

TEST_F(Dispatch, AprioriNamesAreReadOnlyFromTheRawSection) {
  // The file's size counts a second name, but the raw section holds one; the 16 bytes after it spell a
  // PEIM's name and must not be taken for an apriori entry.
  fvb::File a = Apriori({2});
  a.data = Concat({a.data, fvb::GuidBytes(Guid(3))});
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(3)).Add(Peim(2)).Add(a).Build();
  Start(bfv);
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_EQ(P().Fv[0].AprioriCount, 1);
}

TEST_F(Dispatch, LoadFailuresAreNotRunAndDoNotKeepPassesGoing) {
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2)).Add(Peim(3)).Build();
  scripts_[1].loadFails = true;
  scripts_[2].zeroEntry = true;
  Start(bfv);
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(P().Fv[0].PeimState[0], PeimIdle);
  EXPECT_EQ(P().Fv[0].PeimState[1], PeimIdle);
  EXPECT_EQ(loads_, (std::vector<uint32_t>{1, 2, 3}));  // one pass only
}

// Reports that name a file, copied while they are made (the data lives on the reporter's stack).
struct FileReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  STATUS_CODE_FILE_DATA data;
};

class DispatchReports : public Dispatch {
 protected:
  void Watch() {
    ASSERT_EQ(InstallPpi(Services(), probe_.Descriptor()), EFI_SUCCESS);
    probe_.onCode = [this](const EFI_PEI_SERVICES**, const coretest::StatusCode& c) {
      if (c.data == nullptr || std::memcmp(&c.data->Type, &gStatusCodeFileDataGuid, sizeof(EFI_GUID)) != 0) return;
      FileReport r{c.type, c.value, {}};
      std::memcpy(&r.data, c.data, sizeof(r.data));
      reports_.push_back(r);
    };
  }
  // Checks one report against the file at offset `at` of volume v.
  static void Expect(const FileReport& r, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const Bytes& v,
                     size_t at, uint32_t name, UINT32 reason, EFI_STATUS status) {
    EXPECT_EQ(r.type, type);
    EXPECT_EQ(r.value, value);
    EXPECT_EQ(r.data.Header.Size, sizeof(STATUS_CODE_FILE_DATA) - 20);
    EXPECT_EQ(r.data.Volume, uintptr_t(v.data()));
    EXPECT_EQ(r.data.FileOffset, at);
    EXPECT_EQ(NameOf(&r.data.FileName), name);
    EXPECT_EQ(r.data.Reason, reason);
    EXPECT_EQ(r.data.Status, status);
  }
  coretest::StatusCodeProbe probe_;
  std::vector<FileReport> reports_;
};

TEST_F(DispatchReports, PeimsThatCannotBeLoadedAreReportedByName) {
  fvb::Volume vol;
  vol.Add(Peim(1)).Add(Peim(2)).Add(Peim(3));
  Bytes bfv = vol.Build();
  scripts_[1].loadFails = true;
  scripts_[2].zeroEntry = true;
  Start(bfv);
  Watch();
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{3}));
  ASSERT_EQ(reports_.size(), 2u);
  // The foundation's loader finds no image in these files; the test loader's refusal says more.
  Expect(reports_[0], 0x80000002, 0x03020001, bfv, vol.Offsets()[0], 1, FileReportNotLoaded, EFI_LOAD_ERROR);
  Expect(reports_[1], 0x80000002, 0x03020001, bfv, vol.Offsets()[1], 2, FileReportNotLoaded, EFI_LOAD_ERROR);
}

Bytes ImageFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Before memory a PEIM whose image cannot run where it lies waits: it is reported, left pending (so
// the pass that follows the move into memory tries it again), and runs once it can be loaded.
struct WaitCase {
  const char* name;
  uint8_t sectionType;
  const char* image;
  UINT32 reason;
};

class DispatchWaits : public DispatchReports, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(DispatchWaits, ForMemoryWithAReport) {
  const WaitCase& c = GetParam();
  fvb::Volume vol;
  vol.Add(Peim(1, fvb::Section(c.sectionType, ImageFile(c.image)))).Add(Peim(2));
  Bytes bfv = vol.Build();
  scripts_[1].loadFails = true;  // only the foundation's loader could load it
  Start(bfv);
  Watch();
  Run();
  // Pass 1 runs PEIM 2 and leaves PEIM 1 waiting, so pass 2 tries it once more (a PEIM that merely
  // failed to load would not keep the passes going) and runs nothing.
  EXPECT_EQ(Order(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(loads_, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(P().Fv[0].PeimState[0], PeimIdle);
  ASSERT_EQ(reports_.size(), 2u);  // one per attempt
  for (const FileReport& r : reports_)
    Expect(r, 0x40000002, 0x03028001, bfv, vol.Offsets()[0], 1, c.reason, EFI_NOT_READY);
}

INSTANTIATE_TEST_SUITE_P(Images, DispatchWaits,
                         ::testing::Values(WaitCase{"LldFileAlign0x200", EFI_SECTION_PE32, KEEL_LLD_PEIM_0X200,
                                                    FileReportLayoutNotInPlace},
                                           WaitCase{"TeLinkedElsewhere", EFI_SECTION_TE, KEEL_TEST_PEIM_TE,
                                                    FileReportBaseNotInPlace}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchReports, PeimWithItsTeHeaderZeroedIsALoadError) {
  fvb::Volume vol;
  vol.Add(Peim(1, fvb::Section(EFI_SECTION_TE, Bytes(64, 0))));  // a TE section whose header is zeroed
  Bytes bfv = vol.Build();
  scripts_[1].loadFails = true;
  Start(bfv);
  Watch();
  Run();
  ASSERT_EQ(reports_.size(), 1u);
  Expect(reports_[0], 0x80000002, 0x03020001, bfv, vol.Offsets()[0], 1, FileReportNotLoaded, EFI_LOAD_ERROR);
}

TEST_F(DispatchReports, DamagedHeaderEndsTheFileListAndIsReportedOnce) {
  fvb::File broken = Peim(3);
  broken.badChecksum = true;
  fvb::Volume vol;
  vol.Add(Peim(1, Needs(X))).Add(Peim(2)).Add(broken).Add(Peim(4));
  Bytes bfv = vol.Build();
  scripts_[2].installs = &X;
  Start(bfv);
  Watch();
  Run();
  // Two passes over the list built once: PEIM 4 behind the damaged header is never seen.
  EXPECT_EQ(Order(), (std::vector<uint32_t>{2, 1}));
  ASSERT_EQ(reports_.size(), 1u);
  Expect(reports_[0], 0x80000002, 0x03020013, bfv, vol.Offsets()[2], 3, FileReportHeaderChecksum, EFI_SUCCESS);
}

TEST_F(DispatchReports, UnreadableDependencyExpressionIsReported) {
  // A section whose size is 0 follows the raw section: the depex search cannot go on.
  Bytes corrupt = Concat({fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4}), {0, 0, 0, EFI_SECTION_PEI_DEPEX}});
  fvb::Volume vol;
  vol.Add(Peim(1, corrupt)).Add(Peim(2));
  Bytes bfv = vol.Build();
  Start(bfv);
  Watch();
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{2}));
  ASSERT_GE(reports_.size(), 1u);
  Expect(reports_[0], 0x80000002, 0x03020013, bfv, vol.Offsets()[0], 1, FileReportSections, EFI_VOLUME_CORRUPTED);
}

TEST_F(Dispatch, OnlyTheFirst64PeimsOfAVolumeAreDispatched) {
  fvb::Volume v;
  for (uint32_t n = 1; n <= 65; ++n) v.Add(Peim(n));
  Bytes bfv = v.Build();
  Start(bfv);
  Run();
  ASSERT_EQ(Order().size(), 64u);
  EXPECT_EQ(Order().back(), 64u);
}

// A Security2 PPI that defers one file, refuses another and answers a status for the rest.
struct Security {
  EFI_PEI_SECURITY2_PPI ppi;
  uint32_t defers;
  uint32_t refuses;  // answered with EFI_SECURITY_VIOLATION, no deferral
  EFI_STATUS status;
  int calls;
  bool registersDeferred = false;  // calls RegisterForShadow for the file it defers
  std::vector<EFI_STATUS>* registerStatus = nullptr;
};

EFI_STATUS EFIAPI Authenticate(CONST EFI_PEI_SERVICES** services, CONST EFI_PEI_SECURITY2_PPI* This,
                               UINT32 authenticationStatus, EFI_PEI_FV_HANDLE fv, EFI_PEI_FILE_HANDLE file,
                               BOOLEAN* defer) {
  auto* s = reinterpret_cast<Security*>(const_cast<EFI_PEI_SECURITY2_PPI*>(This));
  ++s->calls;
  EXPECT_EQ(authenticationStatus, 0u);
  EXPECT_NE(fv, nullptr);
  *defer = NameOf(file) == s->defers;
  if (*defer && s->registersDeferred) s->registerStatus->push_back((*services)->RegisterForShadow(file));
  return NameOf(file) == s->refuses ? EFI_SECURITY_VIOLATION : s->status;
}

TEST_F(Dispatch, FirstSecurity2PpiDecidesAndRefusedPeimsStayIdle) {
  Security first{{Authenticate}, 3, 4, EFI_UNSUPPORTED, 0}, second{{Authenticate}, 5, 0, EFI_SUCCESS, 0};
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2)).Add(Peim(3)).Add(Peim(4)).Add(Peim(5)).Build();
  scripts_[1].security = &first.ppi;   // seen through the dispatch notification after 1 returns
  scripts_[2].security = &second.ppi;  // never used
  Start(bfv);
  Run();
  // 2 and 5 run (an error status that is not a violation does not block); 3 is deferred, 4 refused.
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ(P().Security2Ppi, &first.ppi);
  EXPECT_EQ(first.calls, 4);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(P().Fv[0].PeimState[2], PeimIdle);
  EXPECT_EQ(P().Fv[0].PeimState[3], PeimIdle);
  // The deferred PEIM's performance record was still opened and closed.
  EFI_PEI_PPI_DESCRIPTOR* perf = nullptr;
  ASSERT_EQ(LocatePpi(Services(), &gPerformanceHobGuid, 0, &perf, nullptr), EFI_SUCCESS);
  auto* data = reinterpret_cast<PERF_HOB_DATA*>(reinterpret_cast<UINT8*>(perf) - KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor));
  int deferredRecords = 0;
  EFI_GUID three = Guid(3);
  for (UINT32 i = 0; i < data->NumberOfEntries; ++i)
    if (std::memcmp(&data->Records[i].Handle, &three, sizeof(three)) == 0) {
      ++deferredRecords;
      EXPECT_NE(data->Records[i].EndTimestamp, 0u);
    }
  EXPECT_EQ(deferredRecords, 1);
}

TEST_F(Dispatch, ShadowRequestBeforeMemoryRunsAgainFirstAfterMemory) {
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2)).Add(Peim(3, Needs(X))).Build();
  scripts_[2].registerForShadow = true;
  Start(bfv);
  Run();
  ASSERT_EQ(Order(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ran_[1].shadowStatus, EFI_SUCCESS);
  EXPECT_EQ(P().Fv[0].PeimState[1], PeimShadowRequested);
  // The second instance: memory exists; a newly installed PPI makes 3 ready too.
  P().MemoryInstalled = 1;
  Install(&X);
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 2, 2, 3}));
  EXPECT_EQ(ran_[2].shadowStatus, EFI_ALREADY_STARTED);
  EXPECT_EQ(P().Fv[0].PeimState[1], PeimShadowRan);
  // Nothing runs a third time.
  Run();
  EXPECT_EQ(Order().size(), 4u);
}

TEST_F(Dispatch, ShadowRequestInALaterVolumeRunsAgainAfterMemory) {
  // Pass 1: 1 announces the second volume, whose PEIM 10 asks to be shadowed and installs X. Pass 2: 2,
  // in the boot volume, becomes ready and stands for the PEIM that installs memory there. The second
  // instance resumes in the boot volume, but the request made in the later volume is still honoured.
  Bytes second = fvb::Volume().Add(Peim(10)).Build();
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2, Needs(X))).Build();
  scripts_[1].announces = &second;
  scripts_[10].registerForShadow = true;
  scripts_[10].installs = &X;
  Start(bfv);
  Run();
  ASSERT_EQ(Order(), (std::vector<uint32_t>{1, 10, 2}));
  EXPECT_EQ(P().Fv[1].PeimState[0], PeimShadowRequested);
  P().MemoryInstalled = 1;
  P().CurrentFv = 0;
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 10, 2, 10}));
  EXPECT_EQ(P().Fv[1].PeimState[0], PeimShadowRan);
}

// RegisterForShadow called for the PEIM being dispatched before it runs, by its loader or by the
// Security2 PPI that defers it: the PEIM is not running, so the request is refused and never makes
// the PEIM run (unauthenticated, or through an entry point that was never loaded).
struct OutOfTurnCase {
  const char* name;
  bool memory;          // permanent memory is already installed
  bool loaderRegisters; // the loader asks, then fails
  bool securityRegisters;  // the Security2 PPI asks, then defers
};

void PrintTo(const OutOfTurnCase& c, std::ostream* os) { *os << c.name; }

class DispatchOutOfTurnShadow : public Dispatch, public ::testing::WithParamInterface<OutOfTurnCase> {};

TEST_P(DispatchOutOfTurnShadow, IsRefusedAndThePeimDoesNotRun) {
  const OutOfTurnCase& c = GetParam();
  Security security{{Authenticate}, 2, 0, EFI_SUCCESS, 0, c.securityRegisters, &outOfTurn_};
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2)).Add(Peim(3)).Build();
  scripts_[1].security = &security.ppi;
  scripts_[2].loaderRegisters = c.loaderRegisters;
  scripts_[2].loadFails = c.loaderRegisters;
  Start(bfv);
  P().MemoryInstalled = c.memory;
  Run();
  P().MemoryInstalled = 1;  // the second instance, when the first ran before memory
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(P().Fv[0].PeimState[1], PeimIdle);
  ASSERT_FALSE(outOfTurn_.empty());
  for (EFI_STATUS s : outOfTurn_) EXPECT_EQ(s, EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Callers, DispatchOutOfTurnShadow,
                         ::testing::Values(OutOfTurnCase{"LoaderBeforeMemory", false, true, false},
                                           OutOfTurnCase{"LoaderAfterMemory", true, true, false},
                                           OutOfTurnCase{"Security2BeforeMemory", false, false, true},
                                           OutOfTurnCase{"Security2AfterMemory", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, ShadowRequestAfterMemoryRunsAgainAtOnce) {
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2)).Build();
  scripts_[1].registerForShadow = true;
  Start(bfv);
  P().MemoryInstalled = 1;
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 1, 2}));
  EXPECT_EQ(ran_[0].shadowStatus, EFI_SUCCESS);
  EXPECT_EQ(ran_[1].shadowStatus, EFI_ALREADY_STARTED);
}

// Asked before memory (the second instance would run it again) or after (it would run again at once).
class DispatchS3 : public Dispatch, public ::testing::WithParamInterface<bool> {};

TEST_P(DispatchS3, ShadowRequestsAreNeverHonoured) {
  Bytes bfv = fvb::Volume().Add(Peim(1)).Build();
  scripts_[1].registerForShadow = true;
  Start(bfv);
  SetBootMode(Services(), BOOT_ON_S3_RESUME);
  P().MemoryInstalled = GetParam();
  Run();
  P().MemoryInstalled = 1;
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(P().Fv[0].PeimState[0], PeimShadowRequested);
}

INSTANTIATE_TEST_SUITE_P(Requests, DispatchS3, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "AfterMemory" : "BeforeMemory"); });

TEST_F(Dispatch, RegisterForShadowOnlyForTheRunningPeim) {
  Bytes bfv = fvb::Volume().Add(Peim(1)).Add(Peim(2)).Build();
  EFI_GUID one = Guid(1);
  scripts_[2].registerOther = &one;
  Start(bfv);
  Run();
  EXPECT_EQ(ran_[1].shadowStatus, EFI_NOT_FOUND);
  EXPECT_EQ(P().Fv[0].PeimState[0], PeimRan);
  // Outside dispatch no PEIM is current, not even for a NULL handle.
  EXPECT_EQ(RegisterForShadow(nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(P().Fv[0].PeimState[0], PeimRan);
  // As the second instance finds the record when 1 installed memory: the position already past it,
  // its handle still current. A request for 1 then (from a notification of its own) leaves 2 alone.
  P().CurrentFv = 0;
  P().CurrentPeim = 1;
  P().CurrentFileHandle = P().Fv[0].PeimHandle[0];
  P().ResumingAfterSwitch = 1;
  EXPECT_EQ(RegisterForShadow(P().Fv[0].PeimHandle[0]), EFI_NOT_FOUND);
  EXPECT_EQ(P().Fv[0].PeimState[1], PeimRan);
  P().MemoryInstalled = 1;
  Run();
  EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(Dispatch, Security2NotificationIsADispatchNotification) {
  Bytes bfv = fvb::Volume().Build();
  Start(bfv);
  Security s{{Authenticate}, 0, 0, EFI_SUCCESS, 0};
  Install(&gEfiPeiSecurity2PpiGuid, &s.ppi);
  EXPECT_EQ(P().Security2Ppi, nullptr);  // not at installation
  RunDispatchNotifications(Services());
  EXPECT_EQ(P().Security2Ppi, &s.ppi);
}

}  // namespace
