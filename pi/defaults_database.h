// SPDX-License-Identifier: MIT
// The defaults database: a constant table of the image with the default value of every numbered item
// and the default contents and field layout of some named variables. A header of eight 16-bit counts,
// then the tables back to back in this order: Variables, Fields, Groups, Items, WholeDefaults, Guids,
// FieldOrder, NamePool, DataPool. Shared by the firmware's lookups and the tool that builds it.
#pragma once

#include "pi/base.h"

struct DEFAULTS_DATABASE_HEADER {
  UINT16 VariableCount;
  UINT16 FieldCount;
  UINT16 GroupCount;
  UINT16 ItemCount;
  UINT16 WholeDefaultCount;
  UINT16 GuidCount;
  UINT16 NamePoolLength;  // 16-bit units
  UINT16 DataPoolLength;  // bytes
};

// A named variable; sorted by name, then GUID. HasWholeDefault is not read in PEI.
struct DB_VARIABLE {
  UINT16 NameOffset;  // 16-bit units into NamePool
  UINT16 GuidIndex;
  UINT16 DataSize;
  UINT16 HasWholeDefault;
  UINT32 FieldCount;
  UINT32 Zero;
};

// A numbered item mapped onto bytes of a named variable; sorted by variable, then offset.
struct DB_FIELD {
  UINT32 Id;
  UINT16 GuidIndex;
  UINT16 Offset;
  UINT16 Size;
  UINT16 VariableIndex;
};

// The items of one vendor GUID: Items[FirstItem .. FirstItem + ItemCount), sorted by Id. Groups are
// sorted by GUID.
struct DB_GROUP {
  UINT16 GuidIndex;
  UINT16 FirstItem;
  UINT16 ItemCount;
  UINT16 Zero;
};

struct DB_ITEM {
  UINT32 Id;
  UINT16 DataOffset;  // into DataPool
  UINT16 Size;
};

// Default contents of a whole named variable.
struct DB_WHOLE_DEFAULT {
  UINT16 NameOffset;
  UINT16 GuidIndex;
  UINT16 DataOffset;
  UINT16 Size;
};

static_assert(sizeof(DEFAULTS_DATABASE_HEADER) == 16);
static_assert(KEEL_OFFSET_OF(DEFAULTS_DATABASE_HEADER, DataPoolLength) == 14);
static_assert(sizeof(DB_VARIABLE) == 16);
static_assert(KEEL_OFFSET_OF(DB_VARIABLE, FieldCount) == 8);
static_assert(sizeof(DB_FIELD) == 12);
static_assert(KEEL_OFFSET_OF(DB_FIELD, VariableIndex) == 10);
static_assert(sizeof(DB_GROUP) == 8);
static_assert(sizeof(DB_ITEM) == 8);
static_assert(KEEL_OFFSET_OF(DB_ITEM, Size) == 6);
static_assert(sizeof(DB_WHOLE_DEFAULT) == 8);
