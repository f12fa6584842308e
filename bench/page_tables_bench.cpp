// SPDX-License-Identifier: MIT
// The long-mode page-table builder against two peers measured in the same run: a plain loop that
// computes every entry as a 64-bit value, and memset of the same pages (the floor: bytes written, no
// values computed). Prints time per build and the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/dxe_ipl/long_mode.h"

namespace {

// Every entry from its 64-bit value, in table order.
void PlainBuild(const PAGE_TABLE_LAYOUT& l, uint64_t* t) {
  const uint32_t firstDirectory = 1 + l.PdptPages, pageTable = firstDirectory + l.DirectoryPages;
  auto addr = [&](uint32_t page) { return uint64_t(reinterpret_cast<uintptr_t>(t + 512 * size_t(page))); };
  for (uint32_t i = 0; i < 512; ++i) t[i] = i < l.PdptPages ? addr(1 + i) | 3 : 0;
  uint64_t* pdpt = t + 512;
  for (uint32_t i = 0; i < l.PdptPages * 512; ++i)
    pdpt[i] = i < l.DirectoryPages ? addr(firstDirectory + i) | 3 : i < l.PdptEntries ? (uint64_t(i) << 30) | 0x83 : 0;
  uint64_t* pd = t + 512 * size_t(firstDirectory);
  pd[0] = addr(pageTable) | 3;
  for (uint32_t i = 1; i < l.DirectoryPages * 512; ++i) pd[i] = (uint64_t(i) << 21) | 0x83;
  uint64_t* pt = t + 512 * size_t(pageTable);
  for (uint32_t j = 0; j < 512; ++j) pt[j] = (uint64_t(j) << 12) | 3;
}

template <typename F>
double Best(int rounds, F f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    uint32_t width;
    bool gigabytePages;
  } cases[] = {{"w32 (no CPU HOB)", 32, false}, {"w46 with 1-GiB pages", 46, true}, {"w46 without (512 GiB)", 46, false}};
  std::printf("%-24s %6s %12s %12s %12s %8s %8s\n", "layout", "pages", "builder us", "plain us", "memset us",
              "plain/b", "memset/b");
  for (const Case& c : cases) {
    const PAGE_TABLE_LAYOUT l = PlanPageTables(c.width, c.gigabytePages);
    const size_t bytes = size_t(l.TotalPages) * 4096;
    auto* t = static_cast<uint64_t*>(std::aligned_alloc(4096, bytes));
    std::memset(t, 0, bytes);
    const int rounds = l.TotalPages > 100 ? 30 : 3000;
    // Interleaved so that each peer sees the same machine state.
    double b = 1e30, p = 1e30, m = 1e30;
    for (int k = 0; k < 5; ++k) {
      b = std::min(b, Best(rounds / 5, [&] { BuildPageTables(&l, t); }));
      p = std::min(p, Best(rounds / 5, [&] { PlainBuild(l, t); }));
      m = std::min(m, Best(rounds / 5, [&] { std::memset(t, 0, bytes); }));
    }
    std::printf("%-24s %6u %12.2f %12.2f %12.2f %8.2f %8.2f\n", c.name, l.TotalPages, b, p, m, p / b, m / b);
    std::free(t);
  }
  return 0;
}
