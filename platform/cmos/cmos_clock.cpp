// SPDX-License-Identifier: MIT
// The clock of the CMOS manager: GetTime and SetTime on the RTC's BCD registers, straight through the
// access table (never the defaults buffer).
#include "platform/cmos/cmos_io.h"
#include "platform/cmos/cmos_manager.h"

namespace {

// The registers of one reading, in the order they are read.
constexpr UINT8 kTimeRegisters[] = {kRtcCentury, kRtcYear, kRtcMonth, kRtcDayOfMonth, kRtcHours, kRtcMinutes,
                                    kRtcSeconds};
constexpr UINT32 kTimeFields = sizeof(kTimeRegisters);

// A reading is taken again until two in a row agree, so that an update between two registers (23:59:59
// becoming 00:00:00) cannot mix the old date with the new time. A clock that changes on every reading
// is broken; this many readings are enough for one tick to pass.
constexpr UINT32 kTimeReadings = 4;

bool ReadBcd(UINT8 bcd, UINT8* value) {
  if ((bcd & 0x0F) > 9 || (bcd >> 4) > 9) return false;
  *value = UINT8((bcd >> 4) * 10 + (bcd & 0x0F));
  return true;
}

constexpr UINT8 ToBcd(UINT32 value) { return UINT8(((value / 10) << 4) | (value % 10)); }

bool LeapYear(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

UINT8 DaysInMonth(UINT32 year, UINT32 month) {
  constexpr UINT8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// The calendar fields a clock can hold: a year of 1900-9999 and a real date and time of day.
bool ValidTime(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute, UINT32 second) {
  if (year < 1900 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  return hour <= 23 && minute <= 59 && second <= 59;
}

EFI_STATUS ReadClock(CMOS_MANAGER* m, UINT8 (&raw)[kTimeFields]) {
  for (UINT32 i = 0; i < kTimeFields; ++i) {
    EFI_STATUS status = CmosAccessTableWalk(m->PeiServices, kCmosRead, kTimeRegisters[i], &raw[i]);
    if (EfiError(status)) return status;
  }
  return EFI_SUCCESS;
}

bool SameReading(const UINT8 (&a)[kTimeFields], const UINT8 (&b)[kTimeFields]) {
  for (UINT32 i = 0; i < kTimeFields; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

EFI_STATUS WriteRegister(CMOS_MANAGER* m, UINT8 reg, UINT8 value) {
  return CmosAccessTableWalk(m->PeiServices, kCmosWrite, reg, &value);
}

// Sets or clears the halt-updates bit of register B by reading, changing and writing it back.
EFI_STATUS HaltUpdates(CMOS_MANAGER* m, bool halt) {
  UINT8 b;
  EFI_STATUS status = CmosAccessTableWalk(m->PeiServices, kCmosRead, kRtcRegisterB, &b);
  if (EfiError(status)) return status;
  b = halt ? UINT8(b | kRtcHaltUpdates) : UINT8(b & ~kRtcHaltUpdates);
  return WriteRegister(m, kRtcRegisterB, b);
}

}  // namespace

EFI_STATUS EFIAPI GetTime(CMOS_MANAGER* Manager, EFI_TIME* Time) {
  if (Manager == nullptr || Time == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 previous[kTimeFields], current[kTimeFields];
  EFI_STATUS status = ReadClock(Manager, previous);
  if (EfiError(status)) return status;
  bool agreed = false;
  for (UINT32 reading = 1; reading < kTimeReadings && !agreed; ++reading) {
    status = ReadClock(Manager, current);
    if (EfiError(status)) return status;
    agreed = SameReading(previous, current);
    for (UINT32 i = 0; i < kTimeFields; ++i) previous[i] = current[i];
  }
  if (!agreed) return EFI_DEVICE_ERROR;
  // Fields that are no BCD digits, or no date (an unpowered clock reads 0xFF), are no time.
  UINT8 f[kTimeFields];
  for (UINT32 i = 0; i < kTimeFields; ++i)
    if (!ReadBcd(current[i], &f[i])) return EFI_DEVICE_ERROR;
  UINT32 year = UINT32(f[0]) * 100 + f[1];
  if (!ValidTime(year, f[2], f[3], f[4], f[5], f[6])) return EFI_DEVICE_ERROR;
  Time->Year = UINT16(year);
  Time->Month = f[2];
  Time->Day = f[3];
  Time->Hour = f[4];
  Time->Minute = f[5];
  Time->Second = f[6];
  Time->Nanosecond = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(CMOS_MANAGER* Manager, CONST EFI_TIME* Time) {
  if (Manager == nullptr || Time == nullptr) return EFI_INVALID_PARAMETER;
  // Only what BCD registers can hold is written; anything else would leave bytes that are no digits.
  if (!ValidTime(Time->Year, Time->Month, Time->Day, Time->Hour, Time->Minute, Time->Second))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS status = HaltUpdates(Manager, true);
  if (EfiError(status)) return status;
  const UINT8 values[kTimeFields] = {ToBcd(Time->Year / 100), ToBcd(Time->Year % 100), ToBcd(Time->Month),
                                     ToBcd(Time->Day),        ToBcd(Time->Hour),       ToBcd(Time->Minute),
                                     ToBcd(Time->Second)};
  for (UINT32 i = 0; i < kTimeFields && !EfiError(status); ++i)
    status = WriteRegister(Manager, kTimeRegisters[i], values[i]);
  EFI_STATUS resumed = HaltUpdates(Manager, false);
  return EfiError(status) ? status : resumed;
}
