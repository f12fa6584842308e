// SPDX-License-Identifier: MIT
// COM1 output of the status code module: port set-up, a bounded wait per byte, retries per character.
#include "core/primitives.h"
#include "statuscode/status_code.h"

namespace {

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kTransmit = kCom1 + 0;  // also the divisor latch, low byte
constexpr UINT16 kDivisorHigh = kCom1 + 1;
constexpr UINT16 kLineControl = kCom1 + 3;
constexpr UINT16 kLineStatus = kCom1 + 5;
constexpr UINT8 kTransmitEmpty = 0x20;
constexpr UINT8 kDivisorLatch8N2 = 0x87;  // divisor latch access, 8 data bits, 2 stop bits
constexpr UINT8 k8N2 = 0x07;               // 8 data bits, no parity, 2 stop bits

constexpr UINT32 kUartClock = 1843200;
constexpr UINT32 kBaudRate = 115200;

}  // namespace

EFI_STATUS SerialPortInit(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  UINT32 step = kBaudRate * 16;
  UINT32 divisor = kUartClock / step + (kUartClock % step != 0 ? 1 : 0);
  if (divisor == 0 || divisor > 0xFFFF) return EFI_INVALID_PARAMETER;
  IoWrite8(kLineControl, kDivisorLatch8N2);
  IoWrite8(kTransmit, UINT8(divisor));
  IoWrite8(kDivisorHigh, UINT8(divisor >> 8));
  IoWrite8(kLineControl, k8N2);
  return EFI_SUCCESS;
}

bool SerialWriteByte(UINT8 Byte) {
  // A transmitter that never empties (or a port with nothing behind it that reads 0) costs this many
  // status reads and no more.
  for (UINT32 poll = 0; poll < kSerialReadyPolls; ++poll) {
    if (IoRead8(kLineStatus) & kTransmitEmpty) {
      IoWrite8(kTransmit, Byte);
      return true;
    }
  }
  return false;
}

EFI_STATUS SerialWriteString(CONST EFI_PEI_SERVICES** PeiServices, const CHAR8* Text) {
  if (Text == nullptr) return EFI_SUCCESS;
  for (; *Text != 0; ++Text) {
    bool sent = false;
    for (UINT32 attempt = 0; attempt < kSerialAttempts && !sent; ++attempt) {
      sent = (*Text != '\n' || SerialWriteByte('\r')) && SerialWriteByte(UINT8(*Text));
      if (!sent) StallMicroseconds(PeiServices, kSerialRetryStallUs);
    }
    if (!sent) break;  // the rest of the text is dropped
  }
  return EFI_SUCCESS;
}

VOID StallMicroseconds(CONST EFI_PEI_SERVICES** PeiServices, UINTN Microseconds) {
  if (PeiServices == nullptr) return;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  if (EfiError((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, &descriptor, &ppi)) || ppi == nullptr)
    return;
  auto* stall = static_cast<const EFI_PEI_STALL_PPI*>(ppi);
  if (stall->Stall != nullptr) stall->Stall(PeiServices, stall, Microseconds);
}
