// SPDX-License-Identifier: MIT
// The numbered-variable PPI (values named by a 32-bit Id and a vendor GUID) and the HOBs it leaves for
// later phases: the service's context record and one override record per value written during PEI.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

inline constexpr EFI_GUID gNumberedVariablePpiGuid = EfiGuid(0x24C4C504, 0xFD7E, 0x4918, 0x817F33929762E543);

// Size 0 deletes the value. Errors: EFI_INVALID_PARAMETER (no GUID, or no data with a size),
// EFI_ACCESS_DENIED (a read-only Id, or a CMOS-held Id without a CMOS bank), EFI_NOT_FOUND (deleting
// a value that exists nowhere), EFI_OUT_OF_RESOURCES (no HOB space for the override).
typedef EFI_STATUS(EFIAPI* NUMBERED_VARIABLE_SET)(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id,
                                                   CONST EFI_GUID* VendorGuid, UINT32 Size, CONST VOID* Data);
// *Size in: the room at Data; out: the value's size. Too little room: EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI* NUMBERED_VARIABLE_GET)(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id,
                                                   CONST EFI_GUID* VendorGuid, UINT32* Size, VOID* Data);

struct NUMBERED_VARIABLE_PPI {
  NUMBERED_VARIABLE_SET Set;
  NUMBERED_VARIABLE_GET Get;
};

// Id bits: Id & 0xF000 == 0x1000 is a flag-journal item (a 32-bit journal read as one byte); Id &
// 0x2000 is read-only for Set.
constexpr UINT32 kNumberedIdClassMask = 0xF000;
constexpr UINT32 kNumberedIdFlagJournal = 0x1000;
constexpr UINT32 kNumberedIdReadOnly = 0x2000;

// Written with the value 1 when the start-up CMOS check loads defaults (the service's defaults mode).
constexpr UINT32 kDefaultsModeMarkerId = 0xD001;
inline constexpr EFI_GUID gDefaultsModeMarkerGuid = EfiGuid(0x8B698ACF, 0x04EB, 0x43BF, 0xB797270C58278C27);

// Installed by a platform module outside this image; its first member says whether CMOS is in order.
typedef BOOLEAN(EFIAPI* CMOS_GOOD_CHECK)(CONST EFI_PEI_SERVICES** PeiServices);
struct CMOS_GOOD_PPI {
  CMOS_GOOD_CHECK IsCmosGood;
};
inline constexpr EFI_GUID gCmosGoodPpiGuid = EfiGuid(0xE8D37F4E, 0x1F58, 0x4856, 0xAEA07F21C8DBA052);

// ---- Override HOBs: one per value written during PEI ----------------------------------------------
inline constexpr EFI_GUID gNumberedOverrideHobGuid = EfiGuid(0x4CCD8083, 0x0575, 0x4EF8, 0xAF23CD77F96AAAC4);

constexpr UINT16 OVERRIDE_CURRENT = 0x01;     // cleared when a larger record replaces this one
constexpr UINT16 OVERRIDE_DELETED = 0x02;
constexpr UINT16 OVERRIDE_IN_STORE = 0x04;    // the Id existed in the DVAR store when first written

// The HOB payload is the header and Capacity data bytes; its length lives in the HOB's 16-bit length.
struct OVERRIDE_RECORD {
  UINT16 Flags;
  UINT16 Zero;
  UINT32 Capacity;
  EFI_GUID VendorGuid;
  UINT32 Id;
  UINT32 DataSize;
  // UINT8 Data[Capacity] follows.
};

// ---- The service's context HOB ---------------------------------------------------------------------
inline constexpr EFI_GUID gNumberedContextHobGuid = EfiGuid(0x3071CAC1, 0xEB0D, 0x4016, 0xBA6C88C9FE74B710);

// One DVAR area as the service sees it. Length starts as the configured length and becomes the header's
// used length (never more than the configured length).
struct DVAR_STORE_DESC {
  UINT32 Zero0;
  UINT32 Zero1;
  UINT32 Address;
  UINT32 Address2;  // where the area is read: the same address on the board (the simulator's flash model)
  UINT32 Length;
  UINT32 HeaderLength;  // 9
  UINT32 HighestListed;  // highest record offset added to the GUID-record list, 0 at start
};

// A scan position in a DVAR area and the decoded fields of its current record (offsets from the area
// start; GuidOffset 0 when the record carries no GUID).
struct DVAR_CURSOR {
  UINT32 Area;  // address of the area's DVAR_STORE_DESC
  UINT32 End;
  UINT32 Offset;
  UINT32 Length;
  UINT32 GuidOffset;
  UINT32 NameOffset;
  UINT32 DataOffset;
  UINT32 Attributes;
  UINT32 NameLength;
  UINT32 DataSize;
  UINT32 Key;
  UINT32 GuidNumber;
  UINT8 Type;
  UINT8 Flags;
  UINT8 SizeCodes;
  UINT8 FieldSize[4];  // attributes, GUID number, name length or key, data size
  UINT8 Reserved;
};

// The defaults database as the service reads it: the database and its nine tables, the Variables
// entry of the last name search, the PPI record, the services pointer, the item index and a state word
// (DB_VIEW_READY once the tables are known, DB_VIEW_SETUP_INDEXED when "Setup" has its index entry).
struct DEFAULTS_DATABASE_VIEW {
  UINT32 Database;
  UINT32 Variables;
  UINT32 Fields;
  UINT32 Groups;
  UINT32 Items;
  UINT32 WholeDefaults;
  UINT32 Guids;
  UINT32 FieldOrder;
  UINT32 NamePool;
  UINT32 DataPool;
  UINT32 FoundVariable;
  UINT32 NotWritten;
  UINT32 Ppi;
  UINT32 PeiServices;
  UINT32 IndexStart;
  UINT32 IndexEnd;
  UINT32 IndexCount;
  UINT32 State;
};
constexpr UINT32 DB_VIEW_READY = 0x100;
constexpr UINT32 DB_VIEW_SETUP_INDEXED = 0x110;

constexpr UINT32 kGuidRecordListCapacity = 32;

struct NUMBERED_VARIABLE_CONTEXT {
  UINT32 PeiServices;  // of the latest call
  UINT32 GuidRecordCount;
  UINT32 GuidRecords[kGuidRecordListCapacity];  // offsets of records carrying a GUID, latest first
  UINT8 NotWritten[56];
  DVAR_CURSOR Cursor;  // over the main area
  DVAR_STORE_DESC Main;
  DVAR_STORE_DESC Second;
  DEFAULTS_DATABASE_VIEW Db;
  UINT8 StoreValid;    // the main area in use has a "DVAR" header in state 0x7C
  UINT8 DefaultsMode;  // CMOS defaults were loaded: the database comes before the DVAR area
  UINT8 Reserved[2];
  // Item index: one entry per indexed database variable, then data space for its size.
};

// An item-index entry: Variables index (upper 3 bits 0) and offset into the data space; the last four
// bytes are not written in PEI.
struct NUMBERED_ITEM_INDEX {
  UINT16 VariableIndex;
  UINT16 DataOffset;
  UINT32 NotWritten;
};

#if defined(__i386__)
static_assert(sizeof(NUMBERED_VARIABLE_PPI) == 8);
static_assert(sizeof(CMOS_GOOD_PPI) == 4);
#endif
static_assert(sizeof(OVERRIDE_RECORD) == 32);
static_assert(KEEL_OFFSET_OF(OVERRIDE_RECORD, Capacity) == 4);
static_assert(KEEL_OFFSET_OF(OVERRIDE_RECORD, VendorGuid) == 8);
static_assert(KEEL_OFFSET_OF(OVERRIDE_RECORD, Id) == 24);
static_assert(KEEL_OFFSET_OF(OVERRIDE_RECORD, DataSize) == 28);
static_assert(sizeof(DVAR_STORE_DESC) == 28);
static_assert(sizeof(DVAR_CURSOR) == 56);
static_assert(KEEL_OFFSET_OF(DVAR_CURSOR, Type) == 48);
static_assert(sizeof(DEFAULTS_DATABASE_VIEW) == 72);
static_assert(KEEL_OFFSET_OF(DEFAULTS_DATABASE_VIEW, FoundVariable) == 40);
static_assert(KEEL_OFFSET_OF(DEFAULTS_DATABASE_VIEW, Ppi) == 48);
static_assert(KEEL_OFFSET_OF(DEFAULTS_DATABASE_VIEW, State) == 68);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, GuidRecordCount) == 0x004);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, GuidRecords) == 0x008);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, NotWritten) == 0x088);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, Cursor) == 0x0C0);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, Main) == 0x0F8);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, Second) == 0x114);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, Db) == 0x130);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, StoreValid) == 0x178);
static_assert(KEEL_OFFSET_OF(NUMBERED_VARIABLE_CONTEXT, DefaultsMode) == 0x179);
static_assert(sizeof(NUMBERED_VARIABLE_CONTEXT) == 0x17C);
static_assert(sizeof(NUMBERED_ITEM_INDEX) == 8);
