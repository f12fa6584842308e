// SPDX-License-Identifier: MIT
// PPI database: installation, lookup, callback and dispatch notifications, pointer repair after the HOB
// list moved.
//
// Table layout (indexes of PpiEntries):
//   0 .. PpiCount-1                         PPI descriptors, in installation order
//   PpiCount .. NotifyFreeIndex             free
//   NotifyFreeIndex+1 .. DispatchNotifyBase callback notifications, earliest registration highest
//   DispatchNotifyBase+1 .. 127             dispatch notifications, earliest registration highest
#include "core/ppi.h"

#include "core/base/guid.h"
#include "core/primitives.h"
#include "pi/hob.h"

namespace {

CORE_PRIVATE_DATA* Priv(const EFI_PEI_SERVICES** services) { return PrivateFromServices(services); }

inline EFI_PEI_PPI_DESCRIPTOR* PpiAt(CORE_PRIVATE_DATA* priv, INT32 index) {
  return static_cast<EFI_PEI_PPI_DESCRIPTOR*>(priv->PpiEntries[index]);
}

inline EFI_PEI_NOTIFY_DESCRIPTOR* NotifyAt(CORE_PRIVATE_DATA* priv, INT32 index) {
  return static_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(priv->PpiEntries[index]);
}

// The one matching loop behind every notification: notify entries top down to floor + 1 (oldest first),
// each against PPIs first .. limit - 1 (installation order). The ranges are fixed at entry; the entries
// are re-read on every step because notify functions may install and register more.
//
// A notify function that registers a dispatch notification moves it above the callback region, which
// shifts every callback entry down by one slot (NotifyPpi). A range inside the callback region follows
// that shift, so the entry being matched stays the same and no entry is matched twice or skipped.
// Dispatch entries never move once placed.
VOID MatchNotifications(const EFI_PEI_SERVICES** services, INT32 firstPpi, INT32 ppiLimit, INT32 topNotify,
                        INT32 notifyFloor) {
  if (topNotify <= notifyFloor || firstPpi >= ppiLimit) return;
  // Indexes come from the record; clamping keeps every access inside the table.
  if (firstPpi < 0) firstPpi = 0;
  if (ppiLimit > kPpiCapacity) ppiLimit = kPpiCapacity;
  if (topNotify > kPpiTopIndex) topNotify = kPpiTopIndex;
  if (notifyFloor < -1) notifyFloor = -1;
  CORE_PRIVATE_DATA* priv = Priv(services);
  const BOOLEAN callbackRange = topNotify <= priv->DispatchNotifyBase;
  INT32 dispatchBase = priv->DispatchNotifyBase;
  for (INT32 n = topNotify; n > notifyFloor; --n) {
    for (INT32 p = firstPpi; p < ppiLimit; ++p) {
      EFI_PEI_NOTIFY_DESCRIPTOR* notify = NotifyAt(priv, n);
      EFI_PEI_PPI_DESCRIPTOR* ppi = PpiAt(priv, p);
      if (!GuidEqual(notify->Guid, ppi->Guid)) continue;
      notify->Notify(const_cast<EFI_PEI_SERVICES**>(services), notify, ppi->Ppi);
      if (callbackRange && priv->DispatchNotifyBase < dispatchBase) {
        INT32 shift = dispatchBase - priv->DispatchNotifyBase;
        n -= shift;
        notifyFloor -= shift;
        dispatchBase = priv->DispatchNotifyBase;
      }
    }
  }
}

BOOLEAN PpiTableFull(const CORE_PRIVATE_DATA* priv) { return priv->PpiCount > priv->NotifyFreeIndex; }

}  // namespace

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  if (PpiList == nullptr) return EFI_INVALID_PARAMETER;
  CORE_PRIVATE_DATA* priv = Priv(PeiServices);
  const INT32 start = priv->PpiCount;
  if (PpiTableFull(priv)) return EFI_OUT_OF_RESOURCES;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = PpiList;; ++d) {
    // A descriptor that is not a PPI, or names no GUID, voids the whole list.
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      priv->PpiCount = start;
      return EFI_INVALID_PARAMETER;
    }
    priv->PpiEntries[priv->PpiCount++] = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
      MatchNotifications(PeiServices, start, priv->PpiCount, priv->DispatchNotifyBase, priv->NotifyFreeIndex);
      return EFI_SUCCESS;
    }
    if (PpiTableFull(priv)) {
      // Out of slots before the end of the list: nothing of it stays, so no half list is ever visible
      // without its notifications having run.
      priv->PpiCount = start;
      return EFI_OUT_OF_RESOURCES;
    }
  }
}

EFI_STATUS EFIAPI ReInstallPpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                               CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi) {
  if (OldPpi == nullptr || NewPpi == nullptr || (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 ||
      NewPpi->Guid == nullptr)
    return EFI_INVALID_PARAMETER;
  CORE_PRIVATE_DATA* priv = Priv(PeiServices);
  for (INT32 i = 0; i < priv->PpiCount && i < kPpiCapacity; ++i) {
    if (priv->PpiEntries[i] != OldPpi) continue;
    priv->PpiEntries[i] = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(NewPpi);
    MatchNotifications(PeiServices, i, i + 1, priv->DispatchNotifyBase, priv->NotifyFreeIndex);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_GUID* Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi) {
  if (Guid == nullptr) return EFI_NOT_FOUND;
  CORE_PRIVATE_DATA* priv = Priv(PeiServices);
  UINTN seen = 0;
  for (INT32 i = 0; i < priv->PpiCount && i < kPpiCapacity; ++i) {
    EFI_PEI_PPI_DESCRIPTOR* d = PpiAt(priv, i);
    if (!GuidEqual(d->Guid, Guid)) continue;
    if (seen++ != Instance) continue;
    if (PpiDescriptor != nullptr) *PpiDescriptor = d;
    if (Ppi != nullptr) *Ppi = d->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
  if (NotifyList == nullptr) return EFI_INVALID_PARAMETER;
  CORE_PRIVATE_DATA* priv = Priv(PeiServices);
  if (PpiTableFull(priv)) return EFI_OUT_OF_RESOURCES;
  const INT32 start = priv->NotifyFreeIndex;
  INT32 dispatchCount = 0;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = NotifyList;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || d->Guid == nullptr || d->Notify == nullptr) {
      priv->NotifyFreeIndex = start;
      return EFI_INVALID_PARAMETER;
    }
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) ++dispatchCount;
    priv->PpiEntries[priv->NotifyFreeIndex--] = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(d);
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    if (PpiTableFull(priv)) {
      priv->NotifyFreeIndex = start;  // as for InstallPpi: nothing of a list that did not fit stays
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // Move this list's dispatch entries into the dispatch region, keeping their list order from the top:
  // each one found (walking down) is lifted to DispatchNotifyBase over the entries between, which shift
  // down by one, and the region grows by it.
  if (dispatchCount > 0) {
    for (INT32 k = start; k > priv->NotifyFreeIndex; --k) {
      auto* entry = NotifyAt(priv, k);
      if ((entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) == 0) continue;
      INT32 base = priv->DispatchNotifyBase;
      if (k < base) {
        for (INT32 j = k; j < base; ++j) priv->PpiEntries[j] = priv->PpiEntries[j + 1];
        priv->PpiEntries[base] = entry;
      }
      priv->DispatchNotifyBase = base - 1;
    }
  }
  // The new callback entries now lie at NotifyFreeIndex+1 .. start-dispatchCount; they fire at once for
  // every PPI already installed.
  MatchNotifications(PeiServices, 0, priv->PpiCount, start - dispatchCount, priv->NotifyFreeIndex);
  return EFI_SUCCESS;
}

VOID RunDispatchNotifications(const EFI_PEI_SERVICES** services) {
  CORE_PRIVATE_DATA* priv = Priv(services);
  do {
    // Dispatch notifications registered since the last cycle, against the PPIs already seen.
    while (priv->DispatchBaseSeen != priv->DispatchNotifyBase) {
      INT32 base = priv->DispatchNotifyBase;
      MatchNotifications(services, 0, priv->PpisSeenByDispatch, priv->DispatchBaseSeen, base);
      priv->DispatchBaseSeen = base;
    }
    // PPIs installed since the last cycle, against every dispatch notification already matched with the
    // PPIs seen. A notification registered by a notify function in here is left to the next cycle's
    // first step, which matches it against all PPIs seen by then; taking it here as well would call it
    // twice for the PPIs installed meanwhile.
    while (priv->PpisSeenByDispatch != priv->PpiCount) {
      INT32 count = priv->PpiCount;
      MatchNotifications(services, priv->PpisSeenByDispatch, count, kPpiTopIndex, priv->DispatchBaseSeen);
      priv->PpisSeenByDispatch = count;
    }
  } while (priv->DispatchBaseSeen != priv->DispatchNotifyBase);
}

const VOID* MovedAddress(const MOVED_RANGE* ranges, UINTN count, const VOID* p) {
  const UINT32 a = UINT32(reinterpret_cast<UINTN>(p));
  for (UINTN i = 0; i < count; ++i) {
    const UINT32 base = UINT32(ranges[i].Base);
    if (a >= base && a - base < ranges[i].Size) return reinterpret_cast<const VOID*>(UINTN(ranges[i].NewBase + (a - base)));
  }
  return p;
}

VOID RelocatePpiPointersIn(const EFI_PEI_SERVICES** services, const MOVED_RANGE* ranges, UINTN count) {
  CORE_PRIVATE_DATA* priv = Priv(services);
  auto moved = [ranges, count]<typename T>(T* p) {
    return static_cast<T*>(const_cast<VOID*>(MovedAddress(ranges, count, p)));
  };
  for (INT32 i = 0; i < kPpiCapacity; ++i) {
    BOOLEAN isPpi = i < priv->PpiCount;
    if (!isPpi && i <= priv->NotifyFreeIndex) continue;
    VOID* entry = priv->PpiEntries[i];
    if (moved(entry) == entry) continue;
    priv->PpiEntries[i] = moved(entry);
    // Only a descriptor that moved is written: one outside the moved ranges may be in flash. Both
    // descriptor kinds keep the GUID pointer at the same place; a notify descriptor's third member is
    // code and never moves.
    auto* d = PpiAt(priv, i);
    d->Guid = moved(d->Guid);
    if (isPpi) d->Ppi = moved(d->Ppi);
  }
}

VOID RelocatePpiPointers(const EFI_PEI_SERVICES** services, const VOID* oldHobList, const VOID* newHobList) {
  auto* oldPhit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(oldHobList);
  const UINT32 low = UINT32(reinterpret_cast<UINTN>(oldHobList));
  const MOVED_RANGE list = {low, UINT32(oldPhit->EfiFreeMemoryBottom) - low, reinterpret_cast<UINTN>(newHobList)};
  RelocatePpiPointersIn(services, &list, 1);
}

VOID* LocatePpiInterface(const EFI_PEI_SERVICES** services, const EFI_GUID* guid) {
  VOID* ppi = nullptr;
  if (EfiError(LocatePpi(services, guid, 0, nullptr, &ppi))) return nullptr;
  return ppi;
}
