// SPDX-License-Identifier: MIT
// Board early initialisation against the modelled Super I/O chip and board controller, and against
// the q35 case where neither answers: the port sequences, the mailbox traffic, and the bounded wait.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/board.h"
#include "platform/pci.h"
#include "sim/machine.h"
#include "tests/support/io_trace.h"

namespace {

using peitest::In;
using peitest::Io;
using peitest::IoBetween;
using peitest::Out;
using Transaction = sim::BoardController::Transaction;

// The modelled machine is shared state reached through sim::M(), so each test begins from a reset
// with both devices fitted and the LPC windows closed. BoardEarlyInit opens the windows itself; a
// test that calls BoardControllerAccess directly has to open the mailbox first if the controller
// is to answer.
class BoardInitTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    sim::M().superIo.present = true;
    sim::M().boardController.present = true;
  }
  // 128 bytes from 0xA00 end at 0xA7F, which takes in the mailbox ports 0xA00 to 0xA08.
  void OpenMailboxDecode() { ASSERT_EQ(SetLpcGenericDecode(0xA00, 128, 1), EFI_SUCCESS); }
  // Accesses of the Super I/O sequence: the configuration port and the board-controller port in it.
  static std::vector<Io> SuperIoSequence() {
    std::vector<Io> out;
    // The range from 0x2E to 0xA65 also spans the mailbox ports, so the filter drops that traffic
    // and keeps the order of the rest.
    for (const Io& a : IoBetween(0x2E, 0xA65))
      if (a.port == 0x2E || a.port == 0x2F || a.port == 0xA65) out.push_back(a);
    return out;
  }
};

// Index/data pairs of the Super I/O table, as written.
std::vector<Io> Pairs(std::initializer_list<std::pair<uint8_t, uint8_t>> regs) {
  // The index write must precede its data write: {0x07, 0x3F} becomes 0x07 to port 0x2E, then 0x3F
  // to port 0x2F.
  std::vector<Io> out;
  for (auto [r, v] : regs) {
    out.push_back(Out(0x2E, r));
    out.push_back(Out(0x2F, v));
  }
  return out;
}

TEST_F(BoardInitTest, SuperIoSequenceIsTheTableInOrder) {
  // A known starting value shows that register 0x24 is modified and not overwritten: 0x41 & 0xFB
  // is 0x41, and | 0x04 gives the 0x45 expected below.
  sim::M().superIo.SetReg(0, 0x24, 0x41);
  EXPECT_EQ(BoardEarlyInit(nullptr, nullptr), EFI_SUCCESS);
  std::vector<Io> want = {Out(0x2E, 0x55)};
  auto add = [&](std::vector<Io> v) { want.insert(want.end(), v.begin(), v.end()); };
  add(Pairs({{0x07, 0x3F}}));
  add({Out(0x2E, 0x24), In(0x2F), Out(0x2F, 0x45)});
  add(Pairs({{0x07, 0x0C}, {0x64, 0x0F}, {0x65, 0x80}, {0x66, 0x00}, {0x67, 0x0A}, {0x07, 0x0C}, {0x79, 0x81},
             {0x7A, 0x60}, {0x7B, 0x00}, {0x41, 0x01}, {0x4C, 0x81}, {0x07, 0x01}, {0x30, 0x01}, {0x07, 0x01},
             {0xF0, 0x00}, {0x07, 0x0C}, {0x70, 0x3F}, {0x71, 0x8A}, {0x72, 0x40}, {0x73, 0x0A}}));
  add({In(0xA65), Out(0xA65, 0x0F), Out(0x2E, 0xAA)});
  EXPECT_EQ(SuperIoSequence(), want);

  // The first I/O write after the LPC windows is the configuration-mode key.
  const auto& log = sim::M().ioLog;
  // Ports from 0xCF8 up are skipped because PCI configuration writes, which open the LPC windows,
  // go through 0xCF8 and 0xCFC.
  auto first = std::find_if(log.begin(), log.end(), [](const sim::IoAccess& a) { return a.write && a.port < 0xCF8; });
  ASSERT_NE(first, log.end());
  EXPECT_EQ(first->port, 0x2E);
  EXPECT_EQ(first->value, 0x55u);

  // What the chip holds afterwards.
  const sim::SuperIo& sio = sim::M().superIo;
  EXPECT_EQ(sio.Reg(0, 0x24), 0x45);
  EXPECT_EQ(sio.Reg(0x0C, 0x67), 0x0A);
  EXPECT_EQ(sio.Reg(0x0C, 0x4C), 0x81);
  EXPECT_EQ(sio.Reg(0x0C, 0x73), 0x0A);
  EXPECT_EQ(sio.Reg(0x01, 0x30), 0x01);
  EXPECT_EQ(sio.Reg(0x01, 0xF0), 0x00);
  EXPECT_EQ(sio.modeEntries, 1);
  EXPECT_EQ(sio.modeExits, 1);
  EXPECT_FALSE(sio.configMode);
  EXPECT_EQ(sim::M().portA65.prelude, std::vector<uint8_t>{0x0F});
}

TEST_F(BoardInitTest, LpcWindowsOpenConfigPortKeyboardAndMailbox) {
  BoardEarlyInit(nullptr, nullptr);
  auto* lpc = sim::M().pci.Function(0, 31, 0);
  uint16_t enables;
  uint32_t range1;
  std::memcpy(&enables, lpc->data() + 0x82, 2);
  std::memcpy(&range1, lpc->data() + 0x84, 4);
  EXPECT_EQ(enables, (1u << 12) | (1u << 10));
  // The upper half is the mask of address bits the window ignores: 128 - 1 is 0x7F, and without
  // its low two bits 0x7C. Bit 0 enables the range, so it covers 0xA00 to 0xA7F.
  EXPECT_EQ(range1, (0x7Cu << 16) | 0xA00 | 1);
  EXPECT_TRUE(sim::M().pci.LpcDecodes(0xA7F));
  EXPECT_FALSE(sim::M().pci.LpcDecodes(0xA80));
}

TEST_F(BoardInitTest, BoardControllerReceivesBothTablesAndTheFinalWrites) {
  BoardEarlyInit(nullptr, nullptr);
  std::vector<Transaction> want;
  const std::pair<uint16_t, uint8_t> tableA[] = {
      {0x08CC, 0x13}, {0x08D0, 0x13}, {0x088C, 0x10}, {0x0890, 0x10}, {0x0894, 0x10}, {0x0898, 0x12}, {0x089C, 0x12},
      {0x08A0, 0x10}, {0x08A4, 0x12}, {0x08A8, 0x10}, {0x0820, 0x12}, {0x0824, 0x12}, {0x0878, 0x12}, {0x0880, 0x12},
      {0x0884, 0x12}, {0x08E4, 0x12}, {0x083C, 0x10}, {0x0840, 0x10}, {0x0844, 0x10}, {0x0848, 0x10}, {0x084C, 0x10},
      {0x0850, 0x10}, {0x0814, 0x13}, {0x0950, 0x03}, {0x1150, 0x01}};
  const std::pair<uint16_t, uint8_t> tableB[] = {{0x00F8, 0x10}, {0x00F9, 0x00}, {0x00F0, 0x30}, {0x00FA, 0x00},
                                                 {0x00FB, 0x00}, {0x00EA, 0x00}, {0x00EB, 0x00}, {0x00EF, 0x7C},
                                                 {0x0005, 0x0F}, {0x0014, 0x00}, {0x0018, 0x2F}, {0x0019, 0x2F},
                                                 {0x001A, 0x2F}, {0x001B, 0x2F}};
  for (auto [r, d] : tableA) want.push_back({r, 5, d});
  for (auto [r, d] : tableB) want.push_back({r, 3, d});
  // The order counts here: register 0x000B is written twice, 0x01 before and 0x03 after the 0x003F
  // write, and the last value is the one that stays.
  want.push_back({0x000B, 3, 0x01});
  want.push_back({0x003F, 9, 0x32});
  want.push_back({0x000B, 3, 0x03});
  want.push_back({0x0581, 3, 0xFF});
  EXPECT_EQ(sim::M().boardController.transactions, want);
  EXPECT_EQ(sim::M().boardController.registers[0x000B], 0x03);
}

TEST_F(BoardInitTest, WriteTransactionMailboxTraffic) {
  OpenMailboxDecode();
  size_t from = sim::M().ioLog.size();
  UINT8 data = 1;
  EXPECT_EQ(BoardControllerAccess(0x1D6, &data, 3), EFI_SUCCESS);
  // Port 0xA04 is used twice, first for the command 3 and then, after 0xA02 changes from 0 to 4,
  // for the data byte 1. Register 0x1D6 is split into 0xD6 at 0xA06 and 0x01 at 0xA07.
  EXPECT_EQ(IoBetween(0xA00, 0xA08, from),
            (std::vector<Io>{In(0xA01), Out(0xA01, 0x00), Out(0xA02, 0x00), Out(0xA03, 0x80), Out(0xA04, 0x03),
                             Out(0xA05, 0x01), Out(0xA02, 0x04), Out(0xA04, 0x01), Out(0xA06, 0xD6), Out(0xA07, 0x01),
                             Out(0xA00, 0x01), In(0xA01), Out(0xA08, 0x31), Out(0xA00, 0xC0)}));
  EXPECT_EQ(sim::M().boardController.registers[0x1D6], 1);
  // The done bit the transaction left is written back (cleared) by the next one.
  EXPECT_EQ(BoardControllerAccess(0x1D6, &data, 3), EFI_SUCCESS);
  // Counting still starts at the first transaction, whose accesses to 0xA01 are a read, a write
  // and one poll (0 to 2). The second adds its read at 3 and the write-back at 4.
  EXPECT_EQ(IoBetween(0xA01, 0xA01, from)[4], Out(0xA01, 0x01));
}

TEST_F(BoardInitTest, ReadTransactionSendsNoDataAndReturnsAZeroExtendedByte) {
  OpenMailboxDecode();
  sim::M().boardController.registers[0x0581] = 0x9C;
  size_t from = sim::M().ioLog.size();
  // Starting with all bits set proves that the upper byte is cleared and not just left alone.
  UINT16 value = 0xFFFF;
  EXPECT_EQ(BoardControllerAccess(0x0581, &value, 2), EFI_SUCCESS);
  EXPECT_EQ(value, 0x009C);
  int dataWrites = 0;
  for (const Io& a : IoBetween(0xA04, 0xA04, from)) dataWrites += a.write;
  EXPECT_EQ(dataWrites, 1);  // the command only
  EXPECT_EQ(IoBetween(0xA04, 0xA04, from).back(), In(0xA04));
}

TEST_F(BoardInitTest, StuckControllerCostsTheBoundAndTimesOut) {
  OpenMailboxDecode();
  sim::M().boardController.stuck = true;
  size_t from = sim::M().ioLog.size();
  UINT16 value = 0xFFFF;
  EXPECT_EQ(BoardControllerAccess(0x0581, &value, 2), EFI_TIMEOUT);
  // The caller's variable is zeroed even though the transaction failed, so the starting 0xFFFF
  // does not survive.
  EXPECT_EQ(value, 0);
  std::vector<Io> a = IoBetween(0xA00, 0xA08, from);
  EXPECT_EQ(std::count(a.begin(), a.end(), In(0xA01)), 1 + 4095);
  // The mailbox is closed all the same, and the data port is not read.
  EXPECT_EQ(std::vector<Io>(a.end() - 2, a.end()), (std::vector<Io>{Out(0xA08, 0x31), Out(0xA00, 0xC0)}));
}

TEST_F(BoardInitTest, StuckControllerBoundsTheWholeInit) {
  sim::M().boardController.stuck = true;
  // A timeout is reported but does not cut the sequence short: the 25 and 14 table entries and the
  // 4 final writes, 43 in all, are still sent.
  EXPECT_EQ(BoardEarlyInit(nullptr, nullptr), EFI_TIMEOUT);
  std::vector<Io> a = IoBetween(0xA01, 0xA01);
  // 43 transactions: one acknowledge read and kBcDonePolls polls each.
  EXPECT_EQ(std::count(a.begin(), a.end(), In(0xA01)), 43 * (1 + 4095));
  EXPECT_EQ(sim::M().boardController.transactions.size(), 43u);
}

TEST_F(BoardInitTest, NothingAnswersOnQ35AndInitStillCompletes) {
  sim::M().superIo.present = false;
  sim::M().boardController.present = false;
  EXPECT_EQ(BoardEarlyInit(nullptr, nullptr), EFI_SUCCESS);  // 0xFF has the done bit set
  std::vector<Io> seq = SuperIoSequence();
  // Index 5 follows the key, the two writes of the 0x07 pair, the index write of 0x24 and its
  // read.
  EXPECT_EQ(seq[5], Out(0x2F, 0xFF));  // register 0x24 from a floating bus: 0xFF & 0xFB | 0x04
  std::vector<Io> polls = IoBetween(0xA01, 0xA01);
  // Each transaction makes one acknowledge read and a single poll, since the first 0xFF already
  // looks done.
  EXPECT_EQ(std::count(polls.begin(), polls.end(), In(0xA01)), 2 * 43);
  EXPECT_TRUE(sim::M().boardController.transactions.empty());
}

TEST_F(BoardInitTest, DevicesAnswerOnlyThroughAnOpenDecode) {
  UINT8 data = 7;
  // No window has been opened in this test, so success here comes from the undriven bus and not
  // from the controller.
  EXPECT_EQ(BoardControllerAccess(0x10, &data, 3), EFI_SUCCESS);  // reads 0xFF: nothing decoded
  EXPECT_TRUE(sim::M().boardController.transactions.empty());
  hw::Out8(0x2E, 0x55);
  // The key went to a closed window, so the chip is fitted but never saw it.
  EXPECT_FALSE(sim::M().superIo.configMode);
  EXPECT_EQ(hw::In8(0x2F), 0xFF);
}

}  // namespace
