// SPDX-License-Identifier: MIT
// Hexadecimal text for numbers and GUIDs, into a caller's buffer: always NUL-terminated, never past its
// end. Freestanding; the firmware, the board pieces and the host tools share it.
#pragma once

#include "pi/base.h"

constexpr CHAR8 HexDigit(UINT32 nibble) {
  nibble &= 0xF;
  return CHAR8(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
}

// "0x" and upper-case digits, at least minDigits of them (16 at most). Returns the length written
// without the NUL; a buffer too small for all of it gets the leading part.
constexpr UINTN HexToText(CHAR8* buffer, UINTN size, UINT64 value, UINT32 minDigits = 1) {
  if (size == 0) return 0;
  CHAR8 digits[16] = {};
  UINT32 n = 0;
  do {
    digits[n++] = HexDigit(UINT32(value));
    value >>= 4;
  } while (value != 0 && n < 16);
  while (n < minDigits && n < 16) digits[n++] = '0';
  UINTN length = 0;
  auto put = [&](CHAR8 c) {
    if (length + 1 < size) buffer[length++] = c;
  };
  put('0');
  put('x');
  while (n > 0) put(digits[--n]);
  buffer[length] = 0;
  return length;
}

// The registry form, upper case: "229832D3-7A30-4B36-B827-F40CB7D45436".
constexpr UINTN kGuidTextSize = 37;
constexpr UINTN GuidToText(CHAR8* buffer, UINTN size, const EFI_GUID& guid) {
  if (size == 0) return 0;
  UINTN length = 0;
  auto put = [&](CHAR8 c) {
    if (length + 1 < size) buffer[length++] = c;
  };
  auto field = [&](UINT32 v, UINT32 digits) {
    for (UINT32 i = digits; i > 0; --i) put(HexDigit(v >> (4 * (i - 1))));
  };
  field(guid.Data1, 8);
  put('-');
  field(guid.Data2, 4);
  put('-');
  field(guid.Data3, 4);
  put('-');
  for (UINT32 i = 0; i < 8; ++i) {
    if (i == 2) put('-');
    field(guid.Data4[i], 2);
  }
  buffer[length] = 0;
  return length;
}
