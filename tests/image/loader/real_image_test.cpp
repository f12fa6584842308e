// SPDX-License-Identifier: MIT
// The loader on the firmware build's own images: the foundation and the test PEIM as PE32 and TE,
// loaded and relocated at an address they were not linked for, every patched pointer checked against
// the stored image, and the test PEIM run from there; its rebased TE copy run in place with no loader.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/loader/pecoff.h"
#include "keel/test_images.h"
#include "pi/cpu_io.h"
#include "sim/machine.h"
#include "tests/image/loader/loader_fixture.h"
#include "tests/peims/test_peim.h"

namespace peb {
namespace {

// Below 0x08000000 and clear of the hosted RAM map (sim/sec.h) and of the sanitizer shadow.
constexpr uintptr_t kLoadArea = 0x05000000;
constexpr size_t kLoadAreaSize = 0x00100000;

Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The headers of a stored image that the checks need.
struct Stored {
  bool te;
  uint16_t stripped;
  uint64_t imageBase;  // of RVA 0
  uint32_t entry, relocRva, relocSize;
  int64_t Shift() const { return te ? 40 - int64_t(stripped) : 0; }
};

Stored Decode(const Bytes& b) {
  Stored s{};
  if (Get16(b.data()) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    s.te = true;
    s.stripped = Get16(&b[6]);
    s.entry = Get32(&b[8]);
    s.imageBase = Get64(&b[16]);
    s.relocRva = Get32(&b[24]);
    s.relocSize = Get32(&b[28]);
  } else {
    uint32_t h = Get16(b.data()) == EFI_IMAGE_DOS_SIGNATURE ? Get32(&b[0x3C]) : 0;
    const uint8_t* op = &b[h + 24];
    s.entry = Get32(op + 16);
    s.imageBase = Get32(op + 28);
    s.relocRva = Get32(op + 96 + 8 * 5);
    s.relocSize = Get32(op + 96 + 8 * 5 + 4);
  }
  return s;
}

// RVAs of the HIGHLOW targets, read from the stored image (its file layout is its memory layout).
std::vector<uint32_t> HighLowTargets(const Bytes& b, const Stored& s) {
  std::vector<uint32_t> out;
  size_t at = size_t(s.relocRva + s.Shift()), end = at + s.relocSize;
  while (at + 8 <= end) {
    uint32_t page = Get32(&b[at]), size = Get32(&b[at + 4]);
    for (uint32_t e = 8; e + 2 <= size; e += 2) {
      uint16_t entry = Get16(&b[at + e]);
      if (RelocType(entry) == IMAGE_REL_BASED_HIGHLOW) out.push_back(page + RelocOffset(entry));
    }
    at += size;
  }
  return out;
}

struct RealCase {
  const char* name;
  const char* path;
};

class RealImage : public ::testing::TestWithParam<RealCase> {
 protected:
  void SetUp() override {
    area = static_cast<uint8_t*>(sim::MapFixed(kLoadArea, kLoadAreaSize));
    std::memset(area, 0xCC, kLoadAreaSize);
    file = ReadFile(GetParam().path);
    ASSERT_FALSE(file.empty());
    stored = Decode(file);
    GetPeCoffLoader(nullptr, &loader, nullptr);
    src = Source{file};
    ctx.ReadImage = ReadFromSource;
    ctx.ReadContext = &src;
  }
  void TearDown() override { sim::Unmap(area, kLoadAreaSize); }

  // The foundation's order: info, pages at the load area, load, relocate.
  void LoadAndRelocate() {
    ASSERT_EQ(loader->ImageInfo(loader, &ctx), EFI_SUCCESS);
    ASSERT_LE(ctx.ImageSize, kLoadAreaSize);
    ctx.LoadAddress = kLoadArea;
    ASSERT_EQ(loader->ImageLoad(loader, &ctx), EFI_SUCCESS);
    ASSERT_EQ(loader->ImageRelocate(loader, &ctx), EFI_SUCCESS);
  }

  uint8_t* area = nullptr;
  Bytes file;
  Stored stored{};
  PECOFF_LOADER* loader = nullptr;
  Source src;
  IMAGE_CONTEXT ctx{};
};

TEST_P(RealImage, EveryPointerFollowsTheImage) {
  LoadAndRelocate();
  const int64_t shift = stored.Shift();
  const uint64_t newBase = kLoadArea + shift;  // RVA 0 of the loaded image
  EXPECT_EQ(ctx.EntryPoint, newBase + stored.entry);
  std::vector<uint32_t> targets = HighLowTargets(file, stored);
  ASSERT_FALSE(targets.empty());
  for (uint32_t rva : targets) {
    uint32_t before = Get32(&file[size_t(rva + shift)]);
    uint32_t after = Get32(area + size_t(rva + shift));
    EXPECT_EQ(uint64_t(after) - newBase, uint64_t(before) - stored.imageBase) << std::hex << "rva 0x" << rva;
    // Every pointer the images hold points into the image itself (or just past its end).
    EXPECT_LE(uint64_t(after) - newBase, ctx.ImageSize) << std::hex << "rva 0x" << rva;
  }
}

INSTANTIATE_TEST_SUITE_P(Built, RealImage,
                         ::testing::Values(RealCase{"CorePe32", KEEL_PEI_CORE_PE32},
                                           RealCase{"CoreTe", KEEL_PEI_CORE_TE},
                                           RealCase{"PeimPe32", KEEL_TEST_PEIM_PE32},
                                           RealCase{"PeimTe", KEEL_TEST_PEIM_TE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A services table that records what the test PEIM does through it.
struct Recorder {
  const EFI_PEI_PPI_DESCRIPTOR* installed = nullptr;
  uint32_t progress = 0;
  uint64_t port = 0;
  uint8_t value = 0;
};
Recorder* gRecorder = nullptr;

EFI_STATUS EFIAPI RecordInstall(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  gRecorder->installed = list;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RecordStatus(CONST EFI_PEI_SERVICES**, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32,
                               CONST EFI_GUID*, CONST EFI_STATUS_CODE_DATA*) {
  gRecorder->progress = value;
  return EFI_SUCCESS;
}
VOID EFIAPI RecordIoWrite8(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, UINT64 port, UINT8 value) {
  gRecorder->port = port;
  gRecorder->value = value;
}

// Calls the PEIM's entry point with the recording services and checks what it installed.
void RunTestPeim(uint64_t entry, uint64_t imageStart, uint64_t imageEnd) {
  Recorder rec;
  gRecorder = &rec;
  EFI_PEI_CPU_IO_PPI cpuIo{};
  cpuIo.IoWrite8 = RecordIoWrite8;
  EFI_PEI_SERVICES table{};
  table.InstallPpi = RecordInstall;
  table.ReportStatusCode = RecordStatus;
  table.CpuIo = &cpuIo;
  EFI_PEI_SERVICES* pointer = &table;
  auto peimEntry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(uintptr_t(entry));
  ASSERT_EQ(peimEntry(nullptr, const_cast<CONST EFI_PEI_SERVICES**>(&pointer)), EFI_SUCCESS);
  EXPECT_EQ(rec.port, kTestPeimPort);
  EXPECT_EQ(rec.value, kTestPeimPostCode);
  EXPECT_EQ(rec.progress, kTestPeimProgressCode);
  ASSERT_NE(rec.installed, nullptr);
  auto inImage = [&](const void* p) {
    return uintptr_t(p) >= imageStart && uintptr_t(p) < imageEnd;
  };
  EXPECT_TRUE(inImage(rec.installed));
  EXPECT_EQ(std::memcmp(rec.installed->Guid, &gKeelTestPeimPpiGuid, sizeof(EFI_GUID)), 0);
  auto* ppi = static_cast<const TEST_PEIM_PPI*>(rec.installed->Ppi);
  ASSERT_TRUE(inImage(ppi));
  for (uint32_t v : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) EXPECT_EQ(ppi->Apply(v), TestPeimApply(v)) << v;
  ASSERT_EQ(ppi->NameCount, 4u);
  for (uint32_t i = 0; i < ppi->NameCount; ++i) {
    ASSERT_TRUE(inImage(ppi->Names[i]));
    EXPECT_STREQ(ppi->Names[i], kTestPeimNames[i]);
  }
  gRecorder = nullptr;
}

class TestPeim : public RealImage {};

TEST_P(TestPeim, RunsWhereTheLoaderPutIt) {
  LoadAndRelocate();
  RunTestPeim(ctx.EntryPoint, kLoadArea, kLoadArea + ctx.ImageSize);
}

INSTANTIATE_TEST_SUITE_P(Built, TestPeim,
                         ::testing::Values(RealCase{"Pe32", KEEL_TEST_PEIM_PE32}, RealCase{"Te", KEEL_TEST_PEIM_TE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TestPeimInPlace, RebasedTeRunsWithoutTheLoader) {
  Bytes te = ReadFile(KEEL_TEST_PEIM_XIP_TE);
  ASSERT_GE(te.size(), 40u);
  auto* at = static_cast<uint8_t*>(sim::MapFixed(KEEL_TEST_PEIM_XIP_ADDRESS, 0x10000));
  std::memcpy(at, te.data(), te.size());
  Stored s = Decode(te);
  // The TE header sits at the address the image was rebased for; RVA r lies at r + 40 - StrippedSize.
  EXPECT_EQ(s.imageBase, uint64_t(KEEL_TEST_PEIM_XIP_ADDRESS) + s.Shift());
  RunTestPeim(KEEL_TEST_PEIM_XIP_ADDRESS + s.Shift() + s.entry, KEEL_TEST_PEIM_XIP_ADDRESS,
              KEEL_TEST_PEIM_XIP_ADDRESS + te.size());
  sim::Unmap(at, 0x10000);
}

}  // namespace
}  // namespace peb
