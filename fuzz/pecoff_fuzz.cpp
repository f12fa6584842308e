// SPDX-License-Identifier: MIT
// libFuzzer target: the PE/COFF and TE loader on arbitrary images. ImageInfo, then ImageLoad into a heap
// block of exactly ImageSize bytes and ImageRelocate with an exactly sized fixup log; the in-place check
// over the stored input; and ImageRelocate
// straight over the input as if it had been loaded, which reaches the relocation walk even when the
// sections do not load. AddressSanitizer sees any access outside those blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/loader/pecoff.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
};

EFI_STATUS EFIAPI ReadInput(VOID* context, UINT32 offset, UINT32* size, VOID* buffer) {
  auto* in = static_cast<const Input*>(context);
  if (offset >= in->size) {
    *size = 0;
    return EFI_SUCCESS;
  }
  size_t n = *size < in->size - offset ? *size : in->size - offset;
  std::memcpy(buffer, in->data + offset, n);
  *size = UINT32(n);
  return EFI_SUCCESS;
}

constexpr uint64_t kMaxImage = 1u << 20;

// A block whose start meets the image's section alignment when that is a small power of two.
void* Allocate(uint64_t size, uint32_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 65536) alignment = 16;
  if (alignment < 16) alignment = 16;
  size_t rounded = (size_t(size) + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded ? rounded : alignment);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PECOFF_LOADER* loader = nullptr;
  GetPeCoffLoader(nullptr, &loader, nullptr);
  Input in{data, size};

  IMAGE_CONTEXT ctx{};
  ctx.ReadImage = ReadInput;
  ctx.ReadContext = &in;
  EFI_STATUS status = loader->ImageInfo(loader, &ctx);
  if (!EfiError(status) && ctx.ImageSize != 0 && ctx.ImageSize <= kMaxImage) {
    // Exactly ImageSize bytes: the allocator's red zone starts right behind the image.
    void* block = Allocate(ctx.ImageSize, ctx.IsTe ? 16 : ctx.SectionAlignment);
    uint8_t* dest = static_cast<uint8_t*>(block);
    ctx.LoadAddress = reinterpret_cast<uintptr_t>(dest);
    if (loader->ImageLoad(loader, &ctx) == EFI_SUCCESS) {
      // A log as large as the directory claims; absurd claims go without one.
      std::vector<uint8_t> log(ctx.FixupLogSize <= (4u << 20) ? ctx.FixupLogSize : 0);
      ctx.FixupLog = log.empty() ? nullptr : log.data();
      ctx.RunAddress = size > 8 ? uint64_t(data[size - 1]) << 24 | uint64_t(data[size - 2]) << 12 : 0;
      loader->ImageRelocate(loader, &ctx);
      if (ctx.PdbName != nullptr) (void)std::strlen(ctx.PdbName);
    }
    std::free(block);
  }

  // The in-place check over the stored input, at the address its first byte has in this process; it
  // reads every section header and probes the stored bytes each section needs.
  IMAGE_CONTEXT inPlace{};
  inPlace.ReadImage = ReadInput;
  inPlace.ReadContext = &in;
  UINT32 verdict = 0;
  (void)PeCoffImageInPlace(&inPlace, reinterpret_cast<uintptr_t>(data), &verdict);

  // Relocation over the raw input, as though it had been loaded as it is.
  if (size != 0 && size <= kMaxImage && !EfiError(status)) {
    std::vector<uint8_t> copy(data, data + size);
    IMAGE_CONTEXT raw = ctx;
    raw.LoadAddress = reinterpret_cast<uintptr_t>(copy.data());
    raw.ImageSize = size;
    raw.RunAddress = 0x00100000;
    raw.FixupLog = nullptr;
    raw.RelocsStripped = FALSE;
    loader->ImageRelocate(loader, &raw);
  }
  return 0;
}
