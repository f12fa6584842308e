// SPDX-License-Identifier: MIT
// The device models behind the LPC bridge and the debug ports: what firmware sees when it touches
// them, with and without the chips present and decoded.
#include <gtest/gtest.h>

#include "platform/hw/hw.h"
#include "sim/machine.h"

namespace {

// Exercises the simulated devices through the same port calls that firmware uses, then compares
// the values read with the state recorded in the models. Every test starts from sim::Reset, where
// the chips behind the bridge are absent and their ports not decoded. A chip answers only when it
// is present and the bridge decodes its port, so tests switch these on separately to see each
// condition fail alone. The two helpers change the bridge registers directly, without
// configuration cycles.
class LpcDevicesTest : public testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void Lpc16(int reg, uint16_t v) {
    auto* f = sim::M().pci.Function(0, 31, 0);
    (*f)[reg] = uint8_t(v);
    (*f)[reg + 1] = uint8_t(v >> 8);
  }
  void Lpc32(int reg, uint32_t v) {
    Lpc16(reg, uint16_t(v));
    Lpc16(reg + 2, uint16_t(v >> 16));
  }
};

TEST_F(LpcDevicesTest, TagPortKeepsEveryLaneAndTheDwordTags) {
  hw::Out32(0xE0, 0x50454930);
  hw::Out8(0xE2, 0x41);
  auto& p = sim::M().portE0;
  // Only the dword write counts as a tag, while the byte list takes both writes in order. The
  // dword is split from its low byte up: 0x30 is '0' and 0x50 is 'P'.
  EXPECT_EQ(p.Tags(), std::vector<uint32_t>{0x50454930});
  EXPECT_EQ(p.bytes, (std::vector<uint8_t>{'0', 'I', 'E', 'P', 0x41}));
  EXPECT_EQ(p.writes.size(), 2u);
}

TEST_F(LpcDevicesTest, AbsentSuperIoReadsAllOnes) {
  // The port is decoded here, so the all-ones answers come from the missing chip and not from a
  // closed window.
  Lpc16(0x82, 1u << 12);
  hw::Out8(0x2E, 0x55);
  hw::Out8(0x2E, 0x07);
  EXPECT_EQ(hw::In8(0x2E), 0xFF);
  EXPECT_EQ(hw::In8(0x2F), 0xFF);
  EXPECT_TRUE(sim::M().superIo.configWrites.empty());
}

TEST_F(LpcDevicesTest, SuperIoAnswersInConfigModeThroughTheDecode) {
  auto& sio = sim::M().superIo;
  sio.present = true;
  sio.SetReg(0x0C, 0x70, 0x12);
  hw::Out8(0x2E, 0x55);
  EXPECT_FALSE(sio.configMode);  // 0x2E not decoded yet
  Lpc16(0x82, 1u << 12);
  EXPECT_EQ(hw::In8(0x2F), 0xFF);  // not in configuration mode
  // The key has to be sent again: the first 0x55 never reached the chip because the port was
  // closed.
  hw::Out8(0x2E, 0x55);
  hw::Out8(0x2E, 0x07);
  hw::Out8(0x2F, 0x0C);
  hw::Out8(0x2E, 0x70);
  EXPECT_EQ(hw::In8(0x2F), 0x12);
  hw::Out8(0x2F, 0x3F);
  hw::Out8(0x2E, 0xAA);
  hw::Out8(0x2F, 0x99);  // lost: configuration mode is over
  EXPECT_EQ(sio.Reg(0x0C, 0x70), 0x3F);
  using W = sim::SuperIo::ConfigWrite;
  // Only data writes are logged, each with the logical device selected at that moment. The first
  // still shows 0xFF because it is the write that selects 0x0C.
  EXPECT_EQ(sio.configWrites, (std::vector<W>{{0xFF, 0x07, 0x0C}, {0x0C, 0x70, 0x3F}}));
}

TEST_F(LpcDevicesTest, GenericRangeDecodeFollowsBaseAndMask) {
  auto& pci = sim::M().pci;
  EXPECT_FALSE(pci.LpcDecodes(0xA00));
  Lpc32(0x8C, (0x7Cu << 16) | 0xA00);  // not enabled
  EXPECT_FALSE(pci.LpcDecodes(0xA00));
  Lpc32(0x8C, (0x7Cu << 16) | 0xA00 | 1);
  EXPECT_TRUE(pci.LpcDecodes(0xA00));
  // The mask covers address bits 6:2, and bits 1:0 are never compared, so 0xA00 to 0xA7F match and
  // 0xA80 differs in bit 7.
  EXPECT_TRUE(pci.LpcDecodes(0xA7F));
  EXPECT_FALSE(pci.LpcDecodes(0xA80));
  EXPECT_FALSE(pci.LpcDecodes(0x9FF));
  Lpc32(0x84, 0x2F8 | 1);  // 4 bytes
  EXPECT_TRUE(pci.LpcDecodes(0x2FB));
  EXPECT_FALSE(pci.LpcDecodes(0x2FC));
}

TEST_F(LpcDevicesTest, MailboxTransactionAndDoneBit) {
  auto& bc = sim::M().boardController;
  EXPECT_EQ(hw::In8(0xA01), 0xFF);  // absent
  bc.present = true;
  EXPECT_EQ(hw::In8(0xA01), 0xFF);  // present, not decoded
  Lpc32(0x84, (0x7Cu << 16) | 0xA00 | 1);
  EXPECT_EQ(hw::In8(0xA01), 0x00);
  // The value written to 0xA02 decides what 0xA04 means: the command after 0x00, the data after
  // 0x04. Bit 0 of the command marks a write, so only then is data sent. The write to 0xA00 comes
  // last because it starts the transaction with what has been loaded.
  auto transact = [](uint8_t command, uint16_t reg, uint8_t data) {
    hw::Out8(0xA02, 0x00);
    hw::Out8(0xA04, command);
    hw::Out8(0xA02, 0x04);
    if (command & 1) hw::Out8(0xA04, data);
    hw::Out8(0xA06, uint8_t(reg));
    hw::Out8(0xA07, uint8_t(reg >> 8));
    hw::Out8(0xA00, 0x01);
  };
  transact(3, 0x1D6, 0x5A);
  EXPECT_EQ(hw::In8(0xA01) & 1, 1);
  hw::Out8(0xA01, 0x01);  // write 1 to clear
  EXPECT_EQ(hw::In8(0xA01) & 1, 0);
  transact(2, 0x1D6, 0);
  // The selector is still 0x04 from the transaction, so 0xA04 now returns the data that was read.
  EXPECT_EQ(hw::In8(0xA04), 0x5A);
  using T = sim::BoardController::Transaction;
  EXPECT_EQ(bc.transactions, (std::vector<T>{{0x1D6, 3, 0x5A}, {0x1D6, 2, 0x5A}}));
  bc.stuck = true;
  // The done bit of the previous read is still set and has to be cleared first, or the check below
  // would see the old one.
  hw::Out8(0xA01, 0x01);
  transact(3, 0x10, 1);
  EXPECT_EQ(hw::In8(0xA01) & 1, 0);
}

TEST_F(LpcDevicesTest, FatalSignalStartsAtItsFirstZero) {
  auto& p = sim::M().portA65;
  hw::Out8(0xA65, 0x0F);  // board set-up
  EXPECT_FALSE(p.Started());
  EXPECT_EQ(p.prelude, std::vector<uint8_t>{0x0F});
  hw::Out8(0xA65, 0x00);
  hw::Out8(0xA65, 0x03);
  EXPECT_TRUE(p.Started());
  EXPECT_EQ(p.TotalWrites(), 2u);
  EXPECT_EQ(p.runs.front().value, 0x00);
  // Writes before the signal are in the port log; the signal's own are not.
  int logged = 0;
  for (const auto& a : sim::M().ioLog) logged += a.write && a.port == 0xA65;
  EXPECT_EQ(logged, 2);
}

TEST_F(LpcDevicesTest, UartBusyReadsAfterEachByte) {
  auto& u = sim::M().com1;
  u.busyReadsPerByte = 2;
  hw::Out8(0x3F8, 'a');
  // Bit 5 stays clear for the two configured reads and is set on the third; each poll counts as a
  // status read, which makes three.
  EXPECT_EQ(hw::In8(0x3FD) & 0x20, 0);
  EXPECT_EQ(hw::In8(0x3FD) & 0x20, 0);
  EXPECT_EQ(hw::In8(0x3FD) & 0x20, 0x20);
  EXPECT_EQ(u.lineStatusReads, 3u);
}

}  // namespace
