// SPDX-License-Identifier: MIT
// A bounded text builder for board code: appends strings and numbers into a caller's buffer, always
// NUL-terminated, never past its end. No format strings, so nothing depends on argument layouts.
#pragma once

#include "core/base/hex.h"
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
    char text[19];
    HexToText(text, sizeof text, v, digits);
    return Str(text);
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
    char text[kGuidTextSize];
    GuidToText(text, sizeof text, g);
    return Str(text);
  }
  const char* Text() const { return buf_; }
  UINTN Length() const { return len_; }

 private:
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
