// SPDX-License-Identifier: MIT
// Port access to the two CMOS banks of the real-time clock: an index port and a data port each, and
// the bounded wait for the clock's update cycle. Shared by the CMOS manager and the CMOS-mapped items.
#pragma once

#include "core/primitives.h"

// The RTC bank (registers 0x00-0x7F; bit 7 of the index is the NMI mask) and the upper bank
// (registers 0x80-0xFF).
constexpr UINT16 kRtcIndexPort = 0x70;
constexpr UINT16 kRtcDataPort = 0x71;
constexpr UINT16 kUpperCmosIndexPort = 0x72;
constexpr UINT16 kUpperCmosDataPort = 0x73;
// Written with every RTC index so that selecting a register never unmasks NMI.
constexpr UINT8 kRtcNmiDisable = 0x80;

// Clock registers.
constexpr UINT8 kRtcSeconds = 0x00;
constexpr UINT8 kRtcMinutes = 0x02;
constexpr UINT8 kRtcHours = 0x04;
constexpr UINT8 kRtcDayOfMonth = 0x07;
constexpr UINT8 kRtcMonth = 0x08;
constexpr UINT8 kRtcYear = 0x09;
constexpr UINT8 kRtcRegisterA = 0x0A;
constexpr UINT8 kRtcRegisterB = 0x0B;
constexpr UINT8 kRtcRegisterC = 0x0C;
constexpr UINT8 kRtcRegisterD = 0x0D;
constexpr UINT8 kRtcRegisterE = 0x0E;  // the first byte of RAM; the firmware keeps diagnostic bits there
constexpr UINT8 kRtcCentury = 0x32;
constexpr UINT8 kRtcLastTimeRegister = 0x09;  // reads up to here wait for the end of an update

constexpr UINT8 kRtcUpdateInProgress = 0x80;  // register A
constexpr UINT8 kRtcHaltUpdates = 0x80;       // register B (SET)
constexpr UINT8 kRtcValidRamAndTime = 0x80;   // register D: the battery is good

// An update cycle shows the update-in-progress bit for at most 244 us + 1984 us. One poll is an index
// write and a data read, at least 1 us on an LPC bus, so this bound is a few milliseconds; a clock
// that never clears the bit (an absent one reads 0xFF) costs that and no more.
constexpr UINT32 kRtcUpdateWaitPolls = 4096;

inline UINT8 CmosIndexRead8(UINT16 IndexPort, UINT16 DataPort, UINT8 Index) {
  IoWrite8(IndexPort, Index);
  return IoRead8(DataPort);
}

inline VOID CmosIndexWrite8(UINT16 IndexPort, UINT16 DataPort, UINT8 Index, UINT8 Value) {
  IoWrite8(IndexPort, Index);
  IoWrite8(DataPort, Value);
}

// Waits while register A shows an update in progress, at most kRtcUpdateWaitPolls polls. FALSE when
// the bit never cleared; the caller goes on and reads anyway.
inline BOOLEAN RtcWaitUpdateDone() {
  for (UINT32 poll = 0; poll < kRtcUpdateWaitPolls; ++poll)
    if ((CmosIndexRead8(kRtcIndexPort, kRtcDataPort, kRtcRegisterA | kRtcNmiDisable) & kRtcUpdateInProgress) == 0)
      return TRUE;
  return FALSE;
}
