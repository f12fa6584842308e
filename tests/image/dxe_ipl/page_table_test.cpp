// SPDX-License-Identifier: MIT
// Page tables of the long-mode hand-off: the built tables are walked like the processor walks them and
// every mapping is checked, for both processor models (with and without 1-GiB pages) and several widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "image/dxe_ipl/long_mode.h"
#include "sim/machine.h"

namespace {

constexpr uint64_t k4K = 1ull << 12, k2M = 1ull << 21, k1G = 1ull << 30, k4G = 1ull << 32;
constexpr uint64_t kAddressMask = 0x000FFFFFFFFFF000ull;
constexpr uint8_t kFill = 0xA5;

// The run of pages with one guard page on each side, filled with a pattern so that a byte left unwritten
// inside the run, or one written outside it, shows.
class PageRun {
 public:
  explicit PageRun(uint32_t pages) : pages_(pages) {
    size_t bytes = size_t(pages + 2) * k4K;
    raw_ = static_cast<uint8_t*>(std::aligned_alloc(k4K, bytes));
    std::memset(raw_, kFill, bytes);
  }
  ~PageRun() { std::free(raw_); }
  uint8_t* Tables() const { return raw_ + k4K; }
  uint64_t Base() const { return reinterpret_cast<uintptr_t>(Tables()); }
  bool GuardsIntact() const {
    const uint8_t* after = Tables() + size_t(pages_) * k4K;
    for (size_t i = 0; i < k4K; ++i)
      if (raw_[i] != kFill || after[i] != kFill) return false;
    return true;
  }

 private:
  uint32_t pages_;
  uint8_t* raw_;
};

struct WalkResult {
  uint64_t cursor = 0;  // next address the identity map must cover
  uint64_t count4K = 0, count2M = 0, count1G = 0;
  std::set<uint64_t> tablesSeen;
  std::string error;
};

// Walks one table level in address order. Table entries must point to a page of the run, at the index
// the layout puts that table at; leaf entries must map the next address with the expected page size.
class Walker {
 public:
  Walker(const PAGE_TABLE_LAYOUT& l, uint64_t base) : l_(l), base_(base) {}

  WalkResult Run() {
    Table(0, 4, 0);
    return r_;
  }

 private:
  const uint64_t* PageAt(uint64_t addr) const { return reinterpret_cast<const uint64_t*>(uintptr_t(addr)); }

  // Expected page size at an address: 4 KiB below 2 MiB, 2 MiB below 4 GiB (everywhere without 1-GiB
  // pages), 1 GiB above.
  uint64_t ExpectedPageSize(uint64_t va) const {
    if (va < k2M) return k4K;
    if (va < k4G || !l_.GigabytePages) return k2M;
    return k1G;
  }

  // Index of the page a table of the given level and sequence number must occupy.
  uint64_t ExpectedPage(int level, uint64_t seq) const {
    switch (level) {
      case 3: return 1 + seq;
      case 2: return 1 + l_.PdptPages + seq;
      default: return 1 + l_.PdptPages + l_.DirectoryPages;
    }
  }

  void Fail(const std::string& e) {
    if (r_.error.empty()) r_.error = e;
  }

  // level 4 = PML4, 3 = PDPT, 2 = PD, 1 = PT; va is the address the table's first entry maps.
  void Table(uint64_t pageIndex, int level, uint64_t va) {
    const uint64_t* t = PageAt(base_ + pageIndex * k4K);
    const int shift = 12 + 9 * (level - 1);
    for (uint64_t i = 0; i < 512; ++i) {
      const uint64_t e = t[i];
      const uint64_t eva = va + (i << shift);
      const uint64_t span = 1ull << shift;
      const uint64_t width = 1ull << l_.AddressWidth;
      if (eva >= width) {
        if (e != 0) Fail("non-zero entry beyond the address width at level " + std::to_string(level));
        continue;
      }
      if ((e & 1) == 0) {
        Fail("hole at " + std::to_string(eva));
        continue;
      }
      const bool leaf = level == 1 || (e & 0x80);
      if (!leaf) {
        if (e & ~(kAddressMask | 0x3)) Fail("table entry with extra flags");
        if ((e & 0x3) != 0x3) Fail("table entry not writable");
        const uint64_t target = e & kAddressMask;
        if (target < base_ || target >= base_ + uint64_t(l_.TotalPages) * k4K) {
          Fail("table outside the run");
          continue;
        }
        const uint64_t idx = (target - base_) / k4K;
        // Tables of one level lie back to back in address order, so the n-th table met at a level
        // is the n-th page of that level's area.
        const uint64_t seq = seen_[level - 1]++;
        if (idx != ExpectedPage(level - 1, seq)) Fail("table at an unexpected page of the run");
        if (!r_.tablesSeen.insert(idx).second) Fail("table referenced twice");
        Table(idx, level - 1, eva);
        continue;
      }
      if (level == 4) {
        Fail("large page in the PML4");
        continue;
      }
      const uint64_t expectedFlags = level == 1 ? 0x3 : 0x83;
      if ((e & ~kAddressMask) != expectedFlags) Fail("leaf flags at " + std::to_string(eva));
      if ((e & kAddressMask) != eva) Fail("not an identity mapping at " + std::to_string(eva));
      if (eva != r_.cursor) Fail("mapping out of order");
      if (span != ExpectedPageSize(eva)) Fail("unexpected page size at " + std::to_string(eva));
      r_.cursor = eva + span;
      (span == k4K ? r_.count4K : span == k2M ? r_.count2M : r_.count1G)++;
    }
  }

  const PAGE_TABLE_LAYOUT& l_;
  uint64_t base_;
  uint64_t seen_[4] = {};
  WalkResult r_;
};

struct LayoutCase {
  const char* name;
  uint32_t width;
  bool gigabytePages;
  uint32_t mappedWidth;
  uint32_t totalPages;
  uint32_t pdptPages;
};

class PageTableLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PageTableLayoutTest, WalkFindsExactlyTheIdentityMapOfTheAddressSpace) {
  const LayoutCase& c = GetParam();
  PAGE_TABLE_LAYOUT l = PlanPageTables(c.width, c.gigabytePages);
  ASSERT_EQ(l.AddressWidth, c.mappedWidth);
  ASSERT_EQ(l.TotalPages, c.totalPages);
  ASSERT_EQ(l.PdptPages, c.pdptPages);
  EXPECT_EQ(l.PdptEntries, 1u << (c.mappedWidth - 30));
  EXPECT_EQ(l.DirectoryPages, c.gigabytePages ? 4u : l.PdptEntries);

  PageRun run(l.TotalPages);
  BuildPageTables(&l, run.Tables());
  EXPECT_TRUE(run.GuardsIntact()) << "written outside the run";

  WalkResult r = Walker(l, run.Base()).Run();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.cursor, 1ull << c.mappedWidth) << "the walk must end exactly at the top of the address space";
  // Every page of the run except the PML4 is a table reached exactly once.
  EXPECT_EQ(r.tablesSeen.size(), l.TotalPages - 1);
  EXPECT_EQ(r.count4K, 512u);
  const uint64_t top = 1ull << c.mappedWidth;
  const uint64_t twoMiBTop = c.gigabytePages ? std::min(top, k4G) : top;
  EXPECT_EQ(r.count2M, twoMiBTop / k2M - 1);
  EXPECT_EQ(r.count1G, c.gigabytePages && top > k4G ? (top - k4G) / k1G : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, PageTableLayoutTest,
    ::testing::Values(
        // No CPU HOB (32 bits), no 1-GiB pages: k = 4, 7 pages, 4 GiB mapped.
        LayoutCase{"W32", 32, false, 32, 7, 1},
        // 64 page directories for 64 GiB.
        LayoutCase{"W36", 36, false, 36, 67, 1},
        // Lowered to 39 bits: 512 GiB through 512 page directories.
        LayoutCase{"W46", 46, false, 39, 515, 1},
        // m = 128 PDPT pages; above 4 GiB everything is in 1-GiB pages.
        LayoutCase{"W46With1G", 46, true, 46, 134, 128},
        // With 1-GiB pages but only 4 GiB: the PDPT holds just the four directory pointers.
        LayoutCase{"W32With1G", 32, true, 32, 7, 1},
        // One full PDPT page: 4 directories and 508 1-GiB pages.
        LayoutCase{"W39With1G", 39, true, 39, 7, 1},
        // The first width that needs a second PDPT page.
        LayoutCase{"W40With1G", 40, true, 40, 8, 2},
        // The widest 4-level paging can map: a full PML4.
        LayoutCase{"W48With1G", 48, true, 48, 518, 512},
        // A width past 48 would need more PML4 entries than a PML4 has; it is mapped as 48.
        LayoutCase{"W52With1GClamped", 52, true, 48, 518, 512},
        // Widths below 32 still map the 4-GiB window PEI runs in.
        LayoutCase{"W20Raised", 20, false, 32, 7, 1}, LayoutCase{"W0Raised", 0, true, 32, 7, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct CpuCase {
  const char* name;
  uint32_t maxExtendedLeaf;
  uint32_t edx;
  bool gigabytePages;
  bool longMode;
};

class CpuFeatureTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuFeatureTest, ReadsExtendedFeatureLeafOnlyWhenPresent) {
  const CpuCase& c = GetParam();
  sim::Reset();
  sim::M().cpuid = [c](uint32_t leaf, uint32_t) -> hw::CpuidResult {
    if (leaf == 0x80000000) return {c.maxExtendedLeaf, 0, 0, 0};
    if (leaf == 0x80000001) return {0, 0, 0, c.edx};
    // A processor without the extended leaves answers with the data of its highest basic leaf.
    return {0, 0, 0, 0xFFFFFFFF};
  };
  EXPECT_EQ(bool(CpuHasGigabytePages()), c.gigabytePages);
  EXPECT_EQ(bool(CpuHasLongMode()), c.longMode);
}

INSTANTIATE_TEST_SUITE_P(
    Models, CpuFeatureTest,
    ::testing::Values(CpuCase{"Pdpe1gb", 0x80000008, (1u << 26) | (1u << 29), true, true},
                      CpuCase{"NoPdpe1gb", 0x80000008, 1u << 29, false, true},
                      CpuCase{"NoLongMode", 0x80000008, 0, false, false},
                      // The leaf is not there: bits read from it would be another leaf's data.
                      CpuCase{"NoExtendedLeaf", 0x80000000, 0xFFFFFFFF, false, false},
                      CpuCase{"GarbageMaximum", 0x00000014, 0xFFFFFFFF, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
