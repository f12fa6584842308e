// SPDX-License-Identifier: MIT
// Tells AddressSanitizer about the hosted build's stack switches (into temporary RAM, into permanent
// memory, and back to the host stack after a halt), so that frames there count as stack frames and a
// halt's jump between stacks does not confuse it. Without the sanitizer these do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define KEEL_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEEL_SIM_ASAN 1
#endif
#endif

#if defined(KEEL_SIM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

// Right before switching to the stack [bottom, bottom + size).
inline void StartStackSwitch(void** fakeStack, const void* bottom, size_t size) {
#if defined(KEEL_SIM_ASAN)
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
  (void)fakeStack, (void)bottom, (void)size;
#endif
}

// First thing on the new stack; gives the bounds of the stack left.
inline void FinishStackSwitch(void* fakeStack, const void** oldBottom, size_t* oldSize) {
#if defined(KEEL_SIM_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack, oldBottom, oldSize);
#else
  (void)fakeStack, (void)oldBottom, (void)oldSize;
#endif
}

// Frames that never returned (the run halted inside them) leave their poisoned red zones behind.
inline void UnpoisonRange(uintptr_t base, size_t size) {
#if defined(KEEL_SIM_ASAN)
  __asan_unpoison_memory_region(reinterpret_cast<void*>(base), size);
#else
  (void)base, (void)size;
#endif
}

}  // namespace sim
