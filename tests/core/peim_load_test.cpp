// SPDX-License-Identifier: MIT
// PEIM loading: the foundation's Load File PPI on files holding the build's test PEIM as TE and PE32,
// in place before memory, copied to pages and relocated after (and run from there), on an S3 resume,
// and LoadPeimImage's order over several Load File PPIs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>

#include "core/peim_load.h"
#include "core/ppi.h"
#include "image/loader/pecoff.h"
#include "keel/test_images.h"
#include "pi/guids.h"
#include "sim/machine.h"
#include "tests/peims/test_peim.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"

extern "C" {
#include "tests/peims/lld_peim.h"
}

namespace {

using fvb::Bytes;

// The HOB list (and so the pages AllocatePages hands out) lies in executable memory below 0x08000000.
constexpr uintptr_t kHobArea = 0x05800000;
constexpr uint32_t kHobAreaSize = 0x00400000;
// "Flash" for images rebased to run in place (keel/test_images.h gives their addresses).
constexpr uintptr_t kXipArea = 0x06000000;
constexpr uint32_t kXipAreaSize = 0x00300000;

Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

enum Sections { kTeOnly, kPe32Only, kBoth, kNone };

// A PEIM file in "flash" (a heap buffer) with the test PEIM's image sections.
Bytes PeimFile(Sections which, Bytes te = ReadFile(KEEL_TEST_PEIM_TE), Bytes pe = ReadFile(KEEL_TEST_PEIM_PE32)) {
  fvb::File f;
  f.name = fvb::Guid(7);
  f.type = EFI_FV_FILETYPE_PEIM;
  switch (which) {
    case kTeOnly: f.data = fvb::Section(EFI_SECTION_TE, te); break;
    case kPe32Only: f.data = fvb::Section(EFI_SECTION_PE32, pe); break;
    case kBoth: f.data = fvb::Sections({fvb::Section(EFI_SECTION_PE32, pe), fvb::Section(EFI_SECTION_TE, te)}); break;
    case kNone: f.data = fvb::Section(EFI_SECTION_RAW, Bytes(16, 1)); break;
  }
  return fvb::FileBytes(f, false);
}

// Where the image of the given type starts in a file made by PeimFile.
const uint8_t* SectionData(const Bytes& file, uint8_t type) {
  size_t at = sizeof(EFI_FFS_FILE_HEADER);
  while (at + 4 <= file.size()) {
    uint32_t size = Size24(&file[at]);
    if (file[at + 3] == type) return &file[at + 4];
    at = (at + size + 3) & ~size_t(3);
  }
  return nullptr;
}

class PeimLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    area = sim::MapFixed(kHobArea, kHobAreaSize);
    xip = sim::MapFixed(kXipArea, kXipAreaSize);
    core = std::make_unique<coretest::CoreRecord>(area, kHobAreaSize);
    lastImage = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 GuidPtr(gEfiPeiLastLoadedImagePpiGuid), &Priv().LastImage};
    ASSERT_EQ(InstallPpi(Services(), &lastImage), EFI_SUCCESS);
    Priv().ImageInfoDescriptor = &lastImage;
    PublishLoadFilePpi(&Priv());
  }
  void TearDown() override {
    core.reset();
    sim::Unmap(area, kHobAreaSize);
    sim::Unmap(xip, kXipAreaSize);
  }
  // A PEIM file holding the one image as a TE or PE32 section, left in a heap buffer (at 0) or placed so
  // that the image lands at `at`; returns the file handle.
  void* FileWith(const Bytes& image, Sections sections, uintptr_t at) {
    held = sections == kTeOnly ? PeimFile(kTeOnly, image, {}) : PeimFile(kPe32Only, {}, image);
    if (at == 0) return held.data();
    return Place(held, sections == kTeOnly ? EFI_SECTION_TE : EFI_SECTION_PE32, at);
  }
  // Copies the file into the in-place area so that the data of its first section of the type lands at
  // imageAt; returns the file handle.
  uint8_t* Place(const Bytes& file, uint8_t type, uintptr_t imageAt) {
    size_t offset = size_t(SectionData(file, type) - file.data());
    auto* at = reinterpret_cast<uint8_t*>(imageAt - offset);
    EXPECT_GE(uintptr_t(at), kXipArea);
    EXPECT_LE(uintptr_t(at) + file.size(), kXipArea + kXipAreaSize);
    std::memcpy(at, file.data(), file.size());
    return at;
  }
  CORE_PRIVATE_DATA& Priv() { return core->Priv(); }
  const EFI_PEI_SERVICES** Services() { return core->Services(); }
  void AfterMemory(EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION) {
    Priv().MemoryInstalled = 1;
    Priv().HobList->BootMode = mode;
  }
  EFI_STATUS Load(Bytes& file) { return Load(file.data()); }
  EFI_STATUS Load(void* handle) { return FvLoadFile(nullptr, handle, &address, &size, &entry, &authentication); }
  bool InPages() const { return address >= kHobArea && address + size <= kHobArea + kHobAreaSize; }

  void* area = nullptr;
  void* xip = nullptr;
  Bytes held;  // the file FileWith made
  std::unique_ptr<coretest::CoreRecord> core;
  EFI_PEI_PPI_DESCRIPTOR lastImage{};
  EFI_PHYSICAL_ADDRESS address = 0, entry = 0;
  UINT64 size = 0;
  UINT32 authentication = 0xFFFF;
};

TEST_F(PeimLoad, PublishesThePpiAndTheLoader) {
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ(LocatePpi(Services(), &gEfiPeiLoadFilePpiGuid, 0, &d, &ppi), EFI_SUCCESS);
  EXPECT_EQ(d->Flags, 0x80000010u);
  EXPECT_EQ(static_cast<EFI_PEI_LOAD_FILE_PPI*>(ppi)->LoadFile, &FvLoadFile);
  EXPECT_EQ(Priv().LoadFileDescriptor, d);
  PECOFF_LOADER* loader = nullptr;
  GetPeCoffLoader(nullptr, &loader, nullptr);
  EXPECT_EQ(Priv().ImageLoader, loader);
}

TEST_F(PeimLoad, SecondEntryReinstallsWithThisImagesDescriptor) {
  // As if the first image had installed another descriptor: the second entry replaces it.
  static EFI_PEI_LOAD_FILE_PPI older = {FvLoadFile};
  EFI_PEI_PPI_DESCRIPTOR old = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                GuidPtr(gEfiPeiLoadFilePpiGuid), &older};
  EFI_PEI_PPI_DESCRIPTOR* mine = Priv().LoadFileDescriptor;
  ASSERT_EQ(ReInstallPpi(Services(), mine, &old), EFI_SUCCESS);
  Priv().LoadFileDescriptor = &old;
  Priv().ImageLoader = nullptr;
  PublishLoadFilePpi(&Priv());
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ(LocatePpi(Services(), &gEfiPeiLoadFilePpiGuid, 0, &d, &ppi), EFI_SUCCESS);
  EXPECT_EQ(d, mine);
  EXPECT_EQ(LocatePpi(Services(), &gEfiPeiLoadFilePpiGuid, 1, &d, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(Priv().LoadFileDescriptor, &old);
  EXPECT_NE(Priv().ImageLoader, nullptr);
}

// Images that run in place: rebased for the address their section data gets.
struct InPlaceCase {
  const char* name;
  Sections sections;
  const char* te;
  const char* pe;
  uintptr_t at;  // where the preferred image's data is placed
  bool expectTe;
};

class PeimLoadInPlace : public PeimLoad, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(PeimLoadInPlace, BeforeMemoryTheImageRunsFromTheFile) {
  const InPlaceCase& c = GetParam();
  Bytes file = PeimFile(c.sections, ReadFile(c.te), ReadFile(c.pe));
  uint8_t* handle = Place(file, c.expectTe ? EFI_SECTION_TE : EFI_SECTION_PE32, c.at);
  ASSERT_EQ(Load(handle), EFI_SUCCESS);
  EXPECT_EQ(authentication, 0u);
  const uint8_t* image = reinterpret_cast<const uint8_t*>(c.at);
  EXPECT_EQ(address, c.at);
  if (c.expectTe) {
    uint16_t stripped = uint16_t(image[6] | image[7] << 8);
    uint32_t aep;
    std::memcpy(&aep, image + 8, 4);
    EXPECT_EQ(entry, c.at + 40 + aep - stripped);
    EXPECT_EQ(size, Size24(image - 4) - 4);
  } else {
    uint32_t pe, aep, sizeOfImage;
    std::memcpy(&pe, image + 0x3C, 4);
    std::memcpy(&aep, image + pe + 0x28, 4);
    std::memcpy(&sizeOfImage, image + pe + 0x50, 4);
    EXPECT_EQ(entry, c.at + aep);
    EXPECT_EQ(size, sizeOfImage);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, PeimLoadInPlace,
    ::testing::Values(
        InPlaceCase{"Te", kTeOnly, KEEL_TEST_PEIM_XIP_TE, KEEL_TEST_PEIM_PE32, KEEL_TEST_PEIM_XIP_ADDRESS, true},
        InPlaceCase{"Pe32", kPe32Only, KEEL_TEST_PEIM_TE, KEEL_TEST_PEIM_XIP_PE32, KEEL_TEST_PEIM_XIP_PE32_ADDRESS,
                    false},
        InPlaceCase{"BothPrefersTe", kBoth, KEEL_TEST_PEIM_XIP_TE, KEEL_TEST_PEIM_PE32, KEEL_TEST_PEIM_XIP_ADDRESS,
                    true},
        InPlaceCase{"LldPe32", kPe32Only, KEEL_TEST_PEIM_TE, KEEL_LLD_PEIM_XIP, KEEL_LLD_PEIM_XIP_ADDRESS, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeimLoad, LldPeimRunsInPlaceWithTheRealServices) {
  Bytes file = PeimFile(kPe32Only, {}, ReadFile(KEEL_LLD_PEIM_XIP));
  uint8_t* handle = Place(file, EFI_SECTION_PE32, KEEL_LLD_PEIM_XIP_ADDRESS);
  ASSERT_EQ(Load(handle), EFI_SUCCESS);
  auto peim = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(uintptr_t(entry));
  ASSERT_EQ(peim(handle, Services()), EFI_SUCCESS);
  // 5D7A3E10-2C84-4F6B-A19E-7B0C63D25F48, the PPI it installs.
  const EFI_GUID guid = EfiGuid(0x5D7A3E10, 0x2C84, 0x4F6B, 0xA19E7B0C63D25F48);
  VOID* ppi = nullptr;
  ASSERT_EQ(LocatePpi(Services(), &guid, 0, nullptr, &ppi), EFI_SUCCESS);
  auto* lld = static_cast<const LLD_PEIM_PPI*>(ppi);
  EXPECT_EQ(uintptr_t(lld->ImageBase), KEEL_LLD_PEIM_XIP_ADDRESS);
  EXPECT_EQ(lld->FileAlignment, 0x1000u);
  EXPECT_EQ(lld->Apply(1), 0x0052FF80u);  // add 11, times 5, xor 0xA5C3, rotate left 7
  EXPECT_STREQ(lld->Names[2], "south");
}

// Images that cannot run where they lie: before memory the foundation's Load File PPI answers
// EFI_NOT_READY (the PEIM waits for memory) and says why; after memory the same file is loaded into
// pages.
struct NotInPlaceCase {
  const char* name;
  const char* image;
  Sections sections;
  uintptr_t at;  // 0: the image stays in a heap buffer, wherever that is
  std::function<void(Bytes&)> change;
  UINT32 verdict;
};

class PeimLoadNotInPlace : public PeimLoad, public ::testing::WithParamInterface<NotInPlaceCase> {};

TEST_P(PeimLoadNotInPlace, WaitsForMemory) {
  const NotInPlaceCase& c = GetParam();
  Bytes image = ReadFile(c.image);
  ASSERT_FALSE(image.empty());
  if (c.change) c.change(image);
  void* handle = FileWith(image, c.sections, c.at);
  EXPECT_EQ(Load(handle), EFI_NOT_READY);
  EXPECT_EQ(entry, 0u);
  EXPECT_EQ(PeimInPlaceVerdict(Services(), handle), c.verdict);
  AfterMemory();
  ASSERT_EQ(Load(handle), EFI_SUCCESS);
  EXPECT_TRUE(InPages()) << std::hex << address;
  EXPECT_GE(entry, address);
  EXPECT_LT(entry, address + size);
}

// Raises the VirtualSize of section 0 of a TE image past its raw data: the tail would need zeroes.
void ZeroTail(Bytes& te) {
  uint32_t raw;
  std::memcpy(&raw, &te[40 + 16], 4);
  uint32_t virtualSize = raw + 0x10;
  std::memcpy(&te[40 + 8], &virtualSize, 4);
}

INSTANTIATE_TEST_SUITE_P(
    All, PeimLoadNotInPlace,
    ::testing::Values(
        NotInPlaceCase{"TeLinkedElsewhere", KEEL_TEST_PEIM_TE, kTeOnly, 0, nullptr, IMAGE_NOT_IN_PLACE_BASE},
        NotInPlaceCase{"Pe32LinkedElsewhere", KEEL_TEST_PEIM_PE32, kPe32Only, 0, nullptr, IMAGE_NOT_IN_PLACE_BASE},
        NotInPlaceCase{"TeRebasedElsewhere", KEEL_TEST_PEIM_XIP_TE, kTeOnly, KEEL_TEST_PEIM_XIP_ADDRESS + 0x1000,
                       nullptr, IMAGE_NOT_IN_PLACE_BASE},
        NotInPlaceCase{"TeWithAZeroedTail", KEEL_TEST_PEIM_XIP_TE, kTeOnly, KEEL_TEST_PEIM_XIP_ADDRESS, ZeroTail,
                       IMAGE_NOT_IN_PLACE_LAYOUT},
        NotInPlaceCase{"LldFileAlign0x200", KEEL_LLD_PEIM_0X200, kPe32Only, 0, nullptr, IMAGE_NOT_IN_PLACE_LAYOUT},
        NotInPlaceCase{"LldFileAlign0x200AtItsBase", KEEL_LLD_PEIM_0X200_AT, kPe32Only, KEEL_LLD_PEIM_XIP_ADDRESS,
                       nullptr, IMAGE_NOT_IN_PLACE_LAYOUT},
        NotInPlaceCase{"LldFileAlign0x20", KEEL_LLD_PEIM_0X20, kPe32Only, 0, nullptr, IMAGE_NOT_IN_PLACE_LAYOUT},
        NotInPlaceCase{"LldFileAlign0x1000LinkedElsewhere", KEEL_LLD_PEIM_0X1000, kPe32Only, 0, nullptr,
                       IMAGE_NOT_IN_PLACE_BASE}),
    [](const auto& info) { return std::string(info.param.name); });

// An image cut short is damaged wherever it would run: refused before memory (in place) and after.
struct CutCase {
  const char* name;
  const char* image;
  Sections sections;
  uintptr_t at;
};

class PeimLoadCut : public PeimLoad, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PeimLoadCut, IsALoadErrorBeforeAndAfterMemory) {
  const CutCase& c = GetParam();
  Bytes image = ReadFile(c.image);
  image.resize(image.size() / 2);
  void* handle = FileWith(image, c.sections, c.at);
  for (bool memory : {false, true}) {
    if (memory) AfterMemory();
    EXPECT_EQ(Load(handle), EFI_LOAD_ERROR) << (memory ? "after memory" : "before memory");
    EXPECT_EQ(entry, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PeimLoadCut,
                         ::testing::Values(CutCase{"TeInPlace", KEEL_TEST_PEIM_XIP_TE, kTeOnly, KEEL_TEST_PEIM_XIP_ADDRESS},
                                           CutCase{"Pe32InPlace", KEEL_TEST_PEIM_XIP_PE32, kPe32Only,
                                                   KEEL_TEST_PEIM_XIP_PE32_ADDRESS},
                                           CutCase{"LldPe32InPlace", KEEL_LLD_PEIM_XIP, kPe32Only,
                                                   KEEL_LLD_PEIM_XIP_ADDRESS},
                                           CutCase{"LldFileAlign0x200", KEEL_LLD_PEIM_0X200, kPe32Only, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

int gLastImageCallbacks = 0;
EFI_STATUS EFIAPI CountLastImage(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  ++gLastImageCallbacks;
  return EFI_SUCCESS;
}

class PeimLoadIntoMemory : public PeimLoad, public ::testing::WithParamInterface<Sections> {};

TEST_P(PeimLoadIntoMemory, CopiedRelocatedAndRunFromFreshPages) {
  AfterMemory();
  static const EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      GuidPtr(gEfiPeiLastLoadedImagePpiGuid), CountLastImage};
  ASSERT_EQ(NotifyPpi(Services(), &notify), EFI_SUCCESS);
  gLastImageCallbacks = 0;

  Bytes file = PeimFile(GetParam());
  EFI_PHYSICAL_ADDRESS peimEntry = 0;
  UINT32 auth = 0xFF;
  ASSERT_EQ(LoadPeimImage(Services(), file.data(), &peimEntry, &auth), EFI_SUCCESS);
  EXPECT_EQ(auth, 0u);
  const LAST_LOADED_IMAGE& last = Priv().LastImage;
  EXPECT_EQ(last.FileHandle, file.data());
  address = last.ImageAddress;
  size = last.ImageSize;
  EXPECT_TRUE(InPages()) << std::hex << address;
  EXPECT_EQ(address % 4096, 0u);
  EXPECT_GE(peimEntry, address);
  EXPECT_LT(peimEntry, address + size);
  EXPECT_EQ(gLastImageCallbacks, 1);

  // Run it with the real services: it installs its PPI, whose pointer tables only work relocated.
  auto peim = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(uintptr_t(peimEntry));
  ASSERT_EQ(peim(file.data(), Services()), EFI_SUCCESS);
  VOID* ppi = nullptr;
  ASSERT_EQ(LocatePpi(Services(), &gKeelTestPeimPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  auto* test = static_cast<TEST_PEIM_PPI*>(ppi);
  EXPECT_EQ(test->Apply(41), TestPeimApply(41));
  ASSERT_EQ(test->NameCount, 4u);
  EXPECT_STREQ(test->Names[3], "delta");
  EXPECT_GE(uintptr_t(test->Names[3]), address);
  EXPECT_LT(uintptr_t(test->Names[3]), address + size);
}

INSTANTIATE_TEST_SUITE_P(All, PeimLoadIntoMemory, ::testing::Values(kTeOnly, kPe32Only),
                         [](const auto& info) { return info.param == kTeOnly ? "Te" : "Pe32"; });

TEST_F(PeimLoad, OnS3ResumeTeRunsInPlaceAndAMovedPe32IsStillLoaded) {
  AfterMemory(BOOT_ON_S3_RESUME);
  Bytes te = PeimFile(kTeOnly, ReadFile(KEEL_TEST_PEIM_XIP_TE));
  ASSERT_EQ(Load(Place(te, EFI_SECTION_TE, KEEL_TEST_PEIM_XIP_ADDRESS)), EFI_SUCCESS);
  EXPECT_EQ(address, KEEL_TEST_PEIM_XIP_ADDRESS);
  // The PE32 image was linked for address 0, not for where it lies: it needs relocation.
  Bytes pe = PeimFile(kPe32Only);
  ASSERT_EQ(Load(pe), EFI_SUCCESS);
  EXPECT_TRUE(InPages());
}

// Machine type and header checks on the stored image, before and after memory.
struct RefuseCase {
  const char* name;
  Sections sections;
  size_t offset;  // into the image, or SIZE_MAX for the PE header's Machine field
  uint32_t value;
  int width;
  EFI_STATUS status;
};

class PeimLoadRefuses : public PeimLoad, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(PeimLoadRefuses, WithAClearStatus) {
  const RefuseCase& c = GetParam();
  Bytes te = ReadFile(KEEL_TEST_PEIM_TE), pe = ReadFile(KEEL_TEST_PEIM_PE32);
  Bytes& image = c.sections == kTeOnly ? te : pe;
  size_t at = c.offset;
  if (at == SIZE_MAX) {
    uint32_t h;
    std::memcpy(&h, &pe[0x3C], 4);
    at = h + 4;
  }
  std::memcpy(&image[at], &c.value, c.width);
  Bytes file = PeimFile(c.sections, te, pe);
  for (bool memory : {false, true}) {
    if (memory) AfterMemory();
    EXPECT_EQ(Load(file), c.status) << (memory ? "after memory" : "before memory");
    EXPECT_EQ(entry, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, PeimLoadRefuses,
    ::testing::Values(RefuseCase{"TeMachineIa64", kTeOnly, 2, IMAGE_FILE_MACHINE_IA64, 2, EFI_UNSUPPORTED},
                      RefuseCase{"Pe32MachineIa64", kPe32Only, SIZE_MAX, IMAGE_FILE_MACHINE_IA64, 2, EFI_UNSUPPORTED},
                      RefuseCase{"TeEntryPastTheSection", kTeOnly, 8, 0x00100000, 4, EFI_LOAD_ERROR},
                      RefuseCase{"TeSignatureMissing", kTeOnly, 0, 0x4242, 2, EFI_LOAD_ERROR},
                      RefuseCase{"PeHeaderPastTheSection", kPe32Only, 0x3C, 0xFFF0, 4, EFI_LOAD_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeimLoad, NoImageSection) {
  Bytes file = PeimFile(kNone);
  EXPECT_EQ(Load(file), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS e = 0;
  UINT32 auth = 0;
  EXPECT_EQ(LoadPeimImage(Services(), file.data(), &e, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(Priv().LastImage.FileHandle, nullptr);
}

TEST_F(PeimLoad, FailedPageAllocationStopsTheLoad) {
  AfterMemory();
  // Leave less free memory than the image needs.
  Priv().HobList->EfiFreeMemoryBottom = Priv().HobList->EfiFreeMemoryTop - 0x100;
  Bytes file = PeimFile(kPe32Only);
  EXPECT_EQ(Load(file), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(entry, 0u);
}

// A Load File PPI installed after the foundation's: asked only when the foundation's fails.
int gOtherCalls = 0;
EFI_STATUS EFIAPI OtherLoadFile(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE, EFI_PHYSICAL_ADDRESS* a,
                                UINT64* s, EFI_PHYSICAL_ADDRESS* e, UINT32* auth) {
  ++gOtherCalls;
  *a = 0x1000;
  *s = 0x200;
  *e = 0x1010;
  *auth = 0;
  return EFI_SUCCESS;
}

TEST_F(PeimLoad, LaterLoadFilePpiIsAskedOnlyWhenTheFoundationsFails) {
  static EFI_PEI_LOAD_FILE_PPI other = {OtherLoadFile};
  static EFI_PEI_PPI_DESCRIPTOR otherDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                   GuidPtr(gEfiPeiLoadFilePpiGuid), &other};
  ASSERT_EQ(InstallPpi(Services(), &otherDescriptor), EFI_SUCCESS);
  gOtherCalls = 0;
  EFI_PHYSICAL_ADDRESS e = 0;
  UINT32 auth = 0;
  Bytes good = PeimFile(kTeOnly, ReadFile(KEEL_TEST_PEIM_XIP_TE));
  ASSERT_EQ(LoadPeimImage(Services(), Place(good, EFI_SECTION_TE, KEEL_TEST_PEIM_XIP_ADDRESS), &e, &auth), EFI_SUCCESS);
  EXPECT_EQ(gOtherCalls, 0);
  Bytes none = PeimFile(kNone);
  ASSERT_EQ(LoadPeimImage(Services(), none.data(), &e, &auth), EFI_SUCCESS);
  EXPECT_EQ(gOtherCalls, 1);
  EXPECT_EQ(e, 0x1010u);
  EXPECT_EQ(Priv().LastImage.ImageAddress, 0x1000u);
  EXPECT_EQ(Priv().LastImage.ImageSize, 0x200u);
  EXPECT_EQ(Priv().LastImage.FileHandle, none.data());
}

// Why no Load File PPI loaded the file, for the dispatcher's report.
EFI_STATUS gOtherStatus = EFI_SUCCESS;
EFI_STATUS EFIAPI FailingLoadFile(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE, EFI_PHYSICAL_ADDRESS*, UINT64*,
                                  EFI_PHYSICAL_ADDRESS*, UINT32*) {
  return gOtherStatus;
}

struct FailureCase {
  const char* name;
  Sections sections;
  bool damagedTe;  // the TE signature overwritten
  EFI_STATUS other;  // status of a second Load File PPI; EFI_SUCCESS: there is none
  EFI_STATUS failure;
};

class PeimLoadFailure : public PeimLoad, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PeimLoadFailure, SaysWhyNoLoaderSucceeded) {
  const FailureCase& c = GetParam();
  static EFI_PEI_LOAD_FILE_PPI other = {FailingLoadFile};
  static EFI_PEI_PPI_DESCRIPTOR otherDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                   GuidPtr(gEfiPeiLoadFilePpiGuid), &other};
  if (c.other != EFI_SUCCESS) {
    gOtherStatus = c.other;
    ASSERT_EQ(InstallPpi(Services(), &otherDescriptor), EFI_SUCCESS);
  }
  Bytes te = ReadFile(KEEL_TEST_PEIM_TE);
  if (c.damagedTe) te[0] = 'X';
  Bytes file = PeimFile(c.sections, te);
  EFI_PHYSICAL_ADDRESS e = 0;
  UINT32 auth = 0;
  EFI_STATUS failure = EFI_SUCCESS;
  EXPECT_EQ(LoadPeimImage(Services(), file.data(), &e, &auth, &failure), EFI_NOT_FOUND);
  EXPECT_EQ(failure, c.failure);
}

INSTANTIATE_TEST_SUITE_P(
    All, PeimLoadFailure,
    ::testing::Values(FailureCase{"NoImageSection", kNone, false, EFI_SUCCESS, EFI_NOT_FOUND},
                      FailureCase{"DamagedImage", kTeOnly, true, EFI_SUCCESS, EFI_LOAD_ERROR},
                      FailureCase{"NotInPlace", kTeOnly, false, EFI_SUCCESS, EFI_NOT_READY},
                      // The first failure that says more than "no image of mine" is kept, but waiting
                      // for memory outweighs any other.
                      FailureCase{"DamagedThenAnotherLoaderFails", kTeOnly, true, EFI_UNSUPPORTED, EFI_LOAD_ERROR},
                      FailureCase{"NoImageThenAnotherLoaderFails", kNone, false, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
                      FailureCase{"NoImageThenAnotherFindsNone", kNone, false, EFI_NOT_FOUND, EFI_NOT_FOUND},
                      FailureCase{"NotInPlaceThenAnotherLoaderFails", kTeOnly, false, EFI_UNSUPPORTED,
                                  EFI_NOT_READY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CopyImageBytes, NeverReadsPastTheWindow) {
  const uint8_t stored[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  IMAGE_READ_WINDOW w{stored, sizeof(stored)};
  struct Case {
    uint32_t offset, asked, got;
  };
  for (Case c : {Case{0, 8, 8}, Case{2, 4, 4}, Case{6, 4, 2}, Case{8, 4, 0}, Case{0xFFFFFFFF, 4, 0}}) {
    uint8_t out[8] = {};
    uint32_t n = c.asked;
    EXPECT_EQ(CopyImageBytes(&w, c.offset, &n, out), EFI_SUCCESS);
    EXPECT_EQ(n, c.got) << c.offset;
    if (c.got) {
      EXPECT_EQ(std::memcmp(out, stored + c.offset, c.got), 0);
    }
  }
}

}  // namespace
