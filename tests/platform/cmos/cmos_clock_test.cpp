// SPDX-License-Identifier: MIT
// The manager's clock: BCD time from the RTC, read until two readings agree, set with updates halted,
// and refused when a value is no calendar time.
#include <gtest/gtest.h>

#include "tests/platform/cmos/cmos_fixture.h"

namespace {

using cmostest::CmosTest;

// Base of the clock tests. The manager is created first and the clock registers are set
// afterwards, so whatever creation writes cannot disturb them. The port log is cleared last in
// SetUp(), which lets RegistersWritten() list just the writes of the test itself.
class CmosClockTest : public CmosTest {
 protected:
  void SetUp() override {
    CmosTest::SetUp();
    m = CreateCmosManager(Services());
    ASSERT_NE(m, nullptr);
    sim::M().ioLog.clear();
  }
  // Century, year, month, day, hours, minutes, seconds as the clock holds them (BCD).
  static void SetClock(uint8_t century, uint8_t year, uint8_t month, uint8_t day, uint8_t hours, uint8_t minutes,
                       uint8_t seconds) {
    // BCD keeps one decimal digit in each half byte, so the hex literal reads like the decimal
    // number: 0x20 and 0x24 stand for the year 2024.
    Reg(0x32) = century;
    Reg(0x09) = year;
    Reg(0x08) = month;
    Reg(0x07) = day;
    Reg(0x04) = hours;
    Reg(0x02) = minutes;
    Reg(0x00) = seconds;
  }
  // Takes plain decimal values, unlike SetClock(). Fields not named here, such as the time zone,
  // are zero.
  static EFI_TIME Time(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second) {
    EFI_TIME t{};
    t.Year = year;
    t.Month = month;
    t.Day = day;
    t.Hour = hour;
    t.Minute = minute;
    t.Second = second;
    return t;
  }
  CMOS_MANAGER* m = nullptr;
};

TEST_F(CmosClockTest, ReadsBcdTime) {
  SetClock(0x20, 0x24, 0x12, 0x31, 0x23, 0x59, 0x58);
  EFI_TIME t;
  // Fills the structure with a pattern so that fields GetTime() leaves alone can be told from
  // fields it sets to zero: Nanosecond must become 0, while TimeZone and Daylight must keep 0xA5.
  std::memset(&t, 0xA5, sizeof(t));
  ASSERT_EQ(GetTime(m, &t), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2024);
  EXPECT_EQ(t.Month, 12);
  EXPECT_EQ(t.Day, 31);
  EXPECT_EQ(t.Hour, 23);
  EXPECT_EQ(t.Minute, 59);
  EXPECT_EQ(t.Second, 58);
  EXPECT_EQ(t.Nanosecond, 0u);
  EXPECT_EQ(t.TimeZone, INT16(0xA5A5));  // not written
  EXPECT_EQ(t.Daylight, 0xA5);
  EXPECT_GT(sim::M().cmos.registerAReads, 0u);  // the update wait ran
}

TEST_F(CmosClockTest, ReadingAcrossATickDoesNotMixTwoTimes) {
  // The clock ticks from 23:59:59 on New Year's Eve right after the date was read: one reading
  // alone would give 2024-12-31 00:00:00.
  SetClock(0x20, 0x24, 0x12, 0x31, 0x23, 0x59, 0x59);
  // The tick falls after the century, year, month and day reads. The first reading mixes both
  // days, the second gives 2025-01-01 00:00:00 and so disagrees, and a further reading that
  // matches the second is needed before the time is accepted.
  sim::M().cmos.tickAfterReads = 4;
  EFI_TIME t;
  ASSERT_EQ(GetTime(m, &t), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2025);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Hour, 0);
  EXPECT_EQ(t.Minute, 0);
  EXPECT_EQ(t.Second, 0);
}

TEST_F(CmosClockTest, ClockThatNeverHoldsStillIsAnError) {
  SetClock(0x20, 0x24, 0x06, 0x15, 0x10, 0x00, 0x00);
  sim::M().cmos.tickEveryRead = true;
  EFI_TIME t;
  EXPECT_EQ(GetTime(m, &t), EFI_DEVICE_ERROR);
  // Seven registers make one reading, and at most four readings are allowed, so a restless clock
  // costs no more than 28 register reads before the error.
  EXPECT_LE(sim::M().cmos.timeReads, 4u * 7u);
}

struct BadClockCase {
  const char* name;
  // Raw register bytes in BCD, in the order that SetClock() takes them.
  uint8_t century, year, month, day, hours, minutes, seconds;
};

class BadClock : public CmosClockTest, public testing::WithParamInterface<BadClockCase> {};

TEST_P(BadClock, IsNoTime) {
  const BadClockCase& c = GetParam();
  SetClock(c.century, c.year, c.month, c.day, c.hours, c.minutes, c.seconds);
  EFI_TIME t{};
  EXPECT_EQ(GetTime(m, &t), EFI_DEVICE_ERROR);
}

// Two kinds of failure are covered. 0xFF and 0x2A contain a half byte above 9 and are not BCD at
// all; the others decode properly but to a month 13, a day 0, an hour 24 or the year 1899, which
// lies below the accepted range.
INSTANTIATE_TEST_SUITE_P(Cmos, BadClock,
                         testing::Values(BadClockCase{"Unpowered", 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                         BadClockCase{"NoBcdDigit", 0x20, 0x2A, 0x01, 0x01, 0x00, 0x00, 0x00},
                                         BadClockCase{"MonthThirteen", 0x20, 0x24, 0x13, 0x01, 0x00, 0x00, 0x00},
                                         BadClockCase{"DayZero", 0x20, 0x24, 0x01, 0x00, 0x00, 0x00, 0x00},
                                         BadClockCase{"HourTwentyFour", 0x20, 0x24, 0x01, 0x01, 0x24, 0x00, 0x00},
                                         BadClockCase{"YearBefore1900", 0x18, 0x99, 0x01, 0x01, 0x00, 0x00, 0x00}),
                         [](const testing::TestParamInfo<BadClockCase>& i) { return std::string(i.param.name); });

TEST_F(CmosClockTest, SetWritesBcdWithUpdatesHalted) {
  // A nonzero start value shows that the other bits of register B survive. Bit 7 halts the
  // updates, so 0x82 is written first and 0x02 at the end.
  Reg(0x0B) = 0x02;
  EFI_TIME t = Time(2031, 7, 4, 9, 8, 7);
  ASSERT_EQ(SetTime(m, &t), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x32), 0x20);
  EXPECT_EQ(Reg(0x09), 0x31);
  EXPECT_EQ(Reg(0x08), 0x07);
  EXPECT_EQ(Reg(0x07), 0x04);
  EXPECT_EQ(Reg(0x04), 0x09);
  EXPECT_EQ(Reg(0x02), 0x08);
  EXPECT_EQ(Reg(0x00), 0x07);
  EXPECT_EQ(Reg(0x0B), 0x02);
  // Register B: halt set before the first time register is written, cleared after the last.
  std::vector<uint8_t> b = RtcWritesTo(0x0B);
  EXPECT_EQ(b, (std::vector<uint8_t>{0x82, 0x02}));
  std::vector<unsigned> order = RegistersWritten();
  // The halt has to enclose all seven time registers; if the clock ticked between two of them, the
  // new time could be altered while half written.
  EXPECT_EQ(order, (std::vector<unsigned>{0x0B, 0x32, 0x09, 0x08, 0x07, 0x04, 0x02, 0x00, 0x0B}));
  EFI_TIME back;
  ASSERT_EQ(GetTime(m, &back), EFI_SUCCESS);
  EXPECT_EQ(back.Year, 2031);
  EXPECT_EQ(back.Second, 7);
}

struct SetCase {
  const char* name;
  UINT16 year;
  // Plain decimal values as in EFI_TIME, not BCD.
  UINT8 month, day, hour, minute, second;
  EFI_STATUS status;
};

class SetTimeRange : public CmosClockTest, public testing::WithParamInterface<SetCase> {};

TEST_P(SetTimeRange, WritesOnlyCalendarTimes) {
  const SetCase& c = GetParam();
  EFI_TIME t = Time(c.year, c.month, c.day, c.hour, c.minute, c.second);
  EXPECT_EQ(SetTime(m, &t), c.status);
  if (EfiError(c.status)) {
    // The whole time is checked before the first write. A refused time must not even set the halt
    // bit, or the clock would be left standing.
    EXPECT_TRUE(RegistersWritten().empty());
  }
}

// The limits 1900 and 9999 are tested from both sides. For February 29, 2024 is divisible by 4 and
// passes, 2023 is not and fails, and 2100 fails because a century year is a leap year only when
// divisible by 400.
INSTANTIATE_TEST_SUITE_P(Cmos, SetTimeRange,
                         testing::Values(SetCase{"MonthThirteen", 2024, 13, 1, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"MonthZero", 2024, 0, 1, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"Year10000", 10000, 1, 1, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"Year1899", 1899, 12, 31, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"Year1900", 1900, 1, 1, 0, 0, 0, EFI_SUCCESS},
                                         SetCase{"Year9999", 9999, 12, 31, 23, 59, 59, EFI_SUCCESS},
                                         SetCase{"DayZero", 2024, 5, 0, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"April31", 2024, 4, 31, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"LeapDay", 2024, 2, 29, 0, 0, 0, EFI_SUCCESS},
                                         SetCase{"NoLeapDay", 2023, 2, 29, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"CenturyNoLeap", 2100, 2, 29, 0, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"Hour24", 2024, 1, 1, 24, 0, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"Minute60", 2024, 1, 1, 0, 60, 0, EFI_INVALID_PARAMETER},
                                         SetCase{"Second60", 2024, 1, 1, 0, 0, 60, EFI_INVALID_PARAMETER}),
                         [](const testing::TestParamInfo<SetCase>& i) { return std::string(i.param.name); });

// Clock registers lie below the managed range, so buffer mode must not catch them: the year 2030
// has to appear as 0x20 and 0x30 in the hardware at once, without leaving buffer mode.
TEST_F(CmosClockTest, ClockBypassesTheBuffer) {
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  EFI_TIME t = Time(2030, 1, 2, 3, 4, 5);
  ASSERT_EQ(SetTime(m, &t), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x09), 0x30);
  EXPECT_EQ(Reg(0x32), 0x20);  // the century register lies in the RTC bank, not in the buffer
}

}  // namespace
