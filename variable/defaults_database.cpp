// SPDX-License-Identifier: MIT
// Lookups in the defaults database: items by vendor GUID and Id, variables by name and GUID. Both are
// bisection searches over tables sorted by the keys' orders (GUIDs as 16 signed bytes, Ids unsigned,
// names by code units). Entries are read byte by byte, so the tables need no alignment, and every
// index and offset taken from an entry is checked against the counts of the header.
#include "core/base/bytes.h"
#include "core/primitives.h"
#include "variable/defaults.h"

namespace {

const UINT8* At(UINT32 address) { return reinterpret_cast<const UINT8*>(UINTN(address)); }

DEFAULTS_DATABASE_HEADER ReadHeader(const UINT8* db) {
  DEFAULTS_DATABASE_HEADER h;
  h.VariableCount = Get16(db + 0);
  h.FieldCount = Get16(db + 2);
  h.GroupCount = Get16(db + 4);
  h.ItemCount = Get16(db + 6);
  h.WholeDefaultCount = Get16(db + 8);
  h.GuidCount = Get16(db + 10);
  h.NamePoolLength = Get16(db + 12);
  h.DataPoolLength = Get16(db + 14);
  return h;
}

// The GUID of table index i, or NULL when the index is past the Guids table.
const EFI_GUID* GuidAt(const DEFAULTS_DATABASE_VIEW* v, const DEFAULTS_DATABASE_HEADER& h, UINT16 i) {
  if (i >= h.GuidCount) return nullptr;
  return reinterpret_cast<const EFI_GUID*>(At(v->Guids) + 16 * UINTN(i));
}

}  // namespace

UINTN DbSize(const VOID* Database) {
  auto h = ReadHeader(static_cast<const UINT8*>(Database));
  return sizeof(DEFAULTS_DATABASE_HEADER) + UINTN(h.VariableCount) * sizeof(DB_VARIABLE) +
         UINTN(h.FieldCount) * sizeof(DB_FIELD) + UINTN(h.GroupCount) * sizeof(DB_GROUP) +
         UINTN(h.ItemCount) * sizeof(DB_ITEM) + UINTN(h.WholeDefaultCount) * sizeof(DB_WHOLE_DEFAULT) +
         UINTN(h.GuidCount) * 16 + UINTN(h.FieldCount) * 2 + UINTN(h.NamePoolLength) * 2 + h.DataPoolLength;
}

VOID DbViewInit(DEFAULTS_DATABASE_VIEW* View, const VOID* Database) {
  auto* db = static_cast<const UINT8*>(Database);
  auto h = ReadHeader(db);
  UINT32 at = UINT32(UINTN(db));
  View->Database = at;
  at += sizeof(DEFAULTS_DATABASE_HEADER);
  View->Variables = at;
  at += UINT32(h.VariableCount) * sizeof(DB_VARIABLE);
  View->Fields = at;
  at += UINT32(h.FieldCount) * sizeof(DB_FIELD);
  View->Groups = at;
  at += UINT32(h.GroupCount) * sizeof(DB_GROUP);
  View->Items = at;
  at += UINT32(h.ItemCount) * sizeof(DB_ITEM);
  View->WholeDefaults = at;
  at += UINT32(h.WholeDefaultCount) * sizeof(DB_WHOLE_DEFAULT);
  View->Guids = at;
  at += UINT32(h.GuidCount) * 16;
  View->FieldOrder = at;
  at += UINT32(h.FieldCount) * 2;
  View->NamePool = at;
  at += UINT32(h.NamePoolLength) * 2;
  View->DataPool = at;
  View->State = DB_VIEW_READY;
}

EFI_STATUS DbFindItem(const DEFAULTS_DATABASE_VIEW* View, UINT32 Id, const EFI_GUID* Guid, UINT32* Size, VOID* Data) {
  if (View == nullptr || View->Database == 0 || Guid == nullptr || Size == nullptr) return EFI_NOT_FOUND;
  auto h = ReadHeader(At(View->Database));
  // The group of the GUID.
  INT32 low = 0, high = INT32(h.GroupCount) - 1;
  const UINT8* group = nullptr;
  while (low <= high) {
    INT32 mid = (low + high) / 2;
    const UINT8* g = At(View->Groups) + UINTN(mid) * sizeof(DB_GROUP);
    const EFI_GUID* entry = GuidAt(View, h, Get16(g));
    if (entry == nullptr) return EFI_VOLUME_CORRUPTED;
    INTN c = CompareMem(Guid, entry, sizeof(EFI_GUID));
    if (c == 0) {
      group = g;
      break;
    }
    if (c < 0) high = mid - 1;
    else low = mid + 1;
  }
  if (group == nullptr) return EFI_NOT_FOUND;
  UINT32 first = Get16(group + 2), count = Get16(group + 4);
  if (first + count > h.ItemCount) return EFI_VOLUME_CORRUPTED;
  // The item within the group.
  low = 0;
  high = INT32(count) - 1;
  while (low <= high) {
    INT32 mid = (low + high) / 2;
    const UINT8* item = At(View->Items) + (first + UINTN(mid)) * sizeof(DB_ITEM);
    UINT32 key = Get32(item);
    if (Id == key) {
      UINT32 offset = Get16(item + 4), size = Get16(item + 6);
      if (offset + size > h.DataPoolLength) return EFI_VOLUME_CORRUPTED;
      if (*Size < size) {
        *Size = size;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (Data != nullptr) CopyMem(Data, const_cast<UINT8*>(At(View->DataPool) + offset), size);
      *Size = size;
      return EFI_SUCCESS;
    }
    if (Id < key) high = mid - 1;
    else low = mid + 1;
  }
  return EFI_NOT_FOUND;
}

INTN DbCompareName(const CHAR16* Name, const EFI_GUID* Guid, const EFI_GUID* EntryGuid, const CHAR16* EntryName,
                   UINTN EntryNameUnits) {
  // Pool names are read byte by byte: the pool need not be aligned.
  auto* entry = reinterpret_cast<const UINT8*>(EntryName);
  for (UINTN i = 0;; ++i) {
    UINT16 e = i < EntryNameUnits ? Get16(entry + 2 * i) : 0;
    UINT16 n = UINT16(Name[i]);
    if (e != n) return e < n ? -1 : 1;
    if (n == 0) break;
  }
  return CompareMem(EntryGuid, Guid, sizeof(EFI_GUID));
}

BOOLEAN DbFindVariable(DEFAULTS_DATABASE_VIEW* View, const CHAR16* Name, const EFI_GUID* Guid) {
  if (View == nullptr || View->Database == 0 || Name == nullptr || Guid == nullptr) return FALSE;
  if ((View->State & DB_VIEW_READY) == 0) return FALSE;
  auto h = ReadHeader(At(View->Database));
  INT32 low = 0, high = INT32(h.VariableCount) - 1;
  while (low <= high) {
    INT32 mid = (low + high) / 2;
    const UINT8* var = At(View->Variables) + UINTN(mid) * sizeof(DB_VARIABLE);
    UINT16 nameOffset = Get16(var), guidIndex = Get16(var + 2);
    const EFI_GUID* entryGuid = GuidAt(View, h, guidIndex);
    if (entryGuid == nullptr || nameOffset >= h.NamePoolLength) return FALSE;
    auto* entryName = reinterpret_cast<const CHAR16*>(At(View->NamePool) + 2 * UINTN(nameOffset));
    INTN c = DbCompareName(Name, Guid, entryGuid, entryName, UINTN(h.NamePoolLength - nameOffset));
    if (c == 0) {
      View->FoundVariable = UINT32(UINTN(var));
      return TRUE;
    }
    // The entry sorts after the key: the key lies in the lower half.
    if (c > 0) high = mid - 1;
    else low = mid + 1;
  }
  return FALSE;
}

INTN DbFoundVariableIndex(const DEFAULTS_DATABASE_VIEW* View) {
  if (View == nullptr || View->FoundVariable == 0 || View->FoundVariable < View->Variables) return -1;
  return INTN((View->FoundVariable - View->Variables) / sizeof(DB_VARIABLE));
}
