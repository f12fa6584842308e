// SPDX-License-Identifier: MIT
// A read routine over a byte buffer and a guarded destination arena for driving the image loader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/loader/pecoff.h"
#include "tests/image/loader/pe_builder.h"

namespace peb {

// The stored image: reads past its end come back short, as the foundation's read routine does.
struct Source {
  Bytes bytes;
  int calls = 0;
  int failAtCall = -1;  // this call (0-based) fails with failStatus
  EFI_STATUS failStatus = EFI_DEVICE_ERROR;
};

inline EFI_STATUS EFIAPI ReadFromSource(VOID* context, UINT32 offset, UINT32* size, VOID* buffer) {
  auto* s = static_cast<Source*>(context);
  if (s->calls++ == s->failAtCall) return s->failStatus;
  if (offset >= s->bytes.size()) {
    *size = 0;
    return EFI_SUCCESS;
  }
  size_t n = std::min<size_t>(*size, s->bytes.size() - offset);
  std::memcpy(buffer, s->bytes.data() + offset, n);
  *size = uint32_t(n);
  return EFI_SUCCESS;
}

// A 4 KiB-aligned window inside an arena filled with a guard byte; tests check that nothing outside
// [Dest(), Dest() + ImageSize) changed.
class Arena {
 public:
  static constexpr uint8_t kGuard = 0xCC;
  explicit Arena(size_t size = 0x40000) : storage_(size + 0x3000, kGuard) {
    auto p = reinterpret_cast<uintptr_t>(storage_.data());
    dest_ = reinterpret_cast<uint8_t*>(((p + 0xFFF) & ~uintptr_t(0xFFF)) + 0x1000);
    size_ = size;
  }
  uint8_t* Dest() { return dest_; }
  size_t Size() const { return size_; }
  // TRUE when every byte before dest and from dest + used on is still the guard.
  bool UntouchedOutside(uint64_t used) const {
    for (const uint8_t* p = storage_.data(); p < dest_; ++p)
      if (*p != kGuard) return false;
    for (const uint8_t* p = dest_ + used; p < storage_.data() + storage_.size(); ++p)
      if (*p != kGuard) return false;
    return true;
  }

 private:
  std::vector<uint8_t> storage_;
  uint8_t* dest_;
  size_t size_;
};

class LoaderTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(GetPeCoffLoader(nullptr, &loader, nullptr), EFI_SUCCESS); }

  void Use(const Bytes& image) {
    src = Source{image};
    ctx = IMAGE_CONTEXT{};
    ctx.ReadImage = ReadFromSource;
    ctx.ReadContext = &src;
  }
  EFI_STATUS Info(const Bytes& image) {
    Use(image);
    return loader->ImageInfo(loader, &ctx);
  }
  // The foundation's calling order up to ImageLoad, with the image placed at `at` (the arena's window
  // by default).
  EFI_STATUS InfoAndLoad(const Bytes& image, uint8_t* at = nullptr) {
    EFI_STATUS s = Info(image);
    if (EfiError(s)) return s;
    if (ctx.ImageSize > arena.Size()) return EFI_OUT_OF_RESOURCES;
    ctx.LoadAddress = reinterpret_cast<uintptr_t>(at ? at : arena.Dest());
    return loader->ImageLoad(loader, &ctx);
  }
  EFI_STATUS LoadAndRelocate(const Bytes& image, uint64_t runAddress = 0) {
    EFI_STATUS s = InfoAndLoad(image);
    if (EfiError(s)) return s;
    ctx.RunAddress = runAddress;
    return loader->ImageRelocate(loader, &ctx);
  }
  uint8_t* Mem(uint32_t offset) { return arena.Dest() + offset; }

  PECOFF_LOADER* loader = nullptr;
  Source src;
  IMAGE_CONTEXT ctx{};
  Arena arena;
};

}  // namespace peb
