// SPDX-License-Identifier: MIT
// The DXE IPL in the simulator: normal, recovery and S3 paths, the DXE core search, the HOBs and PPIs
// it leaves, and the hand-off that halts the run with "long-mode hand-off".
#include "image/dxe_ipl/dxe_ipl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fv.h"
#include "core/hob.h"
#include "core/perf.h"
#include "core/primitives.h"
#include "flash/flash_layout.h"
#include "pi/guids.h"
#include "pi/load_file.h"
#include "pi/read_only_variable.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"

namespace {

using fvb::Bytes;

// FakeLoader reports its image one page below this, 0x00455000 to 0x0045D000. It lies below 4 GiB,
// so it survives the hand-off's 32-bit jump unchanged.
constexpr EFI_PHYSICAL_ADDRESS kCoreEntry = 0x00456000;

// A Load File PPI that "loads" a DXE core by reporting a made-up image for it; files whose names are
// in `fail` are refused, and those in `entries` "load" with that entry point instead.
struct FakeLoader {
  // The interface is a bare function pointer whose target ignores its This argument, so Load finds
  // its object through `current`.
  EFI_PEI_LOAD_FILE_PPI ppi{Load};
  // File handles in the order they were offered, refused ones included. Tests use the count to see
  // how far the core search went.
  std::vector<EFI_PEI_FILE_HANDLE> calls;
  std::vector<EFI_GUID> fail;
  std::vector<std::pair<EFI_GUID, uint64_t>> entries;  // (file, where it was loaded)
  // With services set, the image goes to 8 fresh pages of boot-services data, as the foundation's
  // loader puts it.
  const EFI_PEI_SERVICES** services = nullptr;
  // Must point at a live object before the IPL can call Load, which uses it unchecked.
  // DxeIpl::SetUp sets it anew for each test, because the fixture's loader_ is a new object each
  // time.
  static FakeLoader* current;
  // Works in a fixed order: record the call, refuse if listed in `fail`, fill in the made-up
  // image, replace it with allocated pages if services are set, then apply the override from
  // `entries`. A refused file leaves the output parameters untouched.
  static EFI_STATUS EFIAPI Load(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE file, EFI_PHYSICAL_ADDRESS* address,
                                UINT64* size, EFI_PHYSICAL_ADDRESS* entry, UINT32* auth) {
    // Recorded ahead of the refusal check, so a file that fails to load still counts as a call.
    current->calls.push_back(file);
    for (const auto& g : current->fail)
      if (CompareGuid(static_cast<EFI_GUID*>(file), &g)) return EFI_LOAD_ERROR;
    *address = kCoreEntry - 0x1000;
    *size = 0x8000;
    *entry = kCoreEntry;
    // The 8 pages are 0x8000 bytes, matching the size reported above. The allocation overwrites
    // the made-up base, so the entry point has to be worked out again from the new one.
    if (current->services != nullptr) {
      const EFI_PEI_SERVICES** s = current->services;
      EFI_STATUS status = (*s)->AllocatePages(s, EfiBootServicesData, 8, address);
      if (EfiError(status)) return status;
      *entry = *address + 0x1000;
    }
    // Applied last so it wins over both the made-up and the allocated entry point. The image range
    // stays as it was, so an entry from here may lie outside it.
    for (const auto& [g, e] : current->entries)
      if (CompareGuid(static_cast<EFI_GUID*>(file), &g)) *entry = e;
    *auth = 0;
    return EFI_SUCCESS;
  }
};
FakeLoader* FakeLoader::current = nullptr;

// A read-only variable PPI holding named variables of the memory type information GUID.
struct FakeVariables {
  // The second interface member is null, so the code under test may read variables by name but
  // must not call through that member.
  EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi{Get, nullptr};
  std::map<std::u16string, Bytes> vars;
  // Names in the order they were read, noted before any check, so failed lookups appear as well.
  std::vector<std::u16string> asked;
  static FakeVariables* current;
  // Follows the usual two-step size protocol: a buffer that is too small gets the needed size and
  // no data, otherwise the data is copied and the size set to its exact length. The attributes
  // argument is ignored and never written.
  static EFI_STATUS EFIAPI Get(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI*, CONST CHAR16* name, CONST EFI_GUID* guid,
                               UINT32*, UINTN* size, VOID* data) {
    current->asked.emplace_back(name);
    // Variables are keyed by name alone, so this check is what keeps a read under another GUID
    // from matching.
    if (!CompareGuid(guid, &gEfiMemoryTypeInformationGuid)) return EFI_NOT_FOUND;
    auto it = current->vars.find(name);
    if (it == current->vars.end()) return EFI_NOT_FOUND;
    // The lists of 121 and 128 bytes depend on this answer: the reader is told the real size and
    // gets none of the contents.
    if (*size < it->second.size()) {
      *size = it->second.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = it->second.size();
    std::memcpy(data, it->second.data(), it->second.size());
    return EFI_SUCCESS;
  }
};
FakeVariables* FakeVariables::current = nullptr;

// Builds the byte image of a memory type list, 8 bytes an entry: the type, then its page count.
// {{3, 0x100}, {14, 0}} gives 16 bytes. No end entry is added, so callers can build lists that
// lack one.
Bytes MemoryTypes(std::initializer_list<std::pair<UINT32, UINT32>> entries) {
  Bytes b;
  for (auto [type, pages] : entries) {
    EFI_MEMORY_TYPE_INFORMATION e{type, pages};
    const UINT8* p = reinterpret_cast<const UINT8*>(&e);
    b.insert(b.end(), p, p + sizeof(e));
  }
  return b;
}

// The number becomes the file's name, which is how tests tell which core was chosen. The section's
// contents do not matter, because FakeLoader never reads the file.
fvb::File CoreFile(uint32_t n) {
  fvb::File f;
  f.name = fvb::Guid(n);
  f.type = EFI_FV_FILETYPE_DXE_CORE;
  f.data = fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4});
  return f;
}

class DxeIpl : public ::testing::Test {
 protected:
  // Prepares the simulated machine and the PEI core but installs neither the loader nor any
  // volume, since some tests need them absent. The probe goes in before the IPL runs, so that it
  // sees the first status code.
  void SetUp() override {
    sim::Reset();
    core_ = std::make_unique<coretest::CoreRecord>(0x10000);
    FakeLoader::current = &loader_;
    FakeVariables::current = &vars_;
    (*S())->InstallPpi(S(), probe_.Descriptor());
    // One page more than the 4 MiB handed over, so the base can be rounded up to a page boundary
    // and the range still fits. Data at offset 0x10 in a page moves up by 0xFF0, and the range
    // ends at 0x400FF0, inside the 0x401000 bytes.
    memory_.assign(0x401000, 0);
    UINTN base = (reinterpret_cast<UINTN>(memory_.data()) + 0xFFF) & ~UINTN(0xFFF);
    ASSERT_EQ((*S())->InstallPeiMemory(S(), base, 0x400000), EFI_SUCCESS);
  }
  const EFI_PEI_SERVICES** S() { return core_->Services(); }
  CORE_PRIVATE_DATA& P() { return core_->Priv(); }

  // Takes ownership of a volume's bytes for the rest of the test. The core refers to volumes by
  // address, so the returned pointer has to stay good while more volumes are added.
  Bytes* Keep(Bytes b) {
    volumes_.push_back(std::move(b));
    return &volumes_.back();
  }
  // The boot volume (instance 0), then further volumes announced in order.
  void Volumes(std::vector<Bytes> vs) {
    // A fatal assertion leaves only this helper, not the calling test.
    ASSERT_FALSE(vs.empty());
    Bytes* boot = Keep(std::move(vs[0]));
    // Just the boot volume fields are filled in and the rest stay zero. InitializeFvLists must run
    // before the other volumes are announced, as it sets up the lists they join.
    EFI_SEC_PEI_HAND_OFF sec{};
    sec.BootFirmwareVolumeBase = boot->data();
    sec.BootFirmwareVolumeSize = boot->size();
    InitializeFvLists(&P(), &sec);
    for (size_t i = 1; i < vs.size(); ++i) Announce(Keep(std::move(vs[i])));
  }
  // The volume must come from Keep, because its address is what gets registered. The recovery
  // tests also call this from inside the recovery module, to add a volume while the IPL is
  // running.
  void Announce(Bytes* v) {
    ASSERT_EQ(InstallFvInfoPpi(S(), reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v->data()), UINT32(v->size()),
                               nullptr, nullptr),
              EFI_SUCCESS);
  }
  // Kept out of SetUp so that DxeIplMissing can run with no loader present.
  void InstallLoader() { (*S())->InstallPpi(S(), bench_.Ppi(gEfiPeiLoadFilePpiGuid, &loader_.ppi)); }
  void InstallVariables() { (*S())->InstallPpi(S(), bench_.Ppi(gEfiPeiReadOnlyVariable2PpiGuid, &vars_.ppi)); }

  // Runs Entry; "" when it returned (its status in *status), the halt reason otherwise.
  std::string Enter(EFI_STATUS* status = nullptr) {
    // Read at the time of the call, so a second Enter in one test starts from the list the first
    // one left behind.
    VOID* list = P().HobList;
    // On a halt the assignment in the lambda never completes and this initial value is what the
    // caller gets. The status therefore means something only when the returned string is empty.
    EFI_STATUS st = EFI_SUCCESS;
    std::string r = sim::Run([&] { st = DxeIplEntry(nullptr, const_cast<EFI_PEI_SERVICES**>(S()), list); });
    if (status) *status = st;
    return r;
  }

  std::vector<EFI_STATUS_CODE_VALUE> Codes() {
    std::vector<EFI_STATUS_CODE_VALUE> v;
    for (const auto& c : probe_.codes) v.push_back(c.value);
    return v;
  }
  std::vector<EFI_HOB_GUID_TYPE*> GuidHobs(const EFI_GUID& g) {
    std::vector<EFI_HOB_GUID_TYPE*> out;
    // Each call moves h to the next match, so the result is in list order. A HOB retired to the
    // unused type no longer matches, which lets tests count live ones by the size of the result.
    VOID* h = P().HobList;
    while (!EfiError(NextGuidHob(&g, &h))) out.push_back(static_cast<EFI_HOB_GUID_TYPE*>(h));
    return out;
  }
  // A module HOB has the same HOB type as a plain memory allocation and differs by the GUID in its
  // allocation header. Ordinary page allocations are dropped by that comparison.
  std::vector<EFI_HOB_MEMORY_ALLOCATION_MODULE*> ModuleHobs() {
    std::vector<EFI_HOB_MEMORY_ALLOCATION_MODULE*> out;
    VOID* h = P().HobList;
    while (!EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &h))) {
      auto* m = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(h);
      if (CompareGuid(&m->MemoryAllocationHeader.Name, &gEfiHobMemoryAllocModuleGuid)) out.push_back(m);
    }
    return out;
  }
  // Counts by asking for instance 0, 1, 2 and so on until a lookup fails, so the failing index is
  // the count.
  int Instances(const EFI_GUID& g) {
    int n = 0;
    VOID* ppi = nullptr;
    while (!EfiError((*S())->LocatePpi(S(), &g, UINTN(n), nullptr, &ppi))) ++n;
    return n;
  }
  // The memory type information the last HOB carries.
  Bytes MemoryTypeHobData() {
    auto hobs = GuidHobs(gEfiMemoryTypeInformationGuid);
    if (hobs.empty()) return {};
    auto* h = hobs.back();
    const UINT8* d = reinterpret_cast<const UINT8*>(h + 1);
    // The length covers the 24-byte GUID header as well, so that is taken off. The ten entries of
    // the built-in table make a HOB of 104 bytes, which gives 80 here. Entries are 8 bytes, so
    // rounding the HOB to 8 adds no tail that would upset the comparison.
    return Bytes(d, d + h->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
  }
  // Looks in the first performance HOB only and returns the first record with the IPL's token, or
  // null if the HOB or the record is absent. The pointer leads into the HOB itself, not to a copy.
  const PERF_RECORD* IplRecord() {
    VOID* h = P().HobList;
    if (EfiError(NextGuidHob(&gPerformanceHobGuid, &h))) return nullptr;
    auto* data = reinterpret_cast<const PERF_HOB_DATA*>(static_cast<UINT8*>(h) + sizeof(EFI_HOB_GUID_TYPE));
    for (UINT32 i = 0; i < data->NumberOfEntries; ++i)
      if (std::u16string(data->Records[i].Token) == u"DXEIPL") return &data->Records[i];
    return nullptr;
  }

  std::unique_ptr<coretest::CoreRecord> core_;
  coretest::StatusCodeProbe probe_;
  coretest::PpiBench bench_;
  FakeLoader loader_;
  FakeVariables vars_;
  // A deque, because push_back on one leaves existing elements where they are. A vector could move
  // its elements on growth, and the pointers Keep has returned would dangle.
  std::deque<Bytes> volumes_;
  // Backs the simulated PEI memory, where the HOB list and page allocations live. It must not be
  // resized after SetUp.
  std::vector<uint8_t> memory_;
};

// The built-in table as the HOB carries it: its seven types, then 14 and 15 with no pages and the end
// entry 16, so that DXE cores ending at 14, 15 or 16 each read it whole.
Bytes DefaultTable() {
  return MemoryTypes({{5, 0x30}, {6, 0x20}, {10, 0x60}, {9, 0x10}, {0, 0x30}, {3, 0x600}, {4, 0x1500}, {14, 0},
                      {15, 0}, {16, 0}});
}

// The core's pages are described once, as code: the loader's data allocation gives way to the module
// HOB, which takes over its range.
TEST_F(DxeIpl, CorePagesAreDescribedOnceAsCode) {
  Volumes({fvb::Volume().Add(CoreFile(1)).Build()});
  // Makes the loader take real pages, so a genuine allocation HOB exists for the IPL to retire.
  // With the made-up address there would be none.
  loader_.services = S();
  InstallLoader();
  ASSERT_EQ(Enter(), "long-mode hand-off");
  auto modules = ModuleHobs();
  ASSERT_EQ(modules.size(), 1u);
  const EFI_HOB_MEMORY_ALLOCATION_HEADER& m = modules[0]->MemoryAllocationHeader;
  EXPECT_EQ(m.MemoryBaseAddress, modules[0]->EntryPoint - 0x1000);
  EXPECT_EQ(m.MemoryLength, 0x8000u);
  EXPECT_EQ(m.MemoryType, EfiBootServicesCode);
  // The list is walked by hand because the helpers skip unused HOBs, and the retired one has to be
  // counted too.
  int live = 0, retired = 0;
  for (VOID* h = P().HobList; h != nullptr;) {
    auto* a = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(h);
    if (a->Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // The length is tested first because shorter HOBs have no allocation descriptor to read. A
    // module HOB begins with the same descriptor, so it passes and is the one expected under
    // `live`.
    const bool over = a->Header.HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION) &&
                      a->AllocDescriptor.MemoryBaseAddress == m.MemoryBaseAddress;
    if (over && a->Header.HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) ++live;
    if (over && a->Header.HobType == EFI_HOB_TYPE_UNUSED) ++retired;
    // Moves on by the HOB's own length, which works for unused HOBs as well since retiring changes
    // the type and leaves the length valid.
    h = static_cast<UINT8*>(h) + a->Header.HobLength;
  }
  EXPECT_EQ(live, 1) << "the module HOB only";
  EXPECT_EQ(retired, 1) << "the loader's allocation";
}

TEST_F(DxeIpl, NormalBootLoadsCoreLeavesHobsAndHandsOff) {
  Volumes({fvb::Volume().Add(CoreFile(1)).Build()});
  InstallLoader();
  EXPECT_EQ(Enter(), "long-mode hand-off");
  EXPECT_EQ(sim::M().longModeEntry, kCoreEntry);

  auto modules = ModuleHobs();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0]->MemoryAllocationHeader.MemoryBaseAddress, kCoreEntry - 0x1000);
  EXPECT_EQ(modules[0]->MemoryAllocationHeader.MemoryLength, 0x8000u);
  EXPECT_EQ(modules[0]->MemoryAllocationHeader.MemoryType, EfiBootServicesCode);
  EXPECT_EQ(modules[0]->EntryPoint, kCoreEntry);
  const EFI_GUID name = fvb::Guid(1);
  EXPECT_TRUE(CompareGuid(&modules[0]->ModuleName, &name));

  EXPECT_EQ(MemoryTypeHobData(), DefaultTable()) << "no variable service: the built-in table";
  EXPECT_EQ(Instances(gEfiEndOfPeiSignalPpiGuid), 1);
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ((*S())->LocatePpi(S(), &gEfiPeiLastLoadedImagePpiGuid, 0, &d, &ppi), EFI_SUCCESS);
  auto* image = static_cast<LAST_LOADED_IMAGE*>(ppi);
  EXPECT_EQ(image->ImageAddress, kCoreEntry - 0x1000);
  EXPECT_EQ(image->ImageSize, 0x8000u);
  ASSERT_EQ(loader_.calls.size(), 1u);
  EXPECT_EQ(image->FileHandle, loader_.calls[0]);

  // Only the first and last codes are pinned, so other progress codes may come between them.
  const std::vector<EFI_STATUS_CODE_VALUE> codes = Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.front(), 0x03021001u);
  EXPECT_EQ(codes.back(), 0x03041000u);
  const PERF_RECORD* r = IplRecord();
  ASSERT_NE(r, nullptr);
  // The measurement has to be closed before the hand-off, since control does not come back
  // afterwards to do it.
  EXPECT_NE(r->EndTimestamp, 0u);
  // The DXE volumes were published: the flash layout step ran (no table here, so nothing to show but
  // the absence of a layout HOB is expected as well).
  EXPECT_TRUE(GuidHobs(gFlashLayoutHobGuid).empty());
}

TEST_F(DxeIpl, SecondEntryAfterFailedHandOffReinstallsLastImage) {
  // With all CPUID leaves reading zero the hand-off gives up and returns, which is what makes a
  // second entry in the same run possible.
  sim::M().cpuid = [](uint32_t, uint32_t) { return hw::CpuidResult{0, 0, 0, 0}; };  // no long mode
  Volumes({fvb::Volume().Add(CoreFile(1)).Build()});
  InstallLoader();
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(Enter(&status), "");
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(Enter(&status), "");
  EXPECT_EQ(status, EFI_NOT_FOUND);
  // The second call loads the core again, and its image record must take the place of the first.
  // Two instances would mean it had been added beside the old one.
  EXPECT_EQ(Instances(gEfiPeiLastLoadedImagePpiGuid), 1);
  EXPECT_EQ(GuidHobs(gEfiMemoryTypeInformationGuid).size(), 1u) << "the first call's HOB was retired";
}

TEST_F(DxeIpl, StaleMemoryTypeHobsBecomeUnusedBeforeTheNewOne) {
  Volumes({fvb::Volume().Add(CoreFile(1)).Build()});
  InstallLoader();
  std::vector<EFI_HOB_GUID_TYPE*> stale;
  for (int i = 0; i < 2; ++i) {
    EFI_HOB_GUID_TYPE* h = nullptr;
    // 32 bytes is the 24-byte GUID header plus room for one 8-byte entry. The entry is left unset,
    // because the name alone makes the HOB stale memory type information.
    ASSERT_EQ((*S())->CreateHob(S(), EFI_HOB_TYPE_GUID_EXTENSION, 32, reinterpret_cast<VOID**>(&h)), EFI_SUCCESS);
    h->Name = gEfiMemoryTypeInformationGuid;
    stale.push_back(h);
  }
  EXPECT_EQ(Enter(), "long-mode hand-off");
  EXPECT_EQ(stale[0]->Header.HobType, EFI_HOB_TYPE_UNUSED);
  EXPECT_EQ(stale[1]->Header.HobType, EFI_HOB_TYPE_UNUSED);
  auto live = GuidHobs(gEfiMemoryTypeInformationGuid);
  ASSERT_EQ(live.size(), 1u);
  // HOBs are appended at growing addresses, so a higher address shows that the new one was created
  // after both stale ones.
  EXPECT_GT(reinterpret_cast<UINTN>(live[0]), reinterpret_cast<UINTN>(stale[1]));
}

// How the first of two DXE core files fails to give something the hand-off can enter.
struct FirstCoreCase {
  const char* name;
  bool refused;                 // LoadFile fails
  // Ignored when `refused` is set, as Load then returns before it looks at overrides.
  EFI_PHYSICAL_ADDRESS entry;   // otherwise: the entry point it reports
  bool nextVolume = false;      // the second file lies in the next volume rather than the same one
};

class DxeIplFirstCoreFails : public DxeIpl, public ::testing::WithParamInterface<FirstCoreCase> {};

// A core that cannot be loaded or entered must not end the search. The next file is tried, in the
// same volume or the following one, and the rejected core leaves no module HOB behind.
TEST_P(DxeIplFirstCoreFails, SecondCoreFileBoots) {
  const FirstCoreCase& c = GetParam();
  if (c.nextVolume)
    Volumes({fvb::Volume().Add(CoreFile(1)).Build(), fvb::Volume().Add(CoreFile(2)).Build()});
  else
    Volumes({fvb::Volume().Add(CoreFile(1)).Add(CoreFile(2)).Build()});
  if (c.refused)
    loader_.fail = {fvb::Guid(1)};
  else
    loader_.entries = {{fvb::Guid(1), c.entry}};
  InstallLoader();
  EXPECT_EQ(Enter(), "long-mode hand-off");
  EXPECT_EQ(sim::M().longModeEntry, kCoreEntry);
  // The entry point alone cannot tell the two cores apart: 0x100456000 cut to 32 bits is
  // 0x00456000, the same as the second core's. The call count and the module name settle which one
  // was booted.
  ASSERT_EQ(loader_.calls.size(), 2u);
  const EFI_GUID second = fvb::Guid(2);
  ASSERT_EQ(ModuleHobs().size(), 1u);
  EXPECT_TRUE(CompareGuid(&ModuleHobs()[0]->ModuleName, &second));
}

INSTANTIATE_TEST_SUITE_P(Cases, DxeIplFirstCoreFails,
                         ::testing::Values(FirstCoreCase{"LoadFails", true, 0},
                                           FirstCoreCase{"LoadFailsNextVolume", true, 0, true},
                                           // The hand-off jumps through a 32-bit address: these would
                                           // enter address 0 or one 4 GiB below the entry point.
                                           FirstCoreCase{"EntryPointZero", false, 0},
                                           FirstCoreCase{"EntryPointAbove4GiB", false, 0x100000000ull + kCoreEntry}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MissingCase {
  const char* name;
  // When false, the volume holds a raw file instead, so the search meets a file of the wrong type
  // rather than an empty volume.
  bool coreFile;
  bool loader;
};

class DxeIplMissing : public DxeIpl, public ::testing::WithParamInterface<MissingCase> {};

// Whichever part is missing, the IPL must return to its caller with the error code as its last
// report. It must also leave nothing that suggests a core was loaded.
TEST_P(DxeIplMissing, ReportsAndReturnsNotFound) {
  const MissingCase& c = GetParam();
  fvb::File other;
  other.name = fvb::Guid(9);
  other.type = EFI_FV_FILETYPE_RAW;
  other.data = Bytes(8, 1);
  Volumes({c.coreFile ? fvb::Volume().Add(CoreFile(1)).Build() : fvb::Volume().Add(other).Build()});
  if (c.loader) InstallLoader();
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(Enter(&status), "");
  EXPECT_EQ(status, EFI_NOT_FOUND);
  const std::vector<EFI_STATUS_CODE_VALUE> codes = Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 0x03021000u);
  EXPECT_EQ(probe_.codes.back().type, 0x80000002u);
  // The end-of-PEI signal tells listeners that PEI is over, so it must not appear on a path that
  // returns to PEI.
  EXPECT_EQ(Instances(gEfiEndOfPeiSignalPpiGuid), 0);
  EXPECT_TRUE(ModuleHobs().empty());
  const PERF_RECORD* r = IplRecord();
  ASSERT_NE(r, nullptr);
  // The failure path has to close the measurement too, just as the successful one does.
  EXPECT_NE(r->EndTimestamp, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DxeIplMissing,
                         ::testing::Values(MissingCase{"NoCoreFile", false, true},
                                           MissingCase{"NoLoadFilePpi", true, false},
                                           MissingCase{"Neither", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- recovery --------------------------------------------------------------------------------------

struct FakeRecovery {
  EFI_PEI_RECOVERY_MODULE_PPI ppi{Load};
  EFI_STATUS result = EFI_SUCCESS;
  // Runs inside the module's Load call, so a test can announce volumes at the moment a real
  // capsule would add them. Left empty, the module adds nothing.
  std::function<void()> onLoad;
  int calls = 0;
  static FakeRecovery* current;
  // Checks that the IPL passes back the same interface it located, then runs the hook before
  // returning `result`.
  static EFI_STATUS EFIAPI Load(EFI_PEI_SERVICES**, EFI_PEI_RECOVERY_MODULE_PPI* This) {
    EXPECT_EQ(This, &current->ppi);
    ++current->calls;
    if (current->onLoad) current->onLoad();
    return current->result;
  }
};
FakeRecovery* FakeRecovery::current = nullptr;

class DxeIplRecovery : public DxeIpl {
 protected:
  void SetUp() override {
    DxeIpl::SetUp();
    FakeRecovery::current = &recovery_;
    // Three volumes known before the capsule, each with a DXE core (1, 2, 3); the boot volume carries an
    // empty flash layout table, so a DXE publication shows as a flash layout HOB.
    fvb::File layout;
    layout.name = gFlashLayoutFileGuid;
    layout.type = EFI_FV_FILETYPE_FREEFORM;
    // A section of this type starts with its subtype GUID, so the table follows that GUID. Its one
    // zeroed entry holds no area, yet the table is enough to produce a layout HOB.
    Bytes table = fvb::GuidBytes(gFlashLayoutFileGuid);
    table.resize(table.size() + sizeof(FLASH_AREA_ENTRY), 0);
    layout.data = fvb::Section(EFI_SECTION_FREEFORM_SUBTYPE_GUID, table);
    Volumes({fvb::Volume().Add(layout).Add(CoreFile(1)).Build(), fvb::Volume().Add(CoreFile(2)).Build(),
             fvb::Volume().Add(CoreFile(3)).Build()});
    // The recovery tests rest on this count: a capsule's first volume gets index 3, and that is
    // where the search must begin.
    ASSERT_EQ(P().VolumeCount, 3u);
    InstallLoader();
    (*S())->SetBootMode(S(), BOOT_IN_RECOVERY_MODE);
  }
  void InstallRecovery() { (*S())->InstallPpi(S(), bench_.Ppi(gEfiPeiRecoveryModulePpiGuid, &recovery_.ppi)); }
  // Returns by value and gives a zeroed GUID when no core was loaded, so a failed boot shows as a
  // mismatch instead of an index into an empty vector.
  const EFI_GUID LoadedName() { return ModuleHobs().empty() ? EFI_GUID{} : ModuleHobs()[0]->ModuleName; }
  FakeRecovery recovery_;
};

TEST_F(DxeIplRecovery, CapsuleVolumesAreSearchedFromTheFourthOn) {
  // Announced while the module runs, after the IPL was entered, so this becomes the fourth volume
  // and its core the first candidate.
  recovery_.onLoad = [this] { Announce(Keep(fvb::Volume().Add(CoreFile(4)).Build())); };
  InstallRecovery();
  EXPECT_EQ(Enter(), "long-mode hand-off");
  EXPECT_EQ(recovery_.calls, 1);
  const EFI_GUID want = fvb::Guid(4), got = LoadedName();
  EXPECT_TRUE(CompareGuid(&got, &want)) << "the flash volumes' DXE cores are ignored";
  ASSERT_EQ(loader_.calls.size(), 1u);
  EXPECT_TRUE(GuidHobs(gFlashLayoutHobGuid).empty()) << "the flash volumes are not published for DXE";
}

// Once the module reports success, the flash cores are out of bounds. With three volumes known and
// none added, a search from index 3 has nothing to look at, and the loader is never called even
// though cores 1 to 3 exist.
TEST_F(DxeIplRecovery, CapsuleWithoutDxeCoreFailsWithoutFallingBack) {
  InstallRecovery();  // succeeds but adds no volume
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(Enter(&status), "");
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_TRUE(loader_.calls.empty());
  EXPECT_EQ(Codes().back(), 0x03021000u);
}

// A failing module puts the search back to the first volume, so core 1 is loaded.
TEST_F(DxeIplRecovery, FailingRecoveryModuleFallsBackToFlashVolumes) {
  recovery_.result = EFI_DEVICE_ERROR;
  InstallRecovery();
  EXPECT_EQ(Enter(), "long-mode hand-off");
  const EFI_GUID want = fvb::Guid(1), got = LoadedName();
  EXPECT_TRUE(CompareGuid(&got, &want));
  const auto codes = Codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x0303800Au), codes.end());
  // This code belongs to an absent module. Here the module was found and failed, so just the other
  // one may appear.
  EXPECT_EQ(std::find(codes.begin(), codes.end(), 0x03038009u), codes.end());
  EXPECT_EQ(GuidHobs(gFlashLayoutHobGuid).size(), 1u) << "the flash volumes are published for DXE";
}

TEST_F(DxeIplRecovery, MissingRecoveryModuleReportsBothAndFallsBack) {
  EXPECT_EQ(Enter(), "long-mode hand-off");
  const auto codes = Codes();
  auto missing = std::find(codes.begin(), codes.end(), 0x03038009u);
  auto failed = std::find(codes.begin(), codes.end(), 0x0303800Au);
  ASSERT_NE(missing, codes.end());
  ASSERT_NE(failed, codes.end());
  // Both iterators point into the same vector, so comparing them compares the order of the
  // reports: the missing module first, then the failed recovery.
  EXPECT_LT(missing, failed);
  const EFI_GUID want = fvb::Guid(1), got = LoadedName();
  EXPECT_TRUE(CompareGuid(&got, &want));
}

// Same set-up as the capsule test with another boot mode. Core 4 being chosen shows that the
// search skipped the flash volumes here too.
TEST_F(DxeIplRecovery, FlashUpdateTakesTheRecoveryPath) {
  (*S())->SetBootMode(S(), BOOT_ON_FLASH_UPDATE);
  recovery_.onLoad = [this] { Announce(Keep(fvb::Volume().Add(CoreFile(4)).Build())); };
  InstallRecovery();
  EXPECT_EQ(Enter(), "long-mode hand-off");
  const EFI_GUID want = fvb::Guid(4), got = LoadedName();
  EXPECT_TRUE(CompareGuid(&got, &want));
}

// ---- S3 resume -------------------------------------------------------------------------------------

struct FakeS3 {
  EFI_PEI_S3_RESUME2_PPI resume2{Resume2};
  PEI_S3_RESUME_PPI resume{Resume};
  std::vector<std::string> calls;
  // The older interface receives the services table and no This pointer, so that table is what
  // Resume can check its caller by.
  const EFI_PEI_SERVICES** services = nullptr;
  static FakeS3* current;
  static EFI_STATUS EFIAPI Resume2(EFI_PEI_S3_RESUME2_PPI* This) {
    EXPECT_EQ(This, &current->resume2);
    current->calls.push_back("resume2");
    // A successful resume does not come back. Returning an error stands for one that failed and
    // lets the test see what the IPL does next.
    return EFI_ABORTED;
  }
  static EFI_STATUS EFIAPI Resume(EFI_PEI_SERVICES** s) {
    EXPECT_EQ(const_cast<const EFI_PEI_SERVICES**>(s), current->services);
    current->calls.push_back("resume");
    return EFI_ABORTED;
  }
};
FakeS3* FakeS3::current = nullptr;

struct S3Case {
  const char* name;
  bool resume2, resume;
  const char* called;  // "" when neither is called
};

class DxeIplS3 : public DxeIpl, public ::testing::WithParamInterface<S3Case> {};

TEST_P(DxeIplS3, ResumeIsTriedAndAReturningResumeEndsInANormalBoot) {
  const S3Case& c = GetParam();
  FakeS3 s3;
  FakeS3::current = &s3;
  s3.services = S();
  Volumes({fvb::Volume().Add(CoreFile(1)).Build()});
  InstallLoader();
  if (c.resume2) (*S())->InstallPpi(S(), bench_.Ppi(gEfiPeiS3Resume2PpiGuid, &s3.resume2));
  if (c.resume) (*S())->InstallPpi(S(), bench_.Ppi(gPeiS3ResumePpiGuid, &s3.resume));
  (*S())->SetBootMode(S(), BOOT_ON_S3_RESUME);
  EXPECT_EQ(Enter(), "long-mode hand-off");
  // At most one interface is tried. With both installed resume2 is called, and its failure does
  // not lead to a try of the older one.
  ASSERT_EQ(s3.calls.size(), *c.called ? 1u : 0u);
  if (*c.called) {
    EXPECT_EQ(s3.calls[0], c.called);
  }
  const auto codes = Codes();
  const bool missingReported = std::find(codes.begin(), codes.end(), 0x03038005u) != codes.end();
  // Comparing the first character with 0 is true for the empty string, so the code is expected
  // exactly when neither interface was there to call.
  EXPECT_EQ(missingReported, *c.called == 0);
  // Reported in all three cases, since each ends with the IPL still running after the resume
  // attempt.
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x0303800Bu), codes.end());
}

INSTANTIATE_TEST_SUITE_P(Cases, DxeIplS3,
                         ::testing::Values(S3Case{"Resume2First", true, true, "resume2"},
                                           S3Case{"OlderResume", false, true, "resume"},
                                           S3Case{"Neither", false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- memory type information -----------------------------------------------------------------------

struct VariableCase {
  const char* name;
  EFI_BOOT_MODE mode;
  std::u16string variable;  // the name the variable is stored under
  Bytes data;
  Bytes published;          // what the HOB carries; empty: the built-in table
  std::u16string asked;     // the name read
};

class DxeIplMemoryTypes : public DxeIpl, public ::testing::WithParamInterface<VariableCase> {};

// Stores one variable, boots and compares the published HOB. A list that is refused must not stop
// the boot; the built-in table is published in its place.
TEST_P(DxeIplMemoryTypes, VariableOrBuiltInTable) {
  const VariableCase& c = GetParam();
  Volumes({fvb::Volume().Add(CoreFile(1)).Build()});
  InstallLoader();
  InstallVariables();
  vars_.vars[c.variable] = c.data;
  (*S())->SetBootMode(S(), c.mode);
  EXPECT_EQ(Enter(), "long-mode hand-off");
  // One read and no more: an oversized variable is not read again with a larger buffer, and an S4
  // boot does not turn to the other name when the first is missing.
  ASSERT_EQ(vars_.asked.size(), 1u);
  EXPECT_EQ(vars_.asked[0], c.asked);
  EXPECT_EQ(MemoryTypeHobData(), c.published.empty() ? DefaultTable() : c.published);
}

const Bytes kTwo = MemoryTypes({{3, 0x100}, {14, 0}});
// The same list as published: entries for 14 and 15 are always present, with zero pages if the
// variable gave none, and the list ends at 16.
const Bytes kTwoPublished = MemoryTypes({{3, 0x100}, {14, 0}, {15, 0}, {16, 0}});

// n entries: n - 1 of type 4, then the end entry of the older form, 14.
Bytes Entries(size_t n, bool published = false) {
  Bytes b;
  for (size_t i = 0; i + 1 < n; ++i) {
    Bytes e = MemoryTypes({{4, UINT32(i)}});
    b.insert(b.end(), e.begin(), e.end());
  }
  Bytes end = published ? MemoryTypes({{14, 0}, {15, 0}, {16, 0}}) : MemoryTypes({{14, 0}});
  b.insert(b.end(), end.begin(), end.end());
  return b;
}

const std::u16string kName = u"MemoryTypeInformation";
const std::u16string kPrevious = u"PreviousMemoryTypeInformation";

// An empty published list stands for the built-in table. Accepted lists keep the order of their
// older types, and figures for 14 and 15 move to just before the end: {14, 2}, {15, 4}, {3, 1},
// {16, 0} becomes {3, 1}, {14, 2}, {15, 4}, {16, 0}. A type at or above the list's own end makes
// the whole list unusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, DxeIplMemoryTypes,
    ::testing::Values(
        VariableCase{"Normal", BOOT_WITH_FULL_CONFIGURATION, kName, kTwo, kTwoPublished, kName},
        VariableCase{"S4ReadsPrevious", BOOT_ON_S4_RESUME, kPrevious, kTwo, kTwoPublished, kPrevious},
        VariableCase{"S4IgnoresCurrent", BOOT_ON_S4_RESUME, kName, kTwo, {}, kPrevious},
        VariableCase{"FifteenEntriesFit", BOOT_WITH_FULL_CONFIGURATION, kName, Entries(15), Entries(15, true), kName},
        VariableCase{"SixteenEntriesTooLarge", BOOT_WITH_FULL_CONFIGURATION, kName, Entries(16), {}, kName},
        VariableCase{"OneByteTooLarge", BOOT_WITH_FULL_CONFIGURATION, kName,
                     [] {
                       // 120 bytes are accepted in the case above, so one more makes 121, the
                       // smallest step past it.
                       Bytes b = Entries(15);
                       b.push_back(0);
                       return b;
                     }(),
                     {}, kName},
        VariableCase{"NoEndEntry", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{3, 1}, {4, 2}}), {}, kName},
        VariableCase{"NotWholeEntries", BOOT_WITH_FULL_CONFIGURATION, kName,
                     [] {
                       // 16 bytes less one leaves a whole entry and seven bytes of the end entry,
                       // so the length is no multiple of 8.
                       Bytes b = kTwo;
                       b.pop_back();
                       return b;
                     }(),
                     {}, kName},
        // DXE indexes its per-type table by these types; only those below the list's end fit it.
        VariableCase{"LastTypeBelowTheEnd", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{13, 1}, {14, 0}}),
                     MemoryTypes({{13, 1}, {14, 0}, {15, 0}, {16, 0}}), kName},
        VariableCase{"TypeAboveTheEnd", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{3, 1}, {15, 2}, {14, 0}}),
                     {}, kName},
        VariableCase{"OsDefinedType", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{0x80000000u, 1}, {14, 0}}),
                     {}, kName},
        // Lists a newer DXE core stored: ended at 15 or 16, with pages for the newer types kept.
        VariableCase{"EndedAt15", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{3, 1}, {14, 5}, {15, 0}}),
                     MemoryTypes({{3, 1}, {14, 5}, {15, 0}, {16, 0}}), kName},
        VariableCase{"EndedAt16NewerTypesFirst", BOOT_WITH_FULL_CONFIGURATION, kName,
                     MemoryTypes({{14, 2}, {15, 4}, {3, 1}, {16, 0}}), MemoryTypes({{3, 1}, {14, 2}, {15, 4}, {16, 0}}),
                     kName},
        VariableCase{"PublishedFormReadBack", BOOT_WITH_FULL_CONFIGURATION, kName, kTwoPublished, kTwoPublished, kName},
        // The end entry's own pages are no figure for its type.
        VariableCase{"PagesOfTheEndEntryDropped", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{3, 1}, {14, 9}}),
                     MemoryTypes({{3, 1}, {14, 0}, {15, 0}, {16, 0}}), kName},
        VariableCase{"EndAbove16", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{3, 1}, {17, 0}}), {}, kName},
        VariableCase{"TypeAboveAnEndOf15", BOOT_WITH_FULL_CONFIGURATION, kName, MemoryTypes({{3, 1}, {16, 2}, {15, 0}}),
                     {}, kName}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DxeIpl, PpiEntryInstallsTheIplPpi) {
  EXPECT_EQ(DxeIplPpiEntry(nullptr, S()), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ((*S())->LocatePpi(S(), &gEfiDxeIplPpiGuid, 0, &d, &ppi), EFI_SUCCESS);
  // 0x10 marks a PPI descriptor and 0x80000000 the end of the descriptor list, so a single
  // descriptor forms the whole list.
  EXPECT_EQ(d->Flags, 0x80000010u);
  // Ties the installed interface to the very function that Enter calls directly in the other
  // tests.
  EXPECT_EQ(static_cast<EFI_DXE_IPL_PPI*>(ppi)->Entry, &DxeIplEntry);
}

}  // namespace
