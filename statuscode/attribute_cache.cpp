// SPDX-License-Identifier: MIT
// Attribute-table lookup with the matches of the last key cached in a GUID HOB (the module runs in
// place and has no writable data of its own).
#include "statuscode/attribute_cache.h"

#include "core/primitives.h"
#include "statuscode/checkpoint.h"
#include "statuscode/checkpoint_tables.h"
#include "variable/guid_hob.h"

BOOLEAN SearchAttributeTable(UINT32 Type, EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Index) {
  // Rows hold the bare type; a full code type (with its severity bits) finds the same rows.
  UINT32 type = Type & EFI_STATUS_CODE_TYPE_MASK;
  for (UINT32 i = *State; i < kStatusCodeAttributeCount; ++i) {
    const STATUS_CODE_ATTRIBUTE& a = StatusCodeAttributeTable[i];
    if (a.Type == type && a.Value == Value) {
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

ATTRIBUTE_CACHE* AttributeCacheOf(CONST EFI_PEI_SERVICES** services) {
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  VOID* payload = LocateGuidHob(services, &gAttributeCacheHobGuid, &hob);
  if (payload != nullptr)
    return GuidHobPayloadSize(hob) >= sizeof(ATTRIBUTE_CACHE) ? static_cast<ATTRIBUTE_CACHE*>(payload) : nullptr;
  auto* c = static_cast<ATTRIBUTE_CACHE*>(AddGuidHob(services, &gAttributeCacheHobGuid, sizeof(ATTRIBUTE_CACHE)));
  if (c != nullptr) SetEmpty(c);
  return c;
}

BOOLEAN FindAttributeInCache(ATTRIBUTE_CACHE* Cache, EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                             UINT32* State, UINT32* Index) {
  UINT32 type = CodeType & EFI_STATUS_CODE_TYPE_MASK;
  if (Cache == nullptr) return SearchAttributeTable(type, Value, State, Index);
  if (Cache->Type != type || Cache->Value != Value) {
    Rebuild(Cache, type, Value);
    *State = 0;
  }
  if (Cache->Valid == 1) {
    // The HOB is writable memory: an index outside the table ends the list rather than being used.
    if (*State < kAttributeCacheSlots && Cache->Index[*State] < kStatusCodeAttributeCount) {
      *Index = Cache->Index[*State];
      ++*State;
      return TRUE;
    }
    return FALSE;
  }
  return SearchAttributeTable(type, Value, State, Index);
}

BOOLEAN FindStatusCodeAttribute(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Index) {
  return FindAttributeInCache(AttributeCacheOf(PeiServices), CodeType, Value, State, Index);
}
