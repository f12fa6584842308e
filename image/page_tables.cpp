// SPDX-License-Identifier: MIT
// Identity-mapping page tables for the switch to long mode: pure computation into caller memory.
#include "core/primitives.h"
#include "image/long_mode.h"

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

VOID BuildPageTables(const PAGE_TABLE_LAYOUT* layout, VOID* tables) {
  const UINT32 firstPdpt = 1;
  const UINT32 firstDirectory = firstPdpt + layout->PdptPages;
  const UINT32 pageTable = firstDirectory + layout->DirectoryPages;

  // PML4: one entry per PDPT page, the rest empty.
  UINT64* pml4 = Page(tables, 0);
  for (UINT32 i = 0; i < kEntriesPerTable; ++i) {
    pml4[i] = i < layout->PdptPages ? AddressOf(Page(tables, firstPdpt + i)) | kPtePresentWritable : 0;
  }

  // PDPT area: the entries of all PDPT pages form one array. The first 4 GiB (or everything, without
  // 1-GiB pages) go through page directories; with 1-GiB pages the rest is mapped directly.
  UINT64* pdpt = Page(tables, firstPdpt);
  const UINT32 pdptSlots = layout->PdptPages * kEntriesPerTable;
  for (UINT32 i = 0; i < pdptSlots; ++i) {
    UINT64 e = 0;
    if (i < layout->DirectoryPages) {
      e = AddressOf(Page(tables, firstDirectory + i)) | kPtePresentWritable;
    } else if (i < layout->PdptEntries) {
      e = (UINT64(i) << kGiBShift) | kPtePresentWritable | kPteLargePage;
    }
    pdpt[i] = e;
  }

  // Page directories, again as one array: 2-MiB pages, except the first entry, which points to the
  // page table so that the first 2 MiB is mapped with 4-KiB pages.
  UINT64* directories = Page(tables, firstDirectory);
  const UINT32 directoryEntries = layout->DirectoryPages * kEntriesPerTable;
  directories[0] = AddressOf(Page(tables, pageTable)) | kPtePresentWritable;
  for (UINT32 i = 1; i < directoryEntries; ++i) {
    directories[i] = (UINT64(i) << k2MiBShift) | kPtePresentWritable | kPteLargePage;
  }

  UINT64* pt = Page(tables, pageTable);
  for (UINT32 j = 0; j < kEntriesPerTable; ++j) pt[j] = (UINT64(j) << k4KiBShift) | kPtePresentWritable;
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
