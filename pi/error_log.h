// SPDX-License-Identifier: MIT
// The error log of status codes as later phases find it: the numbered variables that hold it and the
// pending error HOB that parks a code until the numbered-variable service exists.
#pragma once

#include "pi/base.h"

// Every variable of the log has the error-log vendor GUID (gErrorLogVendorGuid, pi/platform_data.h).
// Three slots of two one-byte variables each: the log byte, then a second byte.
constexpr UINT32 kErrorLogSlotIds[] = {0x4AB, 0x4AD, 0x4AF};  // the second byte is at Id + 1
// Up to three further pairs (log byte, second byte), 0 to 6 bytes.
constexpr UINT32 kErrorLogOverflowId = 0x84BF;
constexpr UINT32 kErrorLogOverflowRoom = 6;

// Log codes are status values 0x038081xx; the log keeps their low byte.
constexpr UINT32 kErrorLogCodeMask = 0xFFFFFF00;
constexpr UINT32 kErrorLogCodeBase = 0x03808100;

// The payload of a pending error HOB. Flushed is set once the code went into the log, so that a
// later flush does not store it again.
inline constexpr EFI_GUID gPendingErrorHobGuid = EfiGuid(0xE9B5AF65, 0xA3CA, 0x4219, 0xA016B0F752C4E432);
struct PENDING_ERROR {
  UINT32 Code;
  UINT32 Extra;
  UINT32 Flushed;  // kPendingErrorFlushed once stored
  UINT8 Reserved[12];
};
constexpr UINT32 kPendingErrorFlushed = 0x48534C46;  // "FLSH"
static_assert(sizeof(PENDING_ERROR) == 24);
static_assert(KEEL_OFFSET_OF(PENDING_ERROR, Extra) == 4);
static_assert(KEEL_OFFSET_OF(PENDING_ERROR, Flushed) == 8);
