// SPDX-License-Identifier: MIT
// The long-mode hand-off to the DXE core: identity-mapping page tables for the physical address space,
// the switch into 64-bit mode and the call of the DXE core's entry point with the HOB list.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

constexpr UINT16 kLongModeCodeSelector = 0x38;  // 64-bit code segment of the GDT SEC sets up

// Address widths the tables are built for. Below 32 bits the 4-GiB window PEI runs in (flash at its top)
// would not be mapped; 4-level paging cannot map more than 48 bits; without 1-GiB pages the table run is
// kept small by mapping 39 bits (512 GiB).
constexpr UINT32 kMinAddressWidth = 32;
constexpr UINT32 kMaxAddressWidth = 48;
constexpr UINT32 kMaxAddressWidthWithout1GPages = 39;
constexpr UINT32 kAddressWidthWithoutCpuHob = 32;

// Entry flags.
constexpr UINT64 kPtePresentWritable = 0x3;
constexpr UINT64 kPteLargePage = 0x80;

// Where each part of the run of pages lies, in pages from its start.
struct PAGE_TABLE_LAYOUT {
  UINT32 AddressWidth;    // the width mapped, after the adjustments above
  BOOLEAN GigabytePages;  // the PDPT maps everything past 4 GiB with 1-GiB pages
  UINT32 PdptPages;       // m: one PML4 entry each
  UINT32 PdptEntries;     // k: one per GiB of the address space
  UINT32 DirectoryPages;  // 4 with 1-GiB pages, k without
  UINT32 TotalPages;      // 1 + m + directories + 1 (the page table of the first 2 MiB)
};

// The layout for a physical address width (any value; adjusted into the supported range).
PAGE_TABLE_LAYOUT PlanPageTables(UINT32 addressWidth, BOOLEAN gigabytePages);

// Fills layout.TotalPages pages at tables (4-KiB aligned; its address is its physical address, as PEI runs
// unpaged) with the identity mapping of the layout's address space: PML4, PDPT area, page directories,
// then the page table of the first 2 MiB, which is mapped with 4-KiB pages.
VOID BuildPageTables(const PAGE_TABLE_LAYOUT* layout, VOID* tables);

// CPUID leaf 0x80000001 (when the processor has it): EDX bit 26 (1-GiB pages), bit 29 (long mode).
BOOLEAN CpuHasGigabytePages();
BOOLEAN CpuHasLongMode();

// SizeOfMemorySpace of the first CPU HOB after the hand-off information table, or 32 without one.
UINT32 PhysicalAddressWidth(const VOID* hobList);

// Builds the tables in newly allocated EfiACPIMemoryNVS pages, turns on PAE, long mode and paging and
// calls EntryPoint(HobList) in 64-bit mode. Returns only when it cannot start: the processor has no long
// mode (EFI_UNSUPPORTED) or the pages cannot be allocated (the allocation's status); nothing is changed
// then.
EFI_STATUS HandOffToDxeCore(CONST EFI_PEI_SERVICES** PeiServices, UINT32 EntryPoint, VOID* HobList);
