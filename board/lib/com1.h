// SPDX-License-Identifier: MIT
// Direct COM1 output for code that runs before (or without) the status-code service: SEC and the
// board PEIMs' fallback. 16550 registers as in the National Semiconductor PC16550D datasheet.
#pragma once

#include "pi/base.h"
#include "platform/hw/hw.h"

namespace board {

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kCom1Lcr = kCom1 + 3;
constexpr UINT16 kCom1Lsr = kCom1 + 5;
constexpr UINT8 kLsrThrEmpty = 0x20;
// A transmitter that never empties costs at most this many status reads per byte, then the byte is
// dropped.
constexpr UINT32 kCom1PollLimit = 4096;

// 115200 baud from the 1.8432 MHz clock (divisor 1), 8 data bits, no parity, 1 stop bit.
inline void Com1Init() {
  hw::Out8(kCom1Lcr, 0x83);
  hw::Out8(kCom1 + 0, 0x01);
  hw::Out8(kCom1 + 1, 0x00);
  hw::Out8(kCom1Lcr, 0x03);
  hw::Out8(kCom1 + 1, 0x00);  // no interrupts
}

inline bool Com1PutByte(UINT8 b) {
  for (UINT32 i = 0; i < kCom1PollLimit; ++i) {
    if (hw::In8(kCom1Lsr) & kLsrThrEmpty) {
      hw::Out8(kCom1, b);
      return true;
    }
  }
  return false;
}

// Writes the NUL-terminated text; a line feed goes out as CR LF.
inline void Com1Write(const char* text) {
  for (; *text != 0; ++text) {
    if (*text == '\n' && !Com1PutByte('\r')) return;
    if (!Com1PutByte(UINT8(*text))) return;
  }
}

}  // namespace board
