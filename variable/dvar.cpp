// SPDX-License-Identifier: MIT
// Reader of DVAR areas: the 9-byte header, the compact records after it (header fields complemented,
// sizes given by two-bit codes) and the lookups by GUID number and key. An area is untrusted flash:
// its used length is clamped to the configured length, and every field of a record is checked against
// the bytes left before the end, so a scan never reads outside the area and always moves forward.
// An area descriptor holds the area's address twice; the second is where this processor reads it
// (the same address on the board, the flash model's bytes in the simulator).
#include "core/primitives.h"
#include "variable/numbered_variable.h"

namespace {

const UINT8* Bytes(UINT32 address) { return reinterpret_cast<const UINT8*>(UINTN(address)); }

const DVAR_STORE_DESC* AreaOf(const DVAR_CURSOR* c) { return reinterpret_cast<const DVAR_STORE_DESC*>(UINTN(c->Area)); }

// A complemented little-endian field of n bytes (1, 2 or 4).
UINT32 Complemented(const UINT8* p, UINT32 n) {
  UINT32 v = 0;
  for (UINT32 i = 0; i < n; ++i) v |= UINT32(UINT8(~p[i])) << (8 * i);
  return v;
}

bool KnownType(UINT8 type) { return type == DVAR_TYPE_CURRENT || type == DVAR_TYPE_SUPERSEDED || type == DVAR_TYPE_DEAD; }

// Takes n bytes at *pos if they lie before end; *start gets where they begin.
bool Take(UINT32* pos, UINT32 end, UINT32 n, UINT32* start) {
  if (end - *pos < n) return false;
  *start = *pos;
  *pos += n;
  return true;
}

}  // namespace

BOOLEAN DvarHeaderIs(const UINT8* Area, UINT32 Configured, UINT8 State) {
  if (Area == nullptr || Configured < kDvarHeaderLength) return FALSE;
  return Area[0] == 'D' && Area[1] == 'V' && Area[2] == 'A' && Area[3] == 'R' && Area[8] == State ? TRUE : FALSE;
}

UINT32 DvarUsedLength(const UINT8* Area, UINT32 Configured) {
  if (!DvarHeaderIs(Area, Configured, DVAR_STATE_NORMAL) && !DvarHeaderIs(Area, Configured, DVAR_STATE_RETIRED))
    return Configured;
  // The header's word may claim anything up to 4 GiB; the area is never read past its configured end.
  UINT32 used = Complemented(Area + 4, 4);
  return used < Configured ? used : Configured;
}

VOID DvarCursorStart(DVAR_CURSOR* Cursor, const DVAR_STORE_DESC* Area) {
  ZeroMem(Cursor, sizeof(*Cursor));
  Cursor->Area = UINT32(UINTN(Area));
  Cursor->End = Area != nullptr ? Area->Length : 0;
  Cursor->Offset = kDvarHeaderLength;
}

BOOLEAN DvarRecordValid(DVAR_CURSOR* c) {
  const DVAR_STORE_DESC* area = AreaOf(c);
  UINT32 at = c->Offset, end = c->End;
  c->Length = 0;
  c->GuidOffset = c->NameOffset = c->DataOffset = 0;
  c->Attributes = c->NameLength = c->DataSize = c->Key = c->GuidNumber = 0;
  if (area == nullptr || area->Address2 == 0 || at >= end || end - at < kDvarRecordFixedBytes) return FALSE;
  const UINT8* base = Bytes(area->Address2);
  c->Type = UINT8(~base[at]);
  c->Flags = UINT8(~base[at + 1]);
  c->SizeCodes = UINT8(~base[at + 2]);
  if (!KnownType(c->Type) || (c->Flags & DVAR_FLAGS_RESERVED) != 0) return FALSE;
  for (UINT32 f = 0; f < 4; ++f) {
    UINT8 code = DvarSizeCode(c->SizeCodes, f);
    if (code == DVAR_SIZE_CODE_ABSENT) return FALSE;
    c->FieldSize[f] = UINT8(DvarCodeBytes(code));
  }
  UINT32 pos = at + kDvarRecordFixedBytes, field;
  if (!Take(&pos, end, c->FieldSize[DVAR_FIELD_ATTRIBUTES], &field)) return FALSE;
  c->Attributes = Complemented(base + field, c->FieldSize[DVAR_FIELD_ATTRIBUTES]);
  if (!Take(&pos, end, c->FieldSize[DVAR_FIELD_GUID_NUMBER], &field)) return FALSE;
  c->GuidNumber = Complemented(base + field, c->FieldSize[DVAR_FIELD_GUID_NUMBER]);
  if ((c->Flags & DVAR_FLAG_GUID) != 0 && !Take(&pos, end, sizeof(EFI_GUID), &c->GuidOffset)) return FALSE;
  if (!Take(&pos, end, c->FieldSize[DVAR_FIELD_NAME_OR_KEY], &field)) return FALSE;
  UINT32 nameOrKey = Complemented(base + field, c->FieldSize[DVAR_FIELD_NAME_OR_KEY]);
  if ((c->Flags & DVAR_FLAG_KEYED) != 0) {
    c->Key = nameOrKey;
    if (c->Key == 0) return FALSE;
  } else {
    c->NameLength = nameOrKey;
    if (c->NameLength == 0 || !Take(&pos, end, c->NameLength, &c->NameOffset)) return FALSE;
  }
  if (!Take(&pos, end, c->FieldSize[DVAR_FIELD_DATA_SIZE], &field)) return FALSE;
  c->DataSize = Complemented(base + field, c->FieldSize[DVAR_FIELD_DATA_SIZE]);
  if (c->GuidNumber == 0 || c->DataSize == 0 || !Take(&pos, end, c->DataSize, &c->DataOffset)) return FALSE;
  c->Length = pos - at;
  return TRUE;
}

BOOLEAN DvarNextRecord(DVAR_CURSOR* Cursor) {
  // The first call after DvarCursorStart decodes the record at offset 9 (its length is still 0).
  if (Cursor->Offset >= Cursor->End || Cursor->End - Cursor->Offset <= Cursor->Length) {
    // The end of the area: later calls stay there.
    Cursor->Offset = Cursor->End;
    Cursor->Length = 0;
    return FALSE;
  }
  Cursor->Offset += Cursor->Length;
  return DvarRecordValid(Cursor);
}

BOOLEAN DvarMatch(const DVAR_CURSOR* Cursor, const CHAR16* Name, UINT32 Key) {
  if (Name == nullptr) return (Cursor->Flags & DVAR_FLAG_KEYED) != 0 && Cursor->Key == Key ? TRUE : FALSE;
  if ((Cursor->Flags & DVAR_FLAG_KEYED) != 0) return FALSE;
  bool ascii = (Cursor->Flags & DVAR_FLAG_ASCII_NAME) != 0;
  UINT32 units = ascii ? Cursor->NameLength : Cursor->NameLength / 2;
  if (!ascii && (Cursor->NameLength & 1) != 0) return FALSE;
  const UINT8* name = Bytes(AreaOf(Cursor)->Address2) + Cursor->NameOffset;
  for (UINT32 i = 0; i < units; ++i) {
    UINT16 c = ascii ? name[i] : UINT16(name[2 * i] | (name[2 * i + 1] << 8));
    if (Name[i] == 0 || UINT16(Name[i]) != c) return FALSE;
  }
  return Name[units] == 0 ? TRUE : FALSE;
}

BOOLEAN DvarFind(NUMBERED_VARIABLE_CONTEXT* Context, DVAR_CURSOR* Cursor, const EFI_GUID* Guid, const CHAR16* Name,
                 UINT32 Key) {
  auto* area = const_cast<DVAR_STORE_DESC*>(AreaOf(Cursor));
  if (area == nullptr || area->Address2 == 0) return FALSE;
  const UINT8* base = Bytes(area->Address2);
  UINT32 number = 0, superseded = 0;
  while (DvarNextRecord(Cursor)) {
    if (Cursor->GuidOffset != 0 && Context != nullptr && Cursor->Offset > area->HighestListed) {
      // The list keeps the most recently found records that carry a GUID, newest first.
      UINT32 n = Context->GuidRecordCount < kGuidRecordListCapacity ? Context->GuidRecordCount : kGuidRecordListCapacity - 1;
      for (UINT32 i = n; i > 0; --i) Context->GuidRecords[i] = Context->GuidRecords[i - 1];
      Context->GuidRecords[0] = Cursor->Offset;
      Context->GuidRecordCount = n + 1;
      area->HighestListed = Cursor->Offset;
    }
    if (number == 0 && Cursor->GuidOffset != 0 && CompareMem(base + Cursor->GuidOffset, Guid, sizeof(EFI_GUID)) == 0)
      number = Cursor->GuidNumber;
    if (number == 0 || Cursor->GuidNumber != number || !DvarMatch(Cursor, Name, Key)) continue;
    if (Cursor->Type == DVAR_TYPE_CURRENT) return TRUE;
    if (Cursor->Type == DVAR_TYPE_SUPERSEDED) superseded = Cursor->Offset;
  }
  if (superseded == 0) return FALSE;
  Cursor->Offset = superseded;
  return DvarRecordValid(Cursor);
}

EFI_STATUS DvarRead(NUMBERED_VARIABLE_CONTEXT* Context, UINT32 Id, const EFI_GUID* Guid, UINT32* Size, VOID* Data) {
  if (Context == nullptr) return EFI_NOT_FOUND;
  DvarCursorStart(&Context->Cursor, &Context->Main);
  if (!DvarFind(Context, &Context->Cursor, Guid, nullptr, Id)) return EFI_NOT_FOUND;
  UINT32 d = Context->Cursor.DataSize, room = *Size;
  if (room >= d && Data != nullptr)
    CopyMem(Data, const_cast<UINT8*>(Bytes(Context->Main.Address2) + Context->Cursor.DataOffset), d);
  *Size = d;
  return room < d ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

BOOLEAN DecodeFlagJournal(UINT32 Journal, UINT8* Value) {
  if (Journal == 0) {
    *Value = 0;
    return TRUE;
  }
  BOOLEAN any = FALSE;
  for (UINT32 cell = 0; cell < 16; ++cell) {
    UINT32 bits = (Journal >> (2 * cell)) & 3;
    if ((bits & 1) != 0) break;  // a free cell ends the run
    *Value = UINT8(bits >> 1);
    any = TRUE;
  }
  return any;
}

EFI_STATUS FlagJournalGet(NUMBERED_VARIABLE_CONTEXT* Context, UINT32 Id, const EFI_GUID* Guid, UINT32* Size,
                          VOID* Data) {
  UINT8 journal[4] = {};
  UINT32 stored = sizeof(journal);
  EFI_STATUS s = DvarRead(Context, Id, Guid, &stored, journal);
  if (s == EFI_NOT_FOUND || stored != sizeof(journal)) return EFI_NOT_FOUND;
  if (EfiError(s)) return s;
  EFI_STATUS result = EFI_SUCCESS;
  if (*Size < 1) result = EFI_BUFFER_TOO_SMALL;
  else if (Data != nullptr) {
    UINT32 v = UINT32(journal[0]) | (UINT32(journal[1]) << 8) | (UINT32(journal[2]) << 16) | (UINT32(journal[3]) << 24);
    DecodeFlagJournal(v, static_cast<UINT8*>(Data));
  }
  *Size = 1;
  return result;
}
