// SPDX-License-Identifier: MIT
// The hand-off to the DXE core in the simulator: the width from the first CPU HOB, the page count and
// memory type of the table pages, the control registers, the recorded 64-bit entry, and the two ways
// it returns without touching anything.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/hob.h"
#include "image/dxe_ipl/long_mode.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"

namespace {

constexpr UINT32 kEntry = 0x00345678;
constexpr UINTN kCr4Bits = (1u << 5) | (1u << 9) | (1u << 10);

class LongModeHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    core_ = std::make_unique<coretest::CoreRecord>();
  }
  const EFI_PEI_SERVICES** S() { return core_->Services(); }
  VOID* HobList() { return core_->Priv().HobList; }

  void InstallMemory(uint32_t bytes = 0x400000) {
    memory_.assign(bytes + 0x1000, 0);
    UINTN base = (reinterpret_cast<UINTN>(memory_.data()) + 0xFFF) & ~UINTN(0xFFF);
    ASSERT_EQ((*S())->InstallPeiMemory(S(), base, bytes), EFI_SUCCESS);
  }
  void CpuHob(UINT8 width) {
    EFI_HOB_CPU* cpu = nullptr;
    ASSERT_EQ((*S())->CreateHob(S(), EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), reinterpret_cast<VOID**>(&cpu)),
              EFI_SUCCESS);
    cpu->SizeOfMemorySpace = width;
    cpu->SizeOfIoSpace = 16;
  }
  void Cpu(bool gigabytePages, bool longMode = true) {
    const UINT32 edx = (gigabytePages ? 1u << 26 : 0) | (longMode ? 1u << 29 : 0);
    sim::M().cpuid = [edx](uint32_t leaf, uint32_t) -> hw::CpuidResult {
      if (leaf == 0x80000000) return {0x80000008, 0, 0, 0};
      if (leaf == 0x80000001) return {0, 0, 0, edx};
      return {0, 0, 0, 0};
    };
  }
  // The ACPI NVS allocation HOBs.
  std::vector<EFI_HOB_MEMORY_ALLOCATION*> NvsAllocations() {
    std::vector<EFI_HOB_MEMORY_ALLOCATION*> out;
    VOID* h = HobList();
    while (!EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &h))) {
      auto* a = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(h);
      if (a->AllocDescriptor.MemoryType == EfiACPIMemoryNVS) out.push_back(a);
    }
    return out;
  }

  std::unique_ptr<coretest::CoreRecord> core_;
  std::vector<uint8_t> memory_;
};

struct HandOffCase {
  const char* name;
  int cpuHobWidth;  // -1: no CPU HOB
  bool gigabytePages;
  uint32_t pages;
};

class LongModeHandOffCases : public LongModeHandOff, public ::testing::WithParamInterface<HandOffCase> {};

TEST_P(LongModeHandOffCases, BuildsTablesAndEntersWithHobList) {
  const HandOffCase& c = GetParam();
  Cpu(c.gigabytePages);
  InstallMemory();
  if (c.cpuHobWidth >= 0) {
    CpuHob(UINT8(c.cpuHobWidth));
    CpuHob(52);  // only the first CPU HOB counts
  }
  VOID* list = HobList();
  EXPECT_EQ(sim::Run([&] { HandOffToDxeCore(S(), kEntry, list); }), "long-mode hand-off");
  auto nvs = NvsAllocations();
  ASSERT_EQ(nvs.size(), 1u);
  EXPECT_EQ(nvs[0]->AllocDescriptor.MemoryLength, uint64_t(c.pages) * 4096);
  const UINTN tables = UINTN(nvs[0]->AllocDescriptor.MemoryBaseAddress);
  EXPECT_EQ(sim::M().cr3, tables);
  EXPECT_EQ(sim::M().cr4 & kCr4Bits, kCr4Bits);
  EXPECT_NE(sim::M().msrs[0xC0000080] & 0x100, 0u);
  EXPECT_EQ(sim::M().longModeEntry, kEntry);
  // The PML4 points at the first PDPT page, right behind it.
  const UINT64* pml4 = reinterpret_cast<const UINT64*>(tables);
  EXPECT_EQ(pml4[0], UINT64(tables + 4096) | 0x3);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongModeHandOffCases,
                         ::testing::Values(HandOffCase{"NoCpuHobNo1G", -1, false, 7},
                                           HandOffCase{"NoCpuHobWith1G", -1, true, 7},
                                           HandOffCase{"W36No1G", 36, false, 67},
                                           HandOffCase{"W46No1G", 46, false, 515},
                                           HandOffCase{"W46With1G", 46, true, 134}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LongModeHandOff, WidthComesFromTheFirstCpuHob) {
  EXPECT_EQ(PhysicalAddressWidth(HobList()), 32u);
  CpuHob(40);
  CpuHob(36);
  EXPECT_EQ(PhysicalAddressWidth(HobList()), 40u);
  EXPECT_EQ(PhysicalAddressWidth(nullptr), 32u);
}

TEST_F(LongModeHandOff, ReturnsWithoutChangesWhenPagesCannotBeAllocated) {
  Cpu(true);
  // Before permanent memory the only pages are those of the small temporary RAM, too few for the tables.
  EXPECT_EQ(HandOffToDxeCore(S(), kEntry, HobList()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim::M().cr3, 0u);
  EXPECT_EQ(sim::M().cr4, 0u);
  EXPECT_EQ(sim::M().longModeEntry, 0u);
  EXPECT_TRUE(NvsAllocations().empty());
}

TEST_F(LongModeHandOff, ReturnsWithoutChangesWithoutLongMode) {
  Cpu(false, false);
  InstallMemory();
  EXPECT_EQ(HandOffToDxeCore(S(), kEntry, HobList()), EFI_UNSUPPORTED);
  EXPECT_EQ(sim::M().cr3, 0u);
  EXPECT_EQ(sim::M().longModeEntry, 0u);
  EXPECT_TRUE(NvsAllocations().empty());
}

}  // namespace
