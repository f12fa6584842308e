// SPDX-License-Identifier: MIT
// The PCI register-table PPI: byte and general tables through the PciCfg slot, and where each walk
// stops on a failing entry.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/cpu_io.h"
#include "platform/pci.h"
#include "sim/machine.h"
#include "tests/support/pei_double.h"

namespace {

// A PciCfg interface that records Modify calls and fails for one address.
struct ModifyRecorder {
  // Holds the operands as full 64-bit values, so the tests see exactly what was passed and not
  // just the part that the width selects.
  struct Call {
    UINT32 width;
    UINT64 address;
    UINT64 set, clear;
    bool operator==(const Call&) const = default;
  };
  EFI_PEI_PCI_CFG2_PPI ppi{nullptr, nullptr, Modify, 0};
  // Modify is a plain function pointer without a test object to write to, so the log and the
  // failing address are static. They outlive each test, which is why SetUp resets both.
  static inline std::vector<Call> calls;
  static inline UINT64 failAt = ~0ull;
  static EFI_STATUS EFIAPI Modify(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PCI_CFG2_PPI*, UINT32 width, UINT64 address,
                                  VOID* set, VOID* clear) {
    // Eight bytes are copied whatever the width, so a caller must pass operands at least that
    // large, even for a byte access.
    UINT64 s = 0, c = 0;
    std::memcpy(&s, set, 8);
    std::memcpy(&c, clear, 8);
    // Recorded before the result is chosen, so a failing call appears in the log too.
    calls.push_back({width, address, s, c});
    return address == failAt ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
};

class RegisterTableTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    ModifyRecorder::calls.clear();
    ModifyRecorder::failAt = ~0ull;
  }
  peitest::PeiDouble pei;
  ModifyRecorder recorder;
};

TEST_F(RegisterTableTest, ByteEntryKeepsMaskedBitsAndOrsValue) {
  // This test uses the real interface instead of the recorder, so the result can be read back from
  // the register: 0x3C & 0xF0 is 0x30, and or-ing 0x05 gives 0x35.
  CpuIoPreMemEntry(nullptr, pei.Services());
  PciCfgPreMemEntry(nullptr, pei.Services());
  (*sim::M().pci.Function(0, 31, 0))[0x40] = 0x3C;
  const PCI_BYTE_TABLE_ENTRY table[] = {{0x40, 0xF0, 0x05}};
  EXPECT_EQ(ProgramPciByteTable(pei.Services(), nullptr, nullptr, EfiPeiPciCfgAddress(0, 31, 0, 0), table, 1),
            EFI_SUCCESS);
  EXPECT_EQ((*sim::M().pci.Function(0, 31, 0))[0x40], 0x35);
}

TEST_F(RegisterTableTest, ByteTableGoesOnPastAFailure) {
  pei.Table().PciCfg = &recorder.ppi;
  // The entry offset is added to the base address passed to the call, so this makes the second of
  // three entries fail.
  ModifyRecorder::failAt = 0x1000041;
  const PCI_BYTE_TABLE_ENTRY table[] = {{0x40, 0xF0, 0x05}, {0x41, 0x00, 0xFF}, {0x42, 0x7F, 0x80}};
  // Every entry is programmed, and the caller hears of the one that failed.
  EXPECT_EQ(ProgramPciByteTable(pei.Services(), nullptr, nullptr, 0x1000000, table, 3), EFI_INVALID_PARAMETER);
  using C = ModifyRecorder::Call;
  // The table holds the bits to keep, while Modify wants the bits to clear, so the mask arrives
  // inverted: 0xF0 turns into 0xFFFFFF0F. The inversion is done in 32 bits, and for a byte access
  // only the low eight count.
  EXPECT_EQ(ModifyRecorder::calls, (std::vector<C>{{0, 0x1000040, 0x05, 0xFFFFFF0F},
                                                   {0, 0x1000041, 0xFF, 0xFFFFFFFF},
                                                   {0, 0x1000042, 0x80, 0xFFFFFF80}}));
}

TEST_F(RegisterTableTest, GeneralTableStopsAtItsFirstFailure) {
  pei.Table().PciCfg = &recorder.ppi;
  ModifyRecorder::failAt = 0x2000008;
  // Unlike a byte table, this one names the bits to clear directly: 0x6 arrives unchanged as the
  // clear operand and 0x4 as the set operand. The middle bytes, filled with 9, have no influence
  // on the call.
  const PCI_TABLE_ENTRY table[] = {
      {0x04, {9, 9, 9}, 0x00000006, 0x00000004}, {0x08, {}, 0xFF, 0x01}, {0x0C, {}, 0x1, 0x2}};
  EXPECT_EQ(ProgramPciTable(pei.Services(), nullptr, nullptr, 0x2000000, table, 3, EfiPeiPciCfgWidthUint32),
            EFI_INVALID_PARAMETER);
  using C = ModifyRecorder::Call;
  // The failing entry is the last one tried; 0x0C is never reached.
  EXPECT_EQ(ModifyRecorder::calls, (std::vector<C>{{2, 0x2000004, 0x4, 0x6}, {2, 0x2000008, 0x01, 0xFF}}));
  // With every entry accepted the whole table is programmed and the answer is EFI_SUCCESS.
  ModifyRecorder::calls.clear();
  ModifyRecorder::failAt = ~0ull;
  EXPECT_EQ(ProgramPciTable(pei.Services(), nullptr, nullptr, 0x2000000, table, 3, EfiPeiPciCfgWidthUint32),
            EFI_SUCCESS);
  EXPECT_EQ(ModifyRecorder::calls.size(), 3u);
}

TEST_F(RegisterTableTest, EmptyTablesAndAnEmptySlot) {
  const PCI_BYTE_TABLE_ENTRY bytes[] = {{0x40, 0, 0}};
  const PCI_TABLE_ENTRY words[] = {{0x40, {}, 0, 0}};
  pei.Table().PciCfg = &recorder.ppi;
  EXPECT_EQ(ProgramPciByteTable(pei.Services(), nullptr, nullptr, 0, bytes, 0), EFI_SUCCESS);
  // A null table counts as empty whatever its count says, so nothing is dereferenced and the slot
  // is not used.
  EXPECT_EQ(ProgramPciByteTable(pei.Services(), nullptr, nullptr, 0, nullptr, 5), EFI_SUCCESS);
  EXPECT_EQ(ProgramPciTable(pei.Services(), nullptr, nullptr, 0, nullptr, 5, 2), EFI_SUCCESS);
  EXPECT_TRUE(ModifyRecorder::calls.empty());
  // With an empty slot, the single call and both walks report that the service is not there yet.
  pei.Table().PciCfg = nullptr;
  EXPECT_EQ(ModifyPciConfig(pei.Services(), 0, 0, 1, 1), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(ProgramPciTable(pei.Services(), nullptr, nullptr, 0, words, 1, 2), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(ProgramPciByteTable(pei.Services(), nullptr, nullptr, 0, bytes, 1), EFI_NOT_AVAILABLE_YET);
}

TEST_F(RegisterTableTest, EntryInstallsThePpi) {
  EXPECT_EQ(PciRegisterTableEntry(nullptr, pei.Services()), EFI_SUCCESS);
  // Stops the test here if nothing was installed, since the lines below index the list.
  ASSERT_EQ(pei.Installed().size(), 1u);
  EXPECT_EQ(pei.Installed()[0]->Flags, 0x80000010u);
  EXPECT_EQ(std::memcmp(pei.Installed()[0]->Guid, &gPciRegisterTablePpiGuid, 16), 0);
  auto* ppi = static_cast<PCI_REGISTER_TABLE_PPI*>(pei.Installed()[0]->Ppi);
  // The PPI carries the very functions that the tests above call directly.
  EXPECT_EQ(ppi->ProgramPciByteTable, ProgramPciByteTable);
  EXPECT_EQ(ppi->ProgramPciTable, ProgramPciTable);
}

}  // namespace
