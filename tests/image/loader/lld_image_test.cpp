// SPDX-License-Identifier: MIT
// The loader on PE32 images it did not write: the test PEIM built by clang and lld-link at file
// alignments 0x200 (lld-link's default), 0x20 and 0x1000 (equal to the section alignment), and with
// a CodeView debug directory. Each is loaded away from its linked base and compared byte for byte
// with its file, read by an independent reader: headers, every section from its raw data to its RVA,
// every relocated value. Then it runs from there.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "image/loader/pecoff.h"
#include "keel/test_images.h"
#include "pi/status_code.h"
#include "sim/machine.h"
#include "tests/image/loader/loaded_image_check.h"
#include "tests/image/loader/loader_fixture.h"
#include "tests/image/loader/pe_reader.h"

extern "C" {
#include "tests/peims/lld_peim.h"
}

namespace {

// Below 0x08000000 and clear of the hosted RAM map (sim/sec.h) and of the sanitizer shadow.
constexpr uintptr_t kLoadArea = 0x05000000;
constexpr size_t kLoadAreaSize = 0x00100000;
constexpr uint8_t kGuard = 0xCC;

pefile::Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return pefile::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct LldCase {
  const char* name;
  const char* path;
  uint32_t fileAlignment;
  uint32_t textFileOffset;  // where lld-link puts .text (RVA 0x1000) in the file
  bool debug;
};

class LldImage : public ::testing::TestWithParam<LldCase> {
 protected:
  void SetUp() override {
    file = ReadFile(GetParam().path);
    auto read = pefile::Read(file);
    ASSERT_TRUE(read.has_value());
    pe = *read;
    area = static_cast<uint8_t*>(sim::MapFixed(kLoadArea, kLoadAreaSize));
    std::memset(area, kGuard, kLoadAreaSize);
    GetPeCoffLoader(nullptr, &loader, nullptr);
    src = peb::Source{file};
    ctx.ReadImage = peb::ReadFromSource;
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
  uint32_t Loaded32(uint32_t rva) const {
    uint32_t v;
    std::memcpy(&v, area + rva, 4);
    return v;
  }

  pefile::Bytes file;
  pefile::Image pe;
  uint8_t* area = nullptr;
  PECOFF_LOADER* loader = nullptr;
  peb::Source src;
  IMAGE_CONTEXT ctx{};
};

TEST_P(LldImage, IsAStandardPe32WithBaseRelocations) {
  EXPECT_FALSE(pe.te);
  EXPECT_EQ(pe.machine, 0x014C);
  EXPECT_EQ(pe.subsystem, 11);
  EXPECT_EQ(pe.imageBase, 0x10000000u);  // lld-link's default for a DLL
  EXPECT_EQ(pe.sectionAlignment, 0x1000u);
  EXPECT_EQ(pe.fileAlignment, GetParam().fileAlignment);
  EXPECT_EQ(pe.characteristics & 0x0001, 0) << "relocations stripped";
  ASSERT_GE(pe.sections.size(), 3u);
  EXPECT_EQ(pe.sections[0].name, ".text");
  EXPECT_EQ(pe.sections[0].virtualAddress, 0x1000u);
  EXPECT_EQ(pe.sections[0].pointerToRawData, GetParam().textFileOffset);
  EXPECT_EQ(pe.sections.back().name, ".reloc");
  EXPECT_NE(pe.relocSize, 0u);
  size_t highLow = 0;
  for (const pefile::Relocation& r : pefile::Relocations(file, pe)) highLow += r.type == 3;
  EXPECT_GE(highLow, 10u);  // the PPI, its tables, the strings and the image base it reports
  // lld-link always writes a debug directory (/Brepro adds its reproducibility entry); /debug adds a
  // CodeView entry (type 2).
  std::optional<uint64_t> debug = pe.FileOffsetOf(pe.debugRva);
  ASSERT_TRUE(debug.has_value());
  bool codeView = false;
  for (uint32_t j = 0; j + 28 <= pe.debugSize; j += 28) codeView |= pefile::U32(file, size_t(*debug + j + 12)) == 2;
  EXPECT_EQ(codeView, GetParam().debug);
}

TEST_P(LldImage, LoadsEverySectionFromItsRawDataAndRelocatesIt) {
  LoadAndRelocate();
  EXPECT_EQ(ctx.ImageSize, pe.sizeOfImage);
  EXPECT_EQ(ctx.EntryPoint, kLoadArea + pe.entry);
  pefile::ExpectLoadedAsStored(file, area, ctx.ImageSize, kLoadArea);
  // Every relocated pointer points into the loaded image.
  for (const pefile::Relocation& r : pefile::Relocations(file, pe)) {
    if (r.type != 3) continue;
    EXPECT_LT(Loaded32(r.rva) - uint32_t(kLoadArea), pe.sizeOfImage) << std::hex << "rva 0x" << r.rva;
  }
  // Nothing past the image changed.
  for (size_t i = pe.sizeOfImage; i < kLoadAreaSize; ++i) ASSERT_EQ(area[i], kGuard) << i;
  if (GetParam().debug) {
    ASSERT_NE(ctx.PdbName, nullptr);
    std::string pdb(ctx.PdbName);
    EXPECT_EQ(pdb.substr(pdb.size() - std::strlen("keel-lld-peim-debug.pdb")), "keel-lld-peim-debug.pdb");
  }
}

// The services the PEIM uses, recording what it does.
struct Recorder {
  const EFI_PEI_PPI_DESCRIPTOR* installed = nullptr;
  std::string line;
  EFI_STATUS_CODE_TYPE type = 0;
};
Recorder* gRecorder = nullptr;

// The PEIM keeps the stack only 4-byte aligned, as its toolchain's convention has it: these realign.
#define KEEL_CALLED_BY_PEIM __attribute__((force_align_arg_pointer))

KEEL_CALLED_BY_PEIM EFI_STATUS EFIAPI RecordInstall(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  gRecorder->installed = list;
  return EFI_SUCCESS;
}
KEEL_CALLED_BY_PEIM EFI_STATUS EFIAPI RecordStatus(CONST EFI_PEI_SERVICES**, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE, UINT32,
                               CONST EFI_GUID*, CONST EFI_STATUS_CODE_DATA* data) {
  gRecorder->type = type;
  if (data == nullptr) return EFI_SUCCESS;
  auto* s = reinterpret_cast<const EFI_STATUS_CODE_STRING_DATA*>(data);
  if (std::memcmp(&data->Type, &gEfiStatusCodeDataTypeStringGuid, sizeof(EFI_GUID)) == 0 &&
      s->StringType == EfiStringAscii) {
    gRecorder->line = s->String.Ascii;
  }
  return EFI_SUCCESS;
}

// Calls the PEIM's entry point with recording services and checks what it reported and installed.
void RunLldPeim(uint64_t entry, uint64_t imageStart, uint64_t imageEnd, uint32_t fileAlignment) {
  Recorder rec;
  gRecorder = &rec;
  EFI_PEI_SERVICES table{};
  table.InstallPpi = RecordInstall;
  table.ReportStatusCode = RecordStatus;
  EFI_PEI_SERVICES* pointer = &table;
  auto peimEntry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(uintptr_t(entry));
  ASSERT_EQ(peimEntry(nullptr, const_cast<CONST EFI_PEI_SERVICES**>(&pointer)), EFI_SUCCESS);
  gRecorder = nullptr;

  char expected[96];
  std::snprintf(expected, sizeof(expected), "lld-link PEIM (file alignment 0x%X) running at 0x%08X\n",
                fileAlignment, uint32_t(imageStart));
  EXPECT_EQ(rec.line, expected);
  EXPECT_EQ(rec.type, 3u);  // a debug code
  auto inImage = [&](const void* p) { return uintptr_t(p) >= imageStart && uintptr_t(p) < imageEnd; };
  ASSERT_NE(rec.installed, nullptr);
  ASSERT_TRUE(inImage(rec.installed));
  EXPECT_EQ(rec.installed->Flags, 0x80000010u);
  // 5D7A3E10-2C84-4F6B-A19E-7B0C63D25F48, as the PEIM's header gives it.
  const uint8_t guid[16] = {0x10, 0x3E, 0x7A, 0x5D, 0x84, 0x2C, 0x6B, 0x4F,
                            0xA1, 0x9E, 0x7B, 0x0C, 0x63, 0xD2, 0x5F, 0x48};
  ASSERT_TRUE(inImage(rec.installed->Guid));
  EXPECT_EQ(std::memcmp(rec.installed->Guid, guid, 16), 0);
  auto* ppi = static_cast<const LLD_PEIM_PPI*>(rec.installed->Ppi);
  ASSERT_TRUE(inImage(ppi));
  EXPECT_EQ(ppi->FileAlignment, fileAlignment);
  EXPECT_EQ(uintptr_t(ppi->ImageBase), imageStart);
  ASSERT_TRUE(inImage(reinterpret_cast<const void*>(ppi->Apply)));
  // Add 11, multiply by 5, exclusive-or 0xA5C3, rotate left by 7, worked out by hand.
  const std::pair<uint32_t, uint32_t> applied[] = {
      {0, 0x0052FA00}, {1, 0x0052FF80}, {0x12345678, 0x828AA62D}, {0xFFFFFFFF, 0x0052F880}};
  for (auto [in, out] : applied) EXPECT_EQ(ppi->Apply(in), out) << std::hex << in;
  const char* names[] = {"north", "east", "south"};
  ASSERT_EQ(ppi->NameCount, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(inImage(ppi->Names[i]));
    EXPECT_STREQ(ppi->Names[i], names[i]);
  }
}

TEST_P(LldImage, RunsWhereTheLoaderPutIt) {
  LoadAndRelocate();
  RunLldPeim(ctx.EntryPoint, kLoadArea, kLoadArea + ctx.ImageSize, GetParam().fileAlignment);
}

INSTANTIATE_TEST_SUITE_P(Lld, LldImage,
                         ::testing::Values(LldCase{"FileAlign0x200", KEEL_LLD_PEIM_0X200, 0x200, 0x400, false},
                                           LldCase{"FileAlign0x20", KEEL_LLD_PEIM_0X20, 0x20, 0x220, false},
                                           LldCase{"FileAlign0x1000", KEEL_LLD_PEIM_0X1000, 0x1000, 0x1000, false},
                                           LldCase{"CodeView", KEEL_LLD_PEIM_DEBUG, 0x200, 0x400, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
