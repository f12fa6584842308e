// SPDX-License-Identifier: MIT
// Pool, pages, the installation of permanent memory and the allocation HOBs.
#include "core/memory.h"

#include "core/hob.h"
#include "core/ppi.h"
#include "core/primitives.h"
#include "core/services.h"
#include "pi/guids.h"

namespace {

constexpr UINT64 kAddressSpace = UINT64(1) << 32;
constexpr UINT64 kHobAlignment = 8;
constexpr UINT64 kPageMask = kPageSize - 1;
// Page counts from here on have a byte size that does not fit 32 bits.
constexpr UINTN kPageCountLimit = 0x100000;
// The smallest permanent-memory stack accepted: the second foundation instance keeps its private record
// (3.6 KiB) on it and runs the rest of PEI there. A smaller one would overflow below the installed
// range; 32 KiB is what the first instance gets from SEC on q35.
constexpr UINT64 kMinPermanentStackSize = 0x8000;

}  // namespace

EFI_STATUS AddAllocationHob(const EFI_PEI_SERVICES** services, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                            const EFI_GUID* name, EFI_MEMORY_TYPE memoryType) {
  VOID* at;
  EFI_STATUS status = CreateHob(services, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &at);
  if (EfiError(status)) return status;
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(at);
  if (name != nullptr)
    CopyRecord(&hob->AllocDescriptor.Name, name);
  else
    ZeroMem(&hob->AllocDescriptor.Name, sizeof(EFI_GUID));
  hob->AllocDescriptor.MemoryBaseAddress = base;
  hob->AllocDescriptor.MemoryLength = length;
  hob->AllocDescriptor.MemoryType = memoryType;
  ZeroMem(hob->AllocDescriptor.Reserved, sizeof(hob->AllocDescriptor.Reserved));
  return EFI_SUCCESS;
}

EFI_STATUS AddStackHob(const EFI_PEI_SERVICES** services, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return AddAllocationHob(services, base, length, &gEfiHobMemoryAllocStackGuid, EfiBootServicesData);
}

EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES** PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                   UINT64 MemoryLength) {
  CORE_PRIVATE_DATA* priv = PrivateFromServices(PeiServices);
  EFI_HOB_HANDOFF_INFO_TABLE* oldList = priv->HobList;
  const UINT64 oldBase = AddressOf(oldList);
  const UINT64 used = oldList->EfiFreeMemoryBottom - oldBase;  // the whole list with its end HOB
  // Pages handed out before memory lie at the top of temporary RAM, above the free range (from the
  // page boundary at or below it); they move with the list. After memory they stay where they are.
  const UINT64 pagesBase = oldList->EfiFreeMemoryTop & ~kPageMask;
  const UINT64 pagesEnd = oldList->EfiMemoryTop;
  const UINT64 pagesSize = !priv->MemoryInstalled && oldList->EfiFreeMemoryTop < pagesEnd ? pagesEnd - pagesBase : 0;

  // The range must be addressable, and large enough for the stack, the list with the stack HOB, and
  // the pages: all of it is written inside the range and nowhere else.
  if (MemoryLength == 0 || MemoryBegin >= kAddressSpace || MemoryLength > kAddressSpace - MemoryBegin)
    return EFI_INVALID_PARAMETER;
  UINT64 stackSize = MemoryLength >> 1;
  if (stackSize >= kMaxPermanentStackSize) stackSize = kMaxPermanentStackSize;
  if (stackSize < kMinPermanentStackSize) return EFI_OUT_OF_RESOURCES;
  // HOBs are 8-byte aligned; a range or stack size that is not leaves a gap of up to 7 bytes.
  const UINT64 newBase = (MemoryBegin + stackSize + kHobAlignment - 1) & ~UINT64(kHobAlignment - 1);
  const UINT64 top = MemoryBegin + MemoryLength;
  if (pagesSize > top - newBase) return EFI_OUT_OF_RESOURCES;
  // The pages keep their alignment: they go to the highest page boundary that leaves room for them.
  const UINT64 newPages = (top - pagesSize) & ~kPageMask;
  if (newPages < newBase || newPages - newBase < used + sizeof(EFI_HOB_MEMORY_ALLOCATION_STACK))
    return EFI_OUT_OF_RESOURCES;
  // A range over the current list would overwrite it while it is copied and make old and new pointers
  // indistinguishable. Installing the same range again leaves the list where it is. The same holds for
  // the pages.
  if (newBase != oldBase && MemoryBegin < oldBase + used && oldBase < top) return EFI_INVALID_PARAMETER;
  if (pagesSize != 0 && MemoryBegin < pagesEnd && pagesBase < top) return EFI_INVALID_PARAMETER;

  if (priv->MemoryInstalled) ReportError(PeiServices, kErrorMinor, kMemoryInstalledAgain);

  priv->SwitchStackPending = 1;
  priv->MemoryInstalled = 1;
  priv->PhysicalMemoryBegin = MemoryBegin;
  priv->StackSize = stackSize;

  auto* newList = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(HobAt(newBase));
  CopyMem(newList, oldList, UINTN(used));
  priv->HobList = newList;
  newList->EfiMemoryBottom = MemoryBegin;
  newList->EfiMemoryTop = top;
  newList->EfiFreeMemoryTop = top;
  newList->EfiFreeMemoryBottom = newBase + used;
  newList->EfiEndOfHobList = newBase + (oldList->EfiEndOfHobList - oldBase);

  // What moved: the list, and the pages.
  const MOVED_RANGE ranges[] = {{oldBase, used, newBase}, {pagesBase, pagesSize, newPages}};
  const UINTN movedCount = pagesSize != 0 ? 2 : 1;
  if (pagesSize != 0) {
    CopyMem(HobAt(newPages), HobAt(pagesBase), UINTN(pagesSize));
    newList->EfiFreeMemoryTop = newPages + (oldList->EfiFreeMemoryTop - pagesBase);
    // Their allocation HOBs describe the copies. The highest one also takes the bytes between the copy
    // and the top of the range, so that the free range and the allocations stay contiguous.
    VOID* hob = newList;
    while (!EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &hob))) {
      auto* a = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob);
      if (a->Header.HobLength < sizeof(EFI_HOB_MEMORY_ALLOCATION)) continue;
      EFI_HOB_MEMORY_ALLOCATION_HEADER& d = a->AllocDescriptor;
      if (d.MemoryBaseAddress < pagesBase || d.MemoryBaseAddress >= pagesEnd) continue;
      d.MemoryBaseAddress += newPages - pagesBase;
      if (d.MemoryBaseAddress + d.MemoryLength == newPages + pagesSize) d.MemoryLength += top - (newPages + pagesSize);
    }
  }

  RelocatePpiPointersIn(PeiServices, ranges, movedCount);
  AddStackHob(PeiServices, MemoryBegin, stackSize);  // fits: room for it was checked above
  // Pointers the record keeps into pool of the old list, or into the pages, follow the copies; the old
  // bytes lie in temporary RAM, which a board may take away once the foundation has moved.
  auto moved = [&ranges, movedCount](VOID* p) { return const_cast<VOID*>(MovedAddress(ranges, movedCount, p)); };
  // Handle lists end at their first NULL entry; nothing reads past it.
  auto moveHandles = [&moved](EFI_PEI_FILE_HANDLE* handles, UINTN count) {
    for (UINTN i = 0; i < count && handles[i] != nullptr; ++i)
      handles[i] = static_cast<EFI_PEI_FILE_HANDLE>(moved(handles[i]));
  };
  // The last-loaded-image descriptor, and a Security2 PPI whose interface a PEIM placed in pool (the
  // dispatcher calls it for every later PEIM).
  priv->ImageInfoDescriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(moved(priv->ImageInfoDescriptor));
  priv->Security2Ppi = moved(priv->Security2Ppi);
  // A volume a PEIM copied into pool or pages and announced: the dispatch table, the volume list and
  // the file handles of its PEIMs (the dispatcher goes on reading them after the move), and the image
  // that last ran in place from it.
  for (UINTN f = 0; f < UINTN(kDispatchFvCapacity); ++f) {
    priv->Fv[f].FvHeader = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(moved(priv->Fv[f].FvHeader));
    moveHandles(priv->Fv[f].PeimHandle, kPeimsPerFv);
  }
  for (UINTN v = 0; v < UINTN(kVolumeCapacity); ++v)
    priv->Volumes[v] = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(moved(priv->Volumes[v]));
  moveHandles(priv->CurrentPeimList, kPeimsPerFv);
  moveHandles(&priv->CurrentFileHandle, 1);
  moveHandles(&priv->LastImage.FileHandle, 1);
  if (priv->LastImage.ImageAddress < kAddressSpace)
    priv->LastImage.ImageAddress = AddressOf(moved(HobAt(priv->LastImage.ImageAddress)));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES** PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  if (Memory == nullptr) return EFI_INVALID_PARAMETER;
  // Before memory the pages come from the top of temporary RAM, after it from the top of permanent
  // memory: the free range of the HOB list either way.
  EFI_HOB_HANDOFF_INFO_TABLE* phit = PrivateFromServices(PeiServices)->HobList;
  UINT64 top = phit->EfiFreeMemoryTop & ~kPageMask;
  UINT64 cut = phit->EfiFreeMemoryTop - top;
  // The rounding is kept even when the allocation fails, unless it would put the top below the bottom.
  if (top < phit->EfiFreeMemoryBottom) return EFI_OUT_OF_RESOURCES;
  phit->EfiFreeMemoryTop = top;
  if (Pages >= kPageCountLimit) return EFI_OUT_OF_RESOURCES;
  UINT64 size = UINT64(Pages) * kPageSize;
  if (size + sizeof(EFI_HOB_MEMORY_ALLOCATION) > top - phit->EfiFreeMemoryBottom) return EFI_OUT_OF_RESOURCES;
  phit->EfiFreeMemoryTop = top - size;
  *Memory = phit->EfiFreeMemoryTop;
  // The HOB covers the cut-off bytes too, so free range and allocations stay contiguous.
  return AddAllocationHob(PeiServices, phit->EfiFreeMemoryTop, size + cut, nullptr, MemoryType);
}

namespace {

// The plain page allocation (zero name, not yet freed) that holds [base, base + size), or NULL.
EFI_HOB_MEMORY_ALLOCATION* FindPageAllocation(const EFI_PEI_SERVICES** services, UINT64 base, UINT64 size) {
  static constexpr EFI_GUID kNoName = {};
  VOID* hob = Phit(services);
  while (!EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &hob))) {
    auto* a = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob);
    if (a->Header.HobLength < sizeof(EFI_HOB_MEMORY_ALLOCATION)) continue;
    const EFI_HOB_MEMORY_ALLOCATION_HEADER& d = a->AllocDescriptor;
    if (!CompareGuid(&d.Name, &kNoName) || d.MemoryType == EfiConventionalMemory) continue;
    if (base >= d.MemoryBaseAddress && base - d.MemoryBaseAddress <= d.MemoryLength &&
        size <= d.MemoryLength - (base - d.MemoryBaseAddress))
      return a;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS EFIAPI FreePages(CONST EFI_PEI_SERVICES** PeiServices, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (Pages == 0 || Pages >= kPageCountLimit || (Memory & kPageMask) != 0) return EFI_INVALID_PARAMETER;
  const UINT64 size = UINT64(Pages) * kPageSize;
  if (Memory >= kAddressSpace || size > kAddressSpace - Memory) return EFI_INVALID_PARAMETER;
  EFI_HOB_MEMORY_ALLOCATION* hob = FindPageAllocation(PeiServices, Memory, size);
  if (hob == nullptr) return EFI_NOT_FOUND;
  EFI_HOB_HANDOFF_INFO_TABLE* phit = Phit(PeiServices);
  EFI_HOB_MEMORY_ALLOCATION_HEADER& d = hob->AllocDescriptor;
  const UINT64 below = Memory - d.MemoryBaseAddress;
  const UINT64 above = d.MemoryLength - below - size;

  if (below == 0 && Memory == phit->EfiFreeMemoryTop) {
    // The lowest allocation gives its pages back to the free range. What stays of its HOB is either
    // pages still in use, or only the bytes the 4 KiB rounding cut off, which go back with them.
    if (above < kPageSize) {
      phit->EfiFreeMemoryTop = d.MemoryBaseAddress + d.MemoryLength;
      hob->Header.HobType = EFI_HOB_TYPE_UNUSED;
    } else {
      phit->EfiFreeMemoryTop += size;
      d.MemoryBaseAddress += size;
      d.MemoryLength -= size;
    }
    return EFI_SUCCESS;
  }

  // Anywhere else the pages cannot return to the free range; their HOB marks them conventional memory
  // for DXE, and what stays allocated on either side keeps a HOB of its own. Room for those is checked
  // first, so a failure changes nothing.
  const UINT64 extra = (below != 0 ? 1 : 0) + (above != 0 ? 1 : 0);
  if (phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom < extra * sizeof(EFI_HOB_MEMORY_ALLOCATION))
    return EFI_OUT_OF_RESOURCES;
  const EFI_MEMORY_TYPE type = d.MemoryType;
  const UINT64 base = d.MemoryBaseAddress;
  if (below != 0) AddAllocationHob(PeiServices, base, below, nullptr, type);
  if (above != 0) AddAllocationHob(PeiServices, Memory + size, above, nullptr, type);
  d.MemoryBaseAddress = Memory;
  d.MemoryLength = size;
  d.MemoryType = EfiConventionalMemory;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES** PeiServices, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (Size > kMaxPoolSize) return EFI_OUT_OF_RESOURCES;
  VOID* hob;
  EFI_STATUS status =
      CreateHob(PeiServices, EFI_HOB_TYPE_MEMORY_POOL, UINT16(Size + sizeof(EFI_HOB_GENERIC_HEADER)), &hob);
  if (EfiError(status)) return status;
  *Buffer = static_cast<UINT8*>(hob) + sizeof(EFI_HOB_GENERIC_HEADER);
  return EFI_SUCCESS;
}
