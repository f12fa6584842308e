// SPDX-License-Identifier: MIT
// LPC bridge decode windows: the generic ranges and the fixed device windows, as the bridge's
// configuration registers end up.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/pci.h"
#include "sim/machine.h"
#include "tests/support/io_trace.h"

namespace {

// Drives the bridge decode functions and compares the configuration registers of bus 0, device 31,
// function 0 with exact expected values. The helpers read and write the simulated register bytes
// directly, so test set-up and checks leave no bus cycles. Written() therefore lists only what the
// code under test wrote. Two parameterized suites cover the generic ranges at 0x84 to 0x90 and the
// fixed windows in 0x80 and 0x82, and the last tests cover the cases where a device or a plain
// base ends up in one or the other.
class LpcDecodeTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    lpc = sim::M().pci.Function(0, 31, 0);
  }
  uint32_t Reg32(int r) {
    uint32_t v;
    std::memcpy(&v, lpc->data() + r, 4);
    return v;
  }
  uint16_t Reg16(int r) { return uint16_t(Reg32(r)); }
  void Set32(int r, uint32_t v) { std::memcpy(lpc->data() + r, &v, 4); }
  void Set16(int r, uint16_t v) { std::memcpy(lpc->data() + r, &v, 2); }
  // Configuration writes made to the bridge, by register.
  std::vector<uint16_t> Written() {
    std::vector<uint16_t> regs;
    for (const auto& c : sim::M().pci.cycles)
      if (c.write && c.bus == 0 && c.dev == 31 && c.fn == 0) regs.push_back(c.offset);
    return regs;
  }
  std::vector<uint8_t>* lpc;
};

struct GenericCase {
  const char* name;
  UINT16 base;
  UINT16 size;
  uint32_t value;  // written to the first free range
};

class GenericRange : public LpcDecodeTest, public testing::WithParamInterface<GenericCase> {};

TEST_P(GenericRange, EnableWritesBaseMaskAndEnable) {
  const GenericCase& c = GetParam();
  // Bit 0 marks a range as enabled, so the search has to pass over 0x84 and settle on 0x88.
  Set32(0x84, 0x00000681);  // range 1 taken
  EXPECT_EQ(SetLpcGenericDecode(c.base, c.size, 1), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x88), c.value);
  // All four ranges are read, in order, before the one write.
  std::vector<uint16_t> reads;
  for (const auto& cy : sim::M().pci.cycles)
    if (!cy.write) reads.push_back(cy.offset);
  EXPECT_EQ(reads, (std::vector<uint16_t>{0x84, 0x88, 0x8C, 0x90}));
  EXPECT_EQ(Written(), std::vector<uint16_t>{0x88});
}

// The expected value is base, mask in bits 23:16 and enable in bit 0. The size is rounded up to a
// power of two of at least 4 and the mask is (size - 1) without its two low bits: 128 gives 0x7C,
// 5 becomes 8 and gives 4, 1 becomes 4 and gives 0. Base 0xA3F with size 64 loses its low six bits
// and becomes 0xA00.
INSTANTIATE_TEST_SUITE_P(
    LpcDecode, GenericRange,
    testing::Values(GenericCase{"BoardController128", 0xA00, 128, (0x7Cu << 16) | 0xA00 | 1},
                    GenericCase{"Serial8", 0x2F8, 8, 0x2F8u | 0x40000 | 1},
                    GenericCase{"Size5IsSize8", 0x2F8, 5, 0x2F8u | 0x40000 | 1},
                    GenericCase{"Size1IsSize4", 0x2F8, 1, 0x2F8u | 1},
                    GenericCase{"Size256", 0x1000, 256, (0xFCu << 16) | 0x1000 | 1},
                    GenericCase{"BaseBitsInsideTheMaskDropped", 0xA3F, 64, (0x3Cu << 16) | 0xA00 | 1}),
    [](const testing::TestParamInfo<GenericCase>& i) { return std::string(i.param.name); });

TEST_F(LpcDecodeTest, GenericRangeErrorsWriteNothing) {
  // 256 bytes is the largest window the mask can express, so 257 gets a different status from the
  // meaningless size 0.
  EXPECT_EQ(SetLpcGenericDecode(0xA00, 257, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(SetLpcGenericDecode(0xA00, 0, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetLpcGenericDecode(0xA00, 16, 0), EFI_NOT_FOUND);
  // Fills all four ranges with enabled 8-byte windows at other bases, for example 0x00040841 in
  // 0x84, so that none is free.
  for (int r = 0x84; r <= 0x90; r += 4) Set32(r, 0x00040001 | (r << 4));
  EXPECT_EQ(SetLpcGenericDecode(0xA00, 16, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Written().empty());
}

TEST_F(LpcDecodeTest, EnablingTwiceTakesTwoRangesAndDisableFreesTheMatchingOne) {
  EXPECT_EQ(SetLpcGenericDecode(0xA00, 128, 1), EFI_SUCCESS);
  EXPECT_EQ(SetLpcGenericDecode(0xA00, 128, 1), EFI_SUCCESS);
  // An identical window that is already open is not recognised; the second call spends another
  // range on it.
  EXPECT_EQ(Reg32(0x84), Reg32(0x88));
  EXPECT_EQ(SetLpcGenericDecode(0x2F8, 8, 1), EFI_SUCCESS);
  EXPECT_EQ(SetLpcGenericDecode(0x2F8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x8C), 0u);
  // Disable stops at the first match: 0x84 is cleared while its twin in 0x88 stays open, so each
  // enable needs its own disable.
  EXPECT_EQ(SetLpcGenericDecode(0xA00, 128, 0), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x84), 0u);
  EXPECT_NE(Reg32(0x88), 0u);
}

// One call and both fixed-window registers in full, so a case also fails if a neighbouring field
// changes. Base 0 asks to close the window, where the type supports that.
struct DeviceCase {
  const char* name;
  UINT16 base;
  UINT8 index;
  UINT32 type;
  uint16_t before80, before82;  // register values before the call
  EFI_STATUS status;
  uint16_t after80, after82;
};

class DeviceWindow : public LpcDecodeTest, public testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceWindow, SetsItsFieldsOrRefuses) {
  const DeviceCase& c = GetParam();
  Set16(0x80, c.before80);
  Set16(0x82, c.before82);
  EXPECT_EQ(SetLpcDeviceDecode(c.base, c.index, c.type), c.status);
  EXPECT_EQ(Reg16(0x80), c.after80);
  EXPECT_EQ(Reg16(0x82), c.after82);
  if (c.status == EFI_UNSUPPORTED) {
    EXPECT_TRUE(Written().empty());
  }
  EXPECT_EQ(Reg32(0x84), 0u);
}

// In SecondSerial, index 1 owns bits 6:4 of 0x80, so 0x0070 becomes 0x0010, and its enable is bit
// 1 of 0x82. Closing clears only the enable bit: CloseSecondSerial takes 0x82 from 0x0003 to
// 0x0001 and leaves the address field in 0x80 alone.
INSTANTIATE_TEST_SUITE_P(
    LpcDecode, DeviceWindow,
    testing::Values(
        DeviceCase{"SecondSerial", 0x2F8, 1, 6, 0x0070, 0x0000, EFI_SUCCESS, 0x0010, 0x0002},
        DeviceCase{"FirstSerialIndex7", 0x3E8, 0, 6, 0x0003, 0x0000, EFI_SUCCESS, 0x0007, 0x0001},
        DeviceCase{"SerialNotInList", 0x3E0, 0, 6, 0x0000, 0x0000, EFI_UNSUPPORTED, 0x0000, 0x0000},
        DeviceCase{"CloseSecondSerial", 0, 1, 6, 0x0010, 0x0003, EFI_SUCCESS, 0x0010, 0x0001},
        DeviceCase{"CloseThirdSerialChangesNothing", 0, 2, 6, 0x0010, 0x0003, EFI_SUCCESS, 0x0010, 0x0003},
        DeviceCase{"Floppy370", 0x370, 0, 1, 0x0000, 0x0000, EFI_SUCCESS, 0x1000, 0x0008},
        DeviceCase{"FloppyNotInList", 0x3F2, 0, 1, 0, 0, EFI_UNSUPPORTED, 0, 0},
        DeviceCase{"CloseFloppy", 0, 0, 1, 0x1000, 0xFFFF, EFI_SUCCESS, 0x1000, 0xFFF7},
        DeviceCase{"Parallel3BC", 0x3BC, 0, 7, 0x0100, 0x0000, EFI_SUCCESS, 0x0200, 0x0004},
        DeviceCase{"KeyboardTypes", 0x60, 0, 5, 0x0000, 0x0000, EFI_SUCCESS, 0x0000, 0x0400},
        DeviceCase{"CloseKeyboard", 0, 0, 3, 0x0000, 0x0400, EFI_SUCCESS, 0x0000, 0x0000},
        DeviceCase{"Game208", 0x208, 0, 8, 0, 0, EFI_SUCCESS, 0, 0x0200},
        DeviceCase{"GameOther", 0x300, 0, 8, 0, 0, EFI_UNSUPPORTED, 0, 0},
        DeviceCase{"CloseGame", 0, 0, 8, 0, 0x0300, EFI_SUCCESS, 0, 0},
        DeviceCase{"ConfigPort4E", 0x4E, 0, 255, 0, 0, EFI_SUCCESS, 0, 0x2000},
        DeviceCase{"ConfigPortOther", 0x60, 0, 255, 0, 0, EFI_UNSUPPORTED, 0, 0},
        DeviceCase{"ConfigPortClose", 0, 0, 255, 0, 0x1000, EFI_UNSUPPORTED, 0, 0x1000},
        DeviceCase{"UnknownType", 0x3F8, 0, 9, 0, 0, EFI_UNSUPPORTED, 0, 0}),
    [](const testing::TestParamInfo<DeviceCase>& i) { return std::string(i.param.name); });

TEST_F(LpcDecodeTest, ThirdSerialTakesAGenericRange) {
  EXPECT_EQ(SetLpcDeviceDecode(0x2E8, 2, 6), EFI_SUCCESS);
  // Serial index 2 has no field in 0x80, so its eight ports are opened as a generic window,
  // 0x000402E9.
  EXPECT_EQ(Reg32(0x84), 0x2E8u | 0x40000 | 1);
  EXPECT_EQ(Written(), std::vector<uint16_t>{0x84});
}

TEST_F(LpcDecodeTest, DecodeRoutesTypes) {
  EXPECT_EQ(SetLpcDecode(0x2E, 2, 255), EFI_SUCCESS);  // the configuration port, no generic range
  EXPECT_EQ(Reg16(0x82), 0x1000);
  EXPECT_EQ(Reg32(0x84), 0u);
  // Same type as above, but this base is no configuration port, so the call falls through to a
  // generic range.
  EXPECT_EQ(SetLpcDecode(0xA00, 128, 255), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x84), (0x7Cu << 16) | 0xA00 | 1);
  // Size 0 is accepted here because a fixed window does not use it; bit 10 joins the bit 12 set
  // earlier, giving 0x1400.
  EXPECT_EQ(SetLpcDecode(0x60, 0, 2), EFI_SUCCESS);
  EXPECT_EQ(Reg16(0x82), 0x1400);
}

}  // namespace
