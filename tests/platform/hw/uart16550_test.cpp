// SPDX-License-Identifier: MIT
// The 16550 driver: the divisor and framing writes in order, refused divisors that leave the port
// alone, and a transmit wait that ends after exactly the poll count it was given.
#include <gtest/gtest.h>

#include "platform/hw/uart16550.h"
#include "sim/machine.h"
#include "tests/support/io_trace.h"

namespace {

using peitest::In;
using peitest::Io;
using peitest::IoBetween;
using peitest::Out;

class UartTest : public testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

TEST_F(UartTest, InitSetsTheDivisorThenEightDataBitsTwoStopBits) {
  struct Case {
    UINT32 clock, baud;
    UINT8 low, high;
  };
  const Case cases[] = {
      {1843200, 115200, 0x01, 0x00},  // the PC's clock at full rate
      {1843200, 9600, 0x0C, 0x00},
      {1843200, 50, 0x00, 0x09},      // 2304
      {1843200, 100000, 0x02, 0x00},  // 1.152 rounded up
  };
  for (const Case& c : cases) {
    sim::Reset();
    EXPECT_EQ(hw::UartInit(0x3F8, c.clock, c.baud), EFI_SUCCESS);
    EXPECT_EQ(IoBetween(0x3F8, 0x3FF),
              (std::vector<Io>{Out(0x3FB, 0x87), Out(0x3F8, c.low), Out(0x3F9, c.high), Out(0x3FB, 0x07)}))
        << c.baud << " baud";
  }
}

TEST_F(UartTest, DivisorsOutOfRangeAreRefusedWithoutTouchingThePort) {
  EXPECT_EQ(hw::UartInit(0x3F8, 1843200, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hw::UartInit(0x3F8, 0, 115200), EFI_INVALID_PARAMETER);   // divisor 0
  EXPECT_EQ(hw::UartInit(0x3F8, 1843200, 1), EFI_INVALID_PARAMETER);  // 115200 does not fit 16 bits
  EXPECT_TRUE(IoBetween(0x3F8, 0x3FF).empty());
}

TEST_F(UartTest, PutByteWritesOnceTheTransmitterIsEmpty) {
  sim::M().com1.busyReadsPerByte = 3;
  EXPECT_TRUE(hw::UartPutByte(0x3F8, 'a', 10));
  EXPECT_TRUE(hw::UartPutByte(0x3F8, 'b', 10));  // three busy reads, then empty on the fourth
  EXPECT_EQ(sim::M().com1.tx, "ab");
  EXPECT_EQ(IoBetween(0x3F8, 0x3FF), (std::vector<Io>{In(0x3FD), Out(0x3F8, 'a'), In(0x3FD), In(0x3FD), In(0x3FD),
                                                       In(0x3FD), Out(0x3F8, 'b')}));
}

TEST_F(UartTest, ATransmitterThatNeverEmptiesCostsExactlyThePollCount) {
  sim::M().com1.stuckBusy = true;
  EXPECT_FALSE(hw::UartPutByte(0x3F8, 'x', 7));
  EXPECT_EQ(sim::M().com1.lineStatusReads, 7u);
  EXPECT_EQ(sim::M().com1.tx, "");
  EXPECT_FALSE(hw::UartPutByte(0x3F8, 'x', 0));
  EXPECT_EQ(sim::M().com1.lineStatusReads, 7u);
}

}  // namespace
