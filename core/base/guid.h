// SPDX-License-Identifier: MIT
// GUID equality for GUIDs at any alignment (descriptors and file headers sit wherever their producer
// put them). Freestanding; the firmware, the board pieces and the host tools share it.
#pragma once

#include "pi/base.h"

namespace base_detail {
// Four 32-bit words read without assuming their alignment: the packed record tells the compiler (and
// the sanitizer) that the words may lie at any address.
struct __attribute__((packed, may_alias)) GuidWords {
  UINT32 Word[4];
};
static_assert(sizeof(GuidWords) == 16 && alignof(GuidWords) == 1);
}  // namespace base_detail

inline bool GuidEqual(const VOID* a, const VOID* b) {
  auto* x = static_cast<const base_detail::GuidWords*>(a);
  auto* y = static_cast<const base_detail::GuidWords*>(b);
  return x->Word[0] == y->Word[0] && x->Word[1] == y->Word[1] && x->Word[2] == y->Word[2] && x->Word[3] == y->Word[3];
}
inline bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) { return GuidEqual(&a, &b); }
