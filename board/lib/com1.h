// SPDX-License-Identifier: MIT
// Direct COM1 output for code that runs before (or without) the status-code service: SEC and the
// board PEIMs' fallback, through the one 16550 driver (platform/hw/uart16550.h).
#pragma once

#include "pi/base.h"
#include "platform/hw/uart16550.h"

namespace board {

// A transmitter that never empties costs at most this many status reads per byte, then the byte is
// dropped.
constexpr UINT32 kCom1PollLimit = 4096;

// 115200 baud from the 1.8432 MHz clock, the framing of the status code module.
inline void Com1Init() { hw::UartInit(hw::kCom1Base, hw::kUartClockHz, hw::kUartBaudRate); }

inline bool Com1PutByte(UINT8 b) { return hw::UartPutByte(hw::kCom1Base, b, kCom1PollLimit); }

// Writes the NUL-terminated text; a line feed goes out as CR LF.
inline void Com1Write(const char* text) {
  for (; *text != 0; ++text) {
    if (*text == '\n' && !Com1PutByte('\r')) return;
    if (!Com1PutByte(UINT8(*text))) return;
  }
}

}  // namespace board
