// SPDX-License-Identifier: MIT
// The C runtime symbols the freestanding image needs: the memory routines the compiler and liblzma call,
// allocation stubs for liblzma's default allocator (never used: every caller passes its own), and the
// stack-protector failure handler liblzma's objects reference.
#include "pi/base.h"
#include "platform/hw/hw.h"

namespace {
// Word access that may be unaligned and may alias any object.
typedef UINT32 __attribute__((aligned(1), may_alias)) UnalignedWord;
}  // namespace

extern "C" {

// Forward copy of non-overlapping ranges, a word at a time (liblzma moves its dictionary with it).
void* memcpy(void* destination, const void* source, __SIZE_TYPE__ length) {
  auto* d = static_cast<UINT8*>(destination);
  const auto* s = static_cast<const UINT8*>(source);
  for (; length >= 4; length -= 4, d += 4, s += 4)
    *reinterpret_cast<UnalignedWord*>(d) = *reinterpret_cast<const UnalignedWord*>(s);
  while (length--) *d++ = *s++;
  return destination;
}

void* memmove(void* destination, const void* source, __SIZE_TYPE__ length) {
  auto* d = static_cast<UINT8*>(destination);
  const auto* s = static_cast<const UINT8*>(source);
  if (d < s || d >= s + length) {
    while (length--) *d++ = *s++;
  } else {
    d += length;
    s += length;
    while (length--) *--d = *--s;
  }
  return destination;
}

void* memset(void* destination, int value, __SIZE_TYPE__ length) {
  auto* d = static_cast<UINT8*>(destination);
  while (length--) *d++ = UINT8(value);
  return destination;
}

int memcmp(const void* a, const void* b, __SIZE_TYPE__ length) {
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (; length != 0; --length, ++x, ++y) {
    if (*x != *y) return int(*x) - int(*y);
  }
  return 0;
}

// There is no heap; liblzma falls back to these only when no allocator is given.
void* malloc(__SIZE_TYPE__) { return NULL; }
void* calloc(__SIZE_TYPE__, __SIZE_TYPE__) { return NULL; }
void free(void*) {}

// A smashed stack canary: nothing on this stack can be trusted any more, so stop.
[[noreturn]] void __stack_chk_fail() { hw::CpuDeadLoop(); }
[[noreturn]] __attribute__((visibility("hidden"))) void __stack_chk_fail_local() { hw::CpuDeadLoop(); }

}  // extern "C"
