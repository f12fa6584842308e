// SPDX-License-Identifier: MIT
// libFuzzer target: the Decompress PPI's section path on arbitrary compression sections, over a services
// table whose pages and free memory are heap blocks of exactly the sizes asked for.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/decompress/decompress.h"
#include "pi/hob.h"

namespace {

struct State {
  std::vector<std::unique_ptr<uint8_t[]>> pages;
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::unique_ptr<uint8_t[]> freeMemory;
};
State* g = nullptr;

EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES**, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS* m) {
  if (pages > 32) return EFI_OUT_OF_RESOURCES;  // 128 KiB: larger outputs only cost time
  g->pages.emplace_back(new uint8_t[pages * 4096]);
  *m = reinterpret_cast<UINTN>(g->pages.back().get());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES**, VOID** list) {
  *list = &g->handoff;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size >= 0xFFFFFF) return 0;
  // The section search hands over only sections that lie inside their file: the size field is the input.
  std::vector<uint8_t> section(data, data + size);
  section[0] = uint8_t(size), section[1] = uint8_t(size >> 8), section[2] = uint8_t(size >> 16);
  State state;
  g = &state;
  constexpr size_t kFree = 512 << 10;  // room for the scratch of any output the pages allow
  state.freeMemory.reset(new uint8_t[kFree]);
  memset(&state.handoff, 0, sizeof(state.handoff));
  state.handoff.EfiFreeMemoryBottom = reinterpret_cast<UINTN>(state.freeMemory.get());
  state.handoff.EfiFreeMemoryTop = state.handoff.EfiFreeMemoryBottom + kFree;
  EFI_PEI_SERVICES table;
  memset(&table, 0, sizeof(table));
  table.AllocatePages = AllocatePages;
  table.GetHobList = GetHobList;
  EFI_PEI_SERVICES* services = &table;
  VOID* out = nullptr;
  UINTN outSize = 0;
  (void)DecompressSection(const_cast<const EFI_PEI_SERVICES**>(&services),
                          reinterpret_cast<const EFI_COMPRESSION_SECTION*>(section.data()), &out, &outSize);
  g = nullptr;
  return 0;
}
