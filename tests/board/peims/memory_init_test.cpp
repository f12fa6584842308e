// SPDX-License-Identifier: MIT
// The q35 memory PEIM on the simulated machine: what it makes of the RAM size from QEMU's firmware
// configuration interface and, without that, of the sizes in CMOS, which it must treat as untrusted.
#include <gtest/gtest.h>

#include "board/peims/memory_init.cpp"  // the PEIM is one translation unit; its helpers are file-local
#include "sim/machine.h"
#include "tests/support/pei_double.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

void SetCmos(uint32_t above16MUnits, uint32_t above4GUnits) {
  auto& bank = sim::M().cmos.bank[0];
  bank[0x34] = uint8_t(above16MUnits);
  bank[0x35] = uint8_t(above16MUnits >> 8);
  bank[0x5B] = uint8_t(above4GUnits);
  bank[0x5C] = uint8_t(above4GUnits >> 8);
  bank[0x5D] = uint8_t(above4GUnits >> 16);
}

struct Range {
  uint64_t base, length;
  bool operator==(const Range&) const = default;
};

std::vector<Range> RamHobs(peitest::PeiDouble& pei) {
  std::vector<Range> r;
  for (auto* h : pei.HobsOfType<EFI_HOB_RESOURCE_DESCRIPTOR>(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
    EXPECT_EQ(h->ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
    EXPECT_EQ(h->ResourceAttribute, 0x3C07u);  // present, initialized, tested; UC, WC, WT and WB cacheable
    r.push_back({h->PhysicalStart, h->ResourceLength});
  }
  return r;
}

TEST(Q35MemoryInit, InstallsTheTopOfLowMemoryAndDescribesAllRam) {
  struct Case {
    const char* name;
    uint32_t above16M, above4G;  // CMOS, 64 KiB units
    uint64_t peiBase, peiLength;
    std::vector<Range> ram;
  };
  const Case cases[] = {
      // 128 MiB: 112 MiB above 16 MiB.
      {"128 MiB", 112 * 16, 0, 64 * kMiB, 64 * kMiB, {{0, 0xA0000}, {kMiB, 127 * kMiB}}},
      // 40 MiB: only 24 MiB above 16 MiB, so PEI memory is all of it.
      {"40 MiB", 24 * 16, 0, 16 * kMiB, 24 * kMiB, {{0, 0xA0000}, {kMiB, 39 * kMiB}}},
      // 4 GiB on q35: 2 GiB low, 2 GiB above 4 GiB.
      {"4 GiB", 0x7F00, 0x8000, 0x7C000000, 64 * kMiB,
       {{0, 0xA0000}, {kMiB, 0x7FF00000}, {0x100000000ull, 0x80000000ull}}},
      // A CMOS value past the PCI hole is cut at 0xB0000000.
      {"beyond the hole", 0xFFFF, 0, 0xAC000000, 64 * kMiB, {{0, 0xA0000}, {kMiB, 0xB0000000 - kMiB}}},
  };
  for (const auto& c : cases) {
    sim::Reset();
    SetCmos(c.above16M, c.above4G);
    peitest::PeiDouble s;
    EXPECT_EQ(MemoryInitPeimEntry(nullptr, s.Services()), EFI_SUCCESS) << c.name << sim::M().com1.tx;
    ASSERT_EQ(s.memoryInstalls.size(), 1u) << c.name;
    EXPECT_EQ(s.memoryInstalls[0].base, c.peiBase) << c.name;
    EXPECT_EQ(s.memoryInstalls[0].length, c.peiLength) << c.name;
    EXPECT_EQ(s.Priv().PhysicalMemoryBegin, c.peiBase) << c.name;  // the foundation took it
    EXPECT_EQ(RamHobs(s), c.ram) << c.name;
    auto cpu = s.HobsOfType<EFI_HOB_CPU>(EFI_HOB_TYPE_CPU);
    ASSERT_EQ(cpu.size(), 1u) << c.name;
    EXPECT_GE(cpu[0]->SizeOfMemorySpace, 32) << c.name;
    EXPECT_EQ(cpu[0]->SizeOfIoSpace, 16) << c.name;
    for (UINT8 b : cpu[0]->Reserved) EXPECT_EQ(b, 0) << c.name;
    // The temporary RAM must lie below PEI memory, never inside it.
    EXPECT_GE(c.peiBase, uint64_t(TEMP_RAM_BASE + TEMP_RAM_SIZE)) << c.name;
    EXPECT_EQ(s.notifications.size(), 1u) << c.name;
  }
}

// The firmware configuration interface's RAM size wins over CMOS, which a CMOS defaults load clears.
TEST(Q35MemoryInit, RamSizeComesFromFwCfgWhenItIsThere) {
  struct Case {
    const char* name;
    uint64_t fwCfgSize;  // item 0x0003
    uint32_t above16M;   // CMOS, 64 KiB units
    uint64_t peiBase;
    std::vector<Range> ram;
  };
  const Case cases[] = {
      // QEMU -m 256, CMOS cleared by a defaults load.
      {"256 MiB, CMOS cleared", 256 * kMiB, 0, 192 * kMiB, {{0, 0xA0000}, {kMiB, 255 * kMiB}}},
      // fw_cfg and CMOS disagree: fw_cfg is taken.
      {"128 MiB, CMOS says 40", 128 * kMiB, 24 * 16, 64 * kMiB, {{0, 0xA0000}, {kMiB, 127 * kMiB}}},
      // Just below q35's split: everything stays below 4 GiB.
      {"below the split", 0xAFF00000, 0, 0xABF00000, {{0, 0xA0000}, {kMiB, 0xAFE00000}}},
      // From 0xB0000000 on, QEMU puts 2 GiB low and the rest above 4 GiB.
      {"at the split", 0xB0000000, 0, 0x7C000000, {{0, 0xA0000}, {kMiB, 0x7FF00000}, {0x100000000ull, 0x30000000}}},
      {"4 GiB", 0x100000000ull, 0, 0x7C000000,
       {{0, 0xA0000}, {kMiB, 0x7FF00000}, {0x100000000ull, 0x80000000ull}}},
  };
  for (const auto& c : cases) {
    sim::Reset();
    sim::M().fwCfg.present = true;
    sim::M().fwCfg.ramSize = c.fwCfgSize;
    SetCmos(c.above16M, 0);
    peitest::PeiDouble s;
    EXPECT_EQ(MemoryInitPeimEntry(nullptr, s.Services()), EFI_SUCCESS) << c.name << sim::M().com1.tx;
    ASSERT_EQ(s.memoryInstalls.size(), 1u) << c.name;
    EXPECT_EQ(s.memoryInstalls[0].base, c.peiBase) << c.name;
    EXPECT_EQ(s.memoryInstalls[0].length, 64 * kMiB) << c.name;
    EXPECT_EQ(RamHobs(s), c.ram) << c.name;
    EXPECT_NE(sim::M().com1.tx.find("fw_cfg: low RAM to"), std::string::npos) << c.name << sim::M().com1.tx;
  }
}

// Without the interface (ports floating), or with one that has no RAM size, CMOS is the source.
TEST(Q35MemoryInit, CmosIsTheFallbackWithoutAUsableFwCfg) {
  struct Case {
    const char* name;
    bool present;
    std::vector<uint8_t> signature, ramSize;  // replacements of items 0x0000 and 0x0003; empty: default
  };
  const Case cases[] = {
      {"absent", false, {}, {}},
      {"no QEMU signature", true, {'B', 'O', 'C', 'H'}, {}},
      {"RAM size 0", true, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    sim::Reset();
    sim::M().fwCfg.present = c.present;
    sim::M().fwCfg.ramSize = 256 * kMiB;
    if (!c.signature.empty()) sim::M().fwCfg.items[0x0000] = c.signature;
    if (!c.ramSize.empty()) sim::M().fwCfg.items[0x0003] = c.ramSize;
    SetCmos(112 * 16, 0);  // 128 MiB
    peitest::PeiDouble s;
    EXPECT_EQ(MemoryInitPeimEntry(nullptr, s.Services()), EFI_SUCCESS) << c.name;
    ASSERT_EQ(s.memoryInstalls.size(), 1u) << c.name;
    EXPECT_EQ(s.memoryInstalls[0].base, 64 * kMiB) << c.name;
    EXPECT_EQ(RamHobs(s), (std::vector<Range>{{0, 0xA0000}, {kMiB, 127 * kMiB}})) << c.name;
    EXPECT_NE(sim::M().com1.tx.find("CMOS: low RAM to 0x08000000"), std::string::npos) << c.name << sim::M().com1.tx;
  }
}

TEST(Q35MemoryInit, TooLittleRamFromFwCfgInstallsNothing) {
  for (uint64_t size : {uint64_t(1), 16 * kMiB, 20 * kMiB - 1}) {
    sim::Reset();
    sim::M().fwCfg.present = true;
    sim::M().fwCfg.ramSize = size;
    SetCmos(112 * 16, 0);  // CMOS would have had enough: it is not asked
    peitest::PeiDouble s;
    EXPECT_EQ(MemoryInitPeimEntry(nullptr, s.Services()), EFI_OUT_OF_RESOURCES) << size;
    EXPECT_TRUE(s.memoryInstalls.empty()) << size;
  }
}

TEST(Q35MemoryInit, TooLittleRamInstallsNothing) {
  for (uint32_t units : {0u, 1u, 63u}) {  // under 4 MiB above 16 MiB
    sim::Reset();
    SetCmos(units, 0);
    peitest::PeiDouble s;
    EXPECT_EQ(MemoryInitPeimEntry(nullptr, s.Services()), EFI_OUT_OF_RESOURCES) << units;
    EXPECT_TRUE(s.memoryInstalls.empty()) << units;
  }
}

TEST(Q35MemoryInit, FullHobAreaInstallsNothing) {
  sim::Reset();
  SetCmos(112 * 16, 0);
  // A HOB list with room for one resource descriptor only: the hand-off table (56 bytes), one 48-byte
  // descriptor and the end HOB (8 bytes).
  peitest::PeiDouble s{56 + 48 + 8};
  EXPECT_EQ(MemoryInitPeimEntry(nullptr, s.Services()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.HobsOfType<EFI_HOB_RESOURCE_DESCRIPTOR>(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR).size(), 1u);
  EXPECT_TRUE(s.memoryInstalls.empty());
}

TEST(Q35MemoryInit, ARangeTheFoundationRefusesIsReportedAndNotInstalled) {
  // Temporary RAM inside the range the PEIM picks for 40 MiB of RAM (16 MiB to 40 MiB): the foundation
  // cannot copy the HOB list over itself and refuses the range.
  constexpr uintptr_t kTemporaryRam = 0x01800000;
  constexpr size_t kTemporaryRamSize = 0x4000;
  void* ram = sim::MapFixed(kTemporaryRam, kTemporaryRamSize);
  {
    sim::Reset();
    SetCmos(24 * 16, 0);
    peitest::PeiDouble s{ram, uint32_t(kTemporaryRamSize)};
    EXPECT_EQ(MemoryInitPeimEntry(nullptr, s.Services()), EFI_INVALID_PARAMETER) << sim::M().com1.tx;
    ASSERT_EQ(s.memoryInstalls.size(), 1u);
    EXPECT_EQ(s.memoryInstalls[0].base, 16 * kMiB);
    EXPECT_EQ(s.memoryInstalls[0].status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(s.Priv().MemoryInstalled, 0);
    EXPECT_EQ(uintptr_t(s.HobList()), kTemporaryRam);  // the list stayed where it was
  }
  sim::Unmap(ram, kTemporaryRamSize);
}

TEST(Q35MemoryInit, AddressWidthComesFromTheExtendedLeafWhenThereIsOne) {
  struct Case {
    uint32_t maxExtended, width80000008, pae;
    UINT8 expected;
  };
  const Case cases[] = {{0x80000008, 39, 1, 39}, {0x80000008, 0, 1, 36}, {0x80000004, 48, 1, 36}, {0x80000004, 48, 0, 32}};
  for (const auto& c : cases) {
    sim::Reset();
    sim::M().cpuid = [c](uint32_t leaf, uint32_t) {
      hw::CpuidResult r{};
      if (leaf == 0x80000000) r.Eax = c.maxExtended;
      if (leaf == 0x80000008) r.Eax = c.width80000008;
      if (leaf == 1) r.Edx = c.pae << 6;
      return r;
    };
    EXPECT_EQ(AddressWidth(), c.expected) << c.maxExtended << " " << c.width80000008;
  }
}

}  // namespace
