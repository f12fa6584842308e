// SPDX-License-Identifier: MIT
// Little-endian fields at any alignment: flash, images, HOB payloads and tool buffers are read and
// written byte by byte, never through a typed pointer the data may leave unaligned. Freestanding; the
// firmware, the board pieces and the host tools share it.
#pragma once

#include "pi/base.h"

constexpr UINT16 Get16(const UINT8* p) { return UINT16(p[0] | (UINT16(p[1]) << 8)); }
constexpr UINT32 Get24(const UINT8* p) { return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16); }
constexpr UINT32 Get32(const UINT8* p) {
  return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
}
constexpr UINT64 Get64(const UINT8* p) { return UINT64(Get32(p)) | (UINT64(Get32(p + 4)) << 32); }

constexpr void Put16(UINT8* p, UINT16 v) {
  p[0] = UINT8(v);
  p[1] = UINT8(v >> 8);
}
constexpr void Put24(UINT8* p, UINT32 v) {
  p[0] = UINT8(v);
  p[1] = UINT8(v >> 8);
  p[2] = UINT8(v >> 16);
}
constexpr void Put32(UINT8* p, UINT32 v) {
  Put16(p, UINT16(v));
  Put16(p + 2, UINT16(v >> 16));
}
constexpr void Put64(UINT8* p, UINT64 v) {
  Put32(p, UINT32(v));
  Put32(p + 4, UINT32(v >> 32));
}

// The bytes of any object, for the readers above.
inline const UINT8* BytesOf(const VOID* p) { return static_cast<const UINT8*>(p); }
inline UINT8* BytesOf(VOID* p) { return static_cast<UINT8*>(p); }
