// SPDX-License-Identifier: MIT
// COM1 output of the status code module: port set-up, a bounded wait per byte, retries per character.
#include "platform/hw/uart16550.h"
#include "statuscode/status_code.h"

EFI_STATUS SerialPortInit(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  return hw::UartInit(hw::kCom1Base, hw::kUartClockHz, hw::kUartBaudRate);
}

// A transmitter that never empties (or a port with nothing behind it that reads 0) costs
// kSerialReadyPolls status reads and no more.
bool SerialWriteByte(UINT8 Byte) { return hw::UartPutByte(hw::kCom1Base, Byte, kSerialReadyPolls); }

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
