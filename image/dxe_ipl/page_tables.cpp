// SPDX-License-Identifier: MIT
// Identity-mapping page tables for the switch to long mode: pure computation into caller memory.
#include "core/primitives.h"
#include "image/dxe_ipl/long_mode.h"

namespace {

constexpr UINT32 kTablePageSize = 4096;
constexpr UINT32 kEntriesPerTable = 512;
constexpr UINT32 kDirectoriesFor4GiB = 4;
constexpr UINT32 kGiBShift = 30;
constexpr UINT32 k2MiBShift = 21;
constexpr UINT32 k4KiBShift = 12;

inline UINT64 AddressOf(const VOID* p) { return UINT64(reinterpret_cast<UINTN>(p)); }

inline UINT64* Page(VOID* tables, UINT32 index) {
  return reinterpret_cast<UINT64*>(static_cast<UINT8*>(tables) + UINTN(index) * kTablePageSize);
}

}  // namespace

PAGE_TABLE_LAYOUT PlanPageTables(UINT32 addressWidth, BOOLEAN gigabytePages) {
  UINT32 w = addressWidth;
  if (w < kMinAddressWidth) w = kMinAddressWidth;
  if (w > kMaxAddressWidth) w = kMaxAddressWidth;
  if (!gigabytePages && w > kMaxAddressWidthWithout1GPages) w = kMaxAddressWidthWithout1GPages;

  PAGE_TABLE_LAYOUT l{};
  l.AddressWidth = w;
  l.GigabytePages = gigabytePages ? TRUE : FALSE;
  l.PdptEntries = UINT32(1) << (w - kGiBShift);
  l.PdptPages = w > 39 ? UINT32(1) << (w - 39) : 1;
  l.DirectoryPages = gigabytePages ? kDirectoriesFor4GiB : l.PdptEntries;
  l.TotalPages = 1 + l.PdptPages + l.DirectoryPages + 1;
  return l;
}

namespace {

// Entries are written as two 32-bit halves: in 32-bit code that avoids a 64-bit shift per entry, which
// matters for the hundreds of thousands of directory entries of a large address space.
typedef UINT32 __attribute__((may_alias)) ENTRY_HALF;

inline VOID SetEntry(ENTRY_HALF* e, UINT32 index, UINT64 value) {
  e[2 * index] = UINT32(value);
  e[2 * index + 1] = UINT32(value >> 32);
}

// n entries whose lower halves step from lo by step under a constant upper half. Kept apart so that its
// five values stay in registers: this loop writes every 2-MiB entry of a large address space. GCC builds
// it at -O2 even in the size-optimised firmware; clang (the fuzzing build) has no such attribute.
#if defined(__clang__)
#define KEEL_FILL_LOOP __attribute__((noinline))
#else
#define KEEL_FILL_LOOP __attribute__((noinline, optimize("O2")))
#endif
KEEL_FILL_LOOP ENTRY_HALF* FillRun(ENTRY_HALF* p, UINT32 n, UINT32 lo, UINT32 hi, UINT32 step) {
  ENTRY_HALF* const end = p + 2 * UINTN(n);
#pragma GCC unroll 4
  while (p != end) {
    p[0] = lo;
    p[1] = hi;
    p += 2;
    lo += step;
  }
  return p;
}

// Identity large-page entries [first, first + count) of pages of 2^shift bytes (21 or 30), one run per
// 4 GiB, where the upper half changes.
VOID FillLargePages(ENTRY_HALF* e, UINT32 first, UINT32 count, UINT32 shift) {
  const UINT64 start = UINT64(first) << shift;
  const UINT32 step = UINT32(1) << shift;
  const UINT32 per4GiB = UINT32(1) << (32 - shift);
  UINT32 lo = UINT32(start) | UINT32(kPtePresentWritable | kPteLargePage);
  UINT32 hi = UINT32(start >> 32);
  ENTRY_HALF* p = e + 2 * UINTN(first);
  while (count != 0) {
    const UINT32 left = per4GiB - (lo >> shift);  // entries before the lower half wraps
    const UINT32 n = count < left ? count : left;
    p = FillRun(p, n, lo, hi, step);
    lo += n * step;  // wraps to the flags alone after a whole 4 GiB
    if (n == left) ++hi;
    count -= n;
  }
}

VOID FillZero(ENTRY_HALF* e, UINT32 first, UINT32 end) {
  for (UINT32 i = 2 * first; i < 2 * end; ++i) e[i] = 0;
}

}  // namespace

VOID BuildPageTables(const PAGE_TABLE_LAYOUT* layout, VOID* tables) {
  const UINT32 firstPdpt = 1;
  const UINT32 firstDirectory = firstPdpt + layout->PdptPages;
  const UINT32 pageTable = firstDirectory + layout->DirectoryPages;

  // PML4: one entry per PDPT page, the rest empty.
  auto* pml4 = reinterpret_cast<ENTRY_HALF*>(Page(tables, 0));
  for (UINT32 i = 0; i < layout->PdptPages; ++i)
    SetEntry(pml4, i, AddressOf(Page(tables, firstPdpt + i)) | kPtePresentWritable);
  FillZero(pml4, layout->PdptPages, kEntriesPerTable);

  // PDPT area: the entries of all PDPT pages form one array. The first 4 GiB (or everything, without
  // 1-GiB pages) go through page directories; with 1-GiB pages the rest is mapped directly.
  auto* pdpt = reinterpret_cast<ENTRY_HALF*>(Page(tables, firstPdpt));
  for (UINT32 i = 0; i < layout->DirectoryPages; ++i)
    SetEntry(pdpt, i, AddressOf(Page(tables, firstDirectory + i)) | kPtePresentWritable);
  UINT32 written = layout->DirectoryPages;
  if (layout->PdptEntries > written) {
    FillLargePages(pdpt, written, layout->PdptEntries - written, kGiBShift);
    written = layout->PdptEntries;
  }
  FillZero(pdpt, written, layout->PdptPages * kEntriesPerTable);

  // Page directories, again as one array: 2-MiB pages, except the first entry, which points to the
  // page table so that the first 2 MiB is mapped with 4-KiB pages.
  auto* directories = reinterpret_cast<ENTRY_HALF*>(Page(tables, firstDirectory));
  SetEntry(directories, 0, AddressOf(Page(tables, pageTable)) | kPtePresentWritable);
  FillLargePages(directories, 1, layout->DirectoryPages * kEntriesPerTable - 1, k2MiBShift);

  auto* pt = reinterpret_cast<ENTRY_HALF*>(Page(tables, pageTable));
  for (UINT32 j = 0; j < kEntriesPerTable; ++j) SetEntry(pt, j, (UINT64(j) << k4KiBShift) | kPtePresentWritable);
}

namespace {

constexpr UINT32 kCpuidMaxExtendedLeaf = 0x80000000;
constexpr UINT32 kCpuidExtendedFeatures = 0x80000001;
constexpr UINT32 kEdxGigabytePages = 1u << 26;
constexpr UINT32 kEdxLongMode = 1u << 29;

// EDX of the extended feature leaf, or 0 when the processor does not have that leaf (a processor
// without it answers with another leaf's data, which must not be read as feature bits).
UINT32 ExtendedFeatureEdx() {
  UINT32 maxLeaf = 0, edx = 0, ecx = 0;
  CpuidEx(kCpuidMaxExtendedLeaf, &maxLeaf, NULL, &ecx, NULL);
  if (maxLeaf < kCpuidExtendedFeatures || maxLeaf > kCpuidMaxExtendedLeaf + 0xFFFF) return 0;
  ecx = 0;
  CpuidEx(kCpuidExtendedFeatures, NULL, NULL, &ecx, &edx);
  return edx;
}

}  // namespace

BOOLEAN CpuHasGigabytePages() { return (ExtendedFeatureEdx() & kEdxGigabytePages) != 0; }
BOOLEAN CpuHasLongMode() { return (ExtendedFeatureEdx() & kEdxLongMode) != 0; }
