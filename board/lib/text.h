// SPDX-License-Identifier: MIT
// A bounded text builder for board code: appends strings and numbers into a caller's buffer, always
// NUL-terminated, never past its end. No format strings, so nothing depends on argument layouts.
#pragma once

#include "pi/base.h"

namespace board {

class TextBuffer {
 public:
  TextBuffer(char* buffer, UINTN size) : buf_(buffer), size_(size), len_(0) {
    if (size_ != 0) buf_[0] = 0;
  }
  TextBuffer& Str(const char* s) {
    while (s != nullptr && *s != 0) Put(*s++);
    return *this;
  }
  // Hexadecimal with a 0x prefix, at least `digits` digits.
  TextBuffer& Hex(UINT64 v, UINT32 digits = 1) {
    char tmp[16];
    UINT32 n = 0;
    do {
      UINT32 d = UINT32(v & 0xF);
      tmp[n++] = char(d < 10 ? '0' + d : 'A' + d - 10);
      v >>= 4;
    } while (v != 0 && n < 16);
    while (n < digits && n < 16) tmp[n++] = '0';
    Put('0');
    Put('x');
    while (n > 0) Put(tmp[--n]);
    return *this;
  }
  TextBuffer& Dec(UINT32 v) {
    char tmp[10];
    UINT32 n = 0;
    do {
      tmp[n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Put(tmp[--n]);
    return *this;
  }
  // Registry form, upper case: 229832D3-7A30-4B36-B827-F40CB7D45436.
  TextBuffer& Guid(const EFI_GUID& g) {
    HexDigits(g.Data1, 8).Put('-');
    HexDigits(g.Data2, 4).Put('-');
    HexDigits(g.Data3, 4).Put('-');
    for (UINT32 i = 0; i < 8; ++i) {
      if (i == 2) Put('-');
      HexDigits(g.Data4[i], 2);
    }
    return *this;
  }
  const char* Text() const { return buf_; }
  UINTN Length() const { return len_; }

 private:
  TextBuffer& HexDigits(UINT32 v, UINT32 digits) {
    for (UINT32 i = digits; i > 0; --i) {
      UINT32 d = (v >> (4 * (i - 1))) & 0xF;
      Put(char(d < 10 ? '0' + d : 'A' + d - 10));
    }
    return *this;
  }
  void Put(char c) {
    if (len_ + 1 >= size_) return;
    buf_[len_++] = c;
    buf_[len_] = 0;
  }
  char* buf_;
  UINTN size_;
  UINTN len_;
};

}  // namespace board
