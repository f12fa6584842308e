// SPDX-License-Identifier: MIT
// Attribute-table lookup with the matches of the last key cached in a GUID HOB (the module runs in
// place and has no writable data of its own).
#include "core/primitives.h"
#include "statuscode/checkpoint.h"
#include "statuscode/checkpoint_tables.h"
#include "variable/guid_hob.h"

BOOLEAN SearchAttributeTable(UINT32 Type, EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Index) {
  for (UINT32 i = *State; i < kStatusCodeAttributeCount; ++i) {
    const STATUS_CODE_ATTRIBUTE& a = StatusCodeAttributeTable[i];
    if (a.Type == Type && a.Value == Value) {
      *Index = i;
      *State = i + 1;
      return TRUE;
    }
  }
  *State = kStatusCodeAttributeCount;
  return FALSE;
}

namespace {

void SetEmpty(ATTRIBUTE_CACHE* c) {
  c->Valid = 0;
  c->Marker = 1;
  c->Type = kAttributeCacheEmpty;
  c->Value = kAttributeCacheEmpty;
  for (UINT32& i : c->Index) i = kAttributeCacheEmpty;
}

// The cache HOB, created on first use. NULL when it cannot be created, or when a HOB of that name is
// too small to hold the cache (then every lookup scans the table).
ATTRIBUTE_CACHE* CacheOf(CONST EFI_PEI_SERVICES** services) {
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  VOID* payload = LocateGuidHob(services, &gAttributeCacheHobGuid, &hob);
  if (payload != nullptr) return GuidHobPayloadSize(hob) >= sizeof(ATTRIBUTE_CACHE) ? static_cast<ATTRIBUTE_CACHE*>(payload) : nullptr;
  auto* c = static_cast<ATTRIBUTE_CACHE*>(AddGuidHob(services, &gAttributeCacheHobGuid, sizeof(ATTRIBUTE_CACHE)));
  if (c != nullptr) SetEmpty(c);
  return c;
}

void Rebuild(ATTRIBUTE_CACHE* c, UINT32 type, EFI_STATUS_CODE_VALUE value) {
  SetEmpty(c);
  c->Type = type;
  c->Value = value;
  c->Valid = 1;
  UINT32 state = 0, index, n = 0;
  while (SearchAttributeTable(type, value, &state, &index)) {
    if (n == kAttributeCacheSlots) {
      c->Valid = 0;  // more matches than slots: this key is always scanned
      return;
    }
    c->Index[n++] = index;
  }
}

}  // namespace

BOOLEAN FindStatusCodeAttribute(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Index) {
  UINT32 type = CodeType & EFI_STATUS_CODE_TYPE_MASK;
  ATTRIBUTE_CACHE* c = CacheOf(PeiServices);
  if (c == nullptr) return SearchAttributeTable(type, Value, State, Index);
  if (c->Type != type || c->Value != Value) {
    Rebuild(c, type, Value);
    *State = 0;
  }
  if (c->Valid == 1) {
    // The HOB is writable memory: an index outside the table ends the list rather than being used.
    if (*State < kAttributeCacheSlots && c->Index[*State] < kStatusCodeAttributeCount) {
      *Index = c->Index[*State];
      ++*State;
      return TRUE;
    }
    return FALSE;
  }
  return SearchAttributeTable(type, Value, State, Index);
}
