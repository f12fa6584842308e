// SPDX-License-Identifier: MIT
// PEIM loading: the foundation's Load File PPI on files holding the build's test PEIM as TE and PE32,
// in place before memory, copied to pages and relocated after (and run from there), on an S3 resume,
// and LoadPeimImage's order over several Load File PPIs.
#include <gtest/gtest.h>

#include <cstring>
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

namespace {

using fvb::Bytes;

// The HOB list (and so the pages AllocatePages hands out) lies in executable memory below 0x08000000.
constexpr uintptr_t kHobArea = 0x05800000;
constexpr uint32_t kHobAreaSize = 0x00400000;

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
  }
  CORE_PRIVATE_DATA& Priv() { return core->Priv(); }
  const EFI_PEI_SERVICES** Services() { return core->Services(); }
  void AfterMemory(EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION) {
    Priv().MemoryInstalled = 1;
    Priv().HobList->BootMode = mode;
  }
  EFI_STATUS Load(Bytes& file) {
    return FvLoadFile(nullptr, file.data(), &address, &size, &entry, &authentication);
  }
  bool InPages() const { return address >= kHobArea && address + size <= kHobArea + kHobAreaSize; }

  void* area = nullptr;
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

struct InPlaceCase {
  const char* name;
  Sections sections;
  bool expectTe;
};

class PeimLoadInPlace : public PeimLoad, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(PeimLoadInPlace, BeforeMemoryTheImageRunsFromTheFile) {
  Bytes file = PeimFile(GetParam().sections);
  ASSERT_EQ(Load(file), EFI_SUCCESS);
  EXPECT_EQ(authentication, 0u);
  const uint8_t* image = SectionData(file, GetParam().expectTe ? EFI_SECTION_TE : EFI_SECTION_PE32);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(address, uintptr_t(image));
  if (GetParam().expectTe) {
    uint16_t stripped = uint16_t(image[6] | image[7] << 8);
    uint32_t aep;
    std::memcpy(&aep, image + 8, 4);
    EXPECT_EQ(entry, uintptr_t(image) + 40 + aep - stripped);
    EXPECT_EQ(size, Size24(image - 4) - 4);
  } else {
    uint32_t pe, aep, sizeOfImage;
    std::memcpy(&pe, image + 0x3C, 4);
    std::memcpy(&aep, image + pe + 0x28, 4);
    std::memcpy(&sizeOfImage, image + pe + 0x50, 4);
    EXPECT_EQ(entry, uintptr_t(image) + aep);
    EXPECT_EQ(size, sizeOfImage);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PeimLoadInPlace,
                         ::testing::Values(InPlaceCase{"Te", kTeOnly, true}, InPlaceCase{"Pe32", kPe32Only, false},
                                           InPlaceCase{"BothPrefersTe", kBoth, true}),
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
  Bytes te = PeimFile(kTeOnly);
  ASSERT_EQ(Load(te), EFI_SUCCESS);
  EXPECT_EQ(address, uintptr_t(SectionData(te, EFI_SECTION_TE)));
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
  Bytes good = PeimFile(kTeOnly);
  ASSERT_EQ(LoadPeimImage(Services(), good.data(), &e, &auth), EFI_SUCCESS);
  EXPECT_EQ(gOtherCalls, 0);
  Bytes none = PeimFile(kNone);
  ASSERT_EQ(LoadPeimImage(Services(), none.data(), &e, &auth), EFI_SUCCESS);
  EXPECT_EQ(gOtherCalls, 1);
  EXPECT_EQ(e, 0x1010u);
  EXPECT_EQ(Priv().LastImage.ImageAddress, 0x1000u);
  EXPECT_EQ(Priv().LastImage.ImageSize, 0x200u);
  EXPECT_EQ(Priv().LastImage.FileHandle, none.data());
}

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
