// SPDX-License-Identifier: MIT
// The one 16550 UART driver: divisor and framing set-up and a bounded transmit, over the hardware
// interface. Registers as in the National Semiconductor PC16550D datasheet. SEC, the board PEIMs and the
// status code module all write COM1 through it.
#pragma once

#include "pi/base.h"
#include "platform/hw/hw.h"

namespace hw {

constexpr UINT16 kCom1Base = 0x3F8;
constexpr UINT32 kUartClockHz = 1843200;  // the PC's 1.8432 MHz UART clock
constexpr UINT32 kUartBaudRate = 115200;

// Register offsets from the base port.
constexpr UINT16 kUartTransmit = 0;      // transmit holding; divisor latch low while DLAB is set
constexpr UINT16 kUartDivisorHigh = 1;   // divisor latch high while DLAB is set
constexpr UINT16 kUartLineControl = 3;
constexpr UINT16 kUartLineStatus = 5;
constexpr UINT8 kUartDivisorLatchAccess = 0x80;
// 8 data bits, no parity, 2 stop bits. A receiver set for 1 stop bit reads this framing unchanged:
// the second stop bit is idle line to it.
constexpr UINT8 kUartFraming8N2 = 0x07;
constexpr UINT8 kUartTransmitEmpty = 0x20;  // line status: transmit holding register empty

// Divisor = clock / (16 x baud), rounded up. EFI_INVALID_PARAMETER, with the port untouched, when it
// comes out 0 or does not fit 16 bits. Only the divisor latch and line control are written: the FIFO,
// interrupt-enable and modem-control registers keep their reset values.
inline EFI_STATUS UartInit(UINT16 base, UINT32 clockHz, UINT32 baudRate) {
  UINT64 step = UINT64(baudRate) * 16;
  if (step == 0) return EFI_INVALID_PARAMETER;
  UINT64 divisor = clockHz / step + (clockHz % step != 0 ? 1 : 0);
  if (divisor == 0 || divisor > 0xFFFF) return EFI_INVALID_PARAMETER;
  Out8(UINT16(base + kUartLineControl), kUartDivisorLatchAccess | kUartFraming8N2);
  Out8(UINT16(base + kUartTransmit), UINT8(divisor));
  Out8(UINT16(base + kUartDivisorHigh), UINT8(divisor >> 8));
  Out8(UINT16(base + kUartLineControl), kUartFraming8N2);
  return EFI_SUCCESS;
}

// Waits for the transmitter with at most `polls` status reads, then writes the byte. False when it
// never emptied (a port with nothing behind it reads 0xFF or 0 and may never say so): the byte is not
// written.
inline bool UartPutByte(UINT16 base, UINT8 byte, UINT32 polls) {
  for (UINT32 poll = 0; poll < polls; ++poll) {
    if (In8(UINT16(base + kUartLineStatus)) & kUartTransmitEmpty) {
      Out8(UINT16(base + kUartTransmit), byte);
      return true;
    }
  }
  return false;
}

}  // namespace hw
