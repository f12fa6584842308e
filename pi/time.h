// SPDX-License-Identifier: MIT
// EFI_TIME: a calendar time as the UEFI time services and the CMOS manager's clock pass it.
#pragma once

#include "pi/base.h"

struct EFI_TIME {
  UINT16 Year;  // 1900 - 9999
  UINT8 Month;  // 1 - 12
  UINT8 Day;    // 1 - 31
  UINT8 Hour;   // 0 - 23
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;  // minutes from UTC, or EFI_UNSPECIFIED_TIMEZONE
  UINT8 Daylight;
  UINT8 Pad2;
};

constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

static_assert(sizeof(EFI_TIME) == 16);
static_assert(KEEL_OFFSET_OF(EFI_TIME, Nanosecond) == 8);
static_assert(KEEL_OFFSET_OF(EFI_TIME, TimeZone) == 12);
static_assert(KEEL_OFFSET_OF(EFI_TIME, Daylight) == 14);
