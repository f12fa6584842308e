// SPDX-License-Identifier: MIT
// Memory services: pool from the HOB area, pages from the top of permanent memory once it is installed,
// the installation of permanent memory with the move of the HOB list, and the allocation HOB builders.
#pragma once

#include "core/private.h"

constexpr UINT32 kPageSize = 0x1000;
// The permanent-memory stack is half the installed range, at most this much.
constexpr UINT64 kMaxPermanentStackSize = 0x100000;

// Services of the services table.
//
// InstallPeiMemory: the HOB list moves to MemoryBegin + StackSize (rounded up to 8 bytes) at once; the
// stack switch follows when the calling PEIM has returned. Pages handed out before memory (from the top
// of temporary RAM) move with the list, as pool does: their bytes are copied to the top of the new
// range, at the same offsets within their pages, and their allocation HOBs describe the copies; the
// old addresses are stale like those of pool. PPI descriptors and the record's pointers into either are
// repaired. EFI_INVALID_PARAMETER for an empty range, one that ends above 4 GiB or one that overlaps the
// current list or those pages; EFI_OUT_OF_RESOURCES when the range cannot hold the stack, the copied
// list, the stack HOB and the pages. Nothing changes on failure.
EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES** PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                   UINT64 MemoryLength);
// AllocatePages: from the top of the free range, before permanent memory (temporary RAM) and after it
// (permanent memory), each allocation with its HOB; EFI_OUT_OF_RESOURCES when the pages and
// their HOB do not fit (only the 4 KiB rounding of the free top stays); EFI_INVALID_PARAMETER for a NULL
// out pointer. *Memory is written only on success.
EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES** PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
// FreePages: pages that AllocatePages handed out (a plain allocation HOB holds them). The lowest
// allocation's pages go back to the free range (its HOB shrinks, or becomes unused); others are marked
// EfiConventionalMemory in their HOB, the rest of their allocation keeping HOBs of its own.
// EFI_INVALID_PARAMETER for no pages, an address not page-aligned or a range past 4 GiB; EFI_NOT_FOUND
// for pages no allocation holds (or already freed); EFI_OUT_OF_RESOURCES when the HOBs for the parts
// that stay allocated do not fit. Nothing changes on failure.
EFI_STATUS EFIAPI FreePages(CONST EFI_PEI_SERVICES** PeiServices, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// AllocatePool: a memory-pool HOB whose bytes follow its header, 8-byte aligned, not cleared.
// EFI_OUT_OF_RESOURCES when the HOB area is exhausted or Size does not fit a HOB; EFI_INVALID_PARAMETER
// for a NULL out pointer. *Buffer is NULL after a failure.
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES** PeiServices, UINTN Size, VOID** Buffer);

// A 48-byte memory-allocation HOB; a NULL name is written as zeros.
EFI_STATUS AddAllocationHob(const EFI_PEI_SERVICES** services, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                            const EFI_GUID* name, EFI_MEMORY_TYPE memoryType);
// The stack allocation HOB (boot-services data).
EFI_STATUS AddStackHob(const EFI_PEI_SERVICES** services, EFI_PHYSICAL_ADDRESS base, UINT64 length);

// The largest pool AllocatePool can hand out: a HOB's maximum length less its header.
constexpr UINTN kMaxPoolSize = 0xFFF8 - sizeof(EFI_HOB_GENERIC_HEADER);
