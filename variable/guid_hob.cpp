// SPDX-License-Identifier: MIT
// GUID HOB lookup and creation over the services table's HOB list.
#include "variable/guid_hob.h"

#include "core/primitives.h"

namespace {

// The bytes a walk may visit: from the list's start to the end HOB that the hand-off table names. A
// list that does not start with a hand-off table is walked up to the top of the address space.
struct HobRange {
  UINTN limit;
};

bool ListOf(CONST EFI_PEI_SERVICES** services, EFI_HOB_GENERIC_HEADER** start, HobRange* range) {
  VOID* list = nullptr;
  if (services == nullptr || EfiError((*services)->GetHobList(services, &list)) || list == nullptr) return false;
  *start = static_cast<EFI_HOB_GENERIC_HEADER*>(list);
  range->limit = ~UINTN(0);
  if ((*start)->HobType == EFI_HOB_TYPE_HANDOFF && (*start)->HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    UINT64 end = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list)->EfiEndOfHobList;
    if (end > reinterpret_cast<UINTN>(list) && end + sizeof(EFI_HOB_GENERIC_HEADER) <= ~UINTN(0))
      range->limit = UINTN(end) + sizeof(EFI_HOB_GENERIC_HEADER);
  }
  return true;
}

// A HOB may be looked at when its header lies inside the range and its length covers the header and
// stays inside the range; a damaged length (0, or short) would otherwise loop or read outside the list.
bool Inside(const EFI_HOB_GENERIC_HEADER* h, const HobRange& r) {
  UINTN at = reinterpret_cast<UINTN>(h);
  if (at >= r.limit || r.limit - at < sizeof(EFI_HOB_GENERIC_HEADER)) return false;
  if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return true;
  return h->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER) && h->HobLength <= r.limit - at;
}

EFI_HOB_GENERIC_HEADER* Next(EFI_HOB_GENERIC_HEADER* h) {
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(h) + h->HobLength);
}

// Walks from h (inclusive) to the first GUID HOB named guid; every step moves forward by at least a
// header, so the walk ends at the range's limit at the latest.
VOID* WalkFrom(EFI_HOB_GENERIC_HEADER* h, const HobRange& r, const EFI_GUID* guid, EFI_HOB_GENERIC_HEADER** hob) {
  for (;;) {
    if (!Inside(h, r)) return nullptr;
    *hob = h;
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
      if (CompareGuid(&g->Name, guid)) return g + 1;
    }
    h = Next(h);
  }
}

}  // namespace

VOID* LocateGuidHob(CONST EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, EFI_HOB_GENERIC_HEADER** Hob) {
  EFI_HOB_GENERIC_HEADER* local;
  if (Hob == nullptr) Hob = &local;
  EFI_HOB_GENERIC_HEADER* start;
  HobRange range;
  if (Guid == nullptr || !ListOf(PeiServices, &start, &range)) return nullptr;
  return WalkFrom(start, range, Guid, Hob);
}

VOID* LocateNextGuidHob(CONST EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, EFI_HOB_GENERIC_HEADER** Hob) {
  EFI_HOB_GENERIC_HEADER* start;
  HobRange range;
  if (Hob == nullptr || *Hob == nullptr || Guid == nullptr || !ListOf(PeiServices, &start, &range)) return nullptr;
  EFI_HOB_GENERIC_HEADER* h = *Hob;
  if (!Inside(h, range) || h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
  return WalkFrom(Next(h), range, Guid, Hob);
}

VOID* AddGuidHob(CONST EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN PayloadSize) {
  if (PeiServices == nullptr || Guid == nullptr || PayloadSize > 0xFFFF - sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
  VOID* hob = nullptr;
  EFI_STATUS s = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                           UINT16(PayloadSize + sizeof(EFI_HOB_GUID_TYPE)), &hob);
  if (EfiError(s) || hob == nullptr) return nullptr;
  auto* g = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  CopyMem(&g->Name, const_cast<EFI_GUID*>(Guid), sizeof(EFI_GUID));
  return g + 1;
}
