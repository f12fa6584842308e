// SPDX-License-Identifier: MIT
// The numbered-variable service: values named by a 32-bit Id and a vendor GUID, read from CMOS, from
// override HOBs (every Set made during PEI), from the DVAR flash area and from the defaults database,
// in that order (the database before the DVAR area in defaults mode). Also the reader of DVAR areas.
#pragma once

#include "pi/dvar.h"
#include "pi/numbered_variable.h"
#include "pi/pei_services.h"

// Pre-memory init-list entry: sets up the context (which runs the CMOS check) and installs the PPI.
EFI_STATUS EFIAPI NumberedVariableEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

// The PPI's members.
EFI_STATUS EFIAPI NumberedVariableSet(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, CONST EFI_GUID* VendorGuid,
                                      UINT32 Size, CONST VOID* Data);
EFI_STATUS EFIAPI NumberedVariableGet(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, CONST EFI_GUID* VendorGuid,
                                      UINT32* Size, VOID* Data);
const NUMBERED_VARIABLE_PPI* NumberedVariablePpi();

// The context HOB's payload, created and set up on first use; NULL without a defaults database HOB or
// without HOB space. Every call stores the services pointer and resets the cursor and the view's
// PPI and services fields.
NUMBERED_VARIABLE_CONTEXT* GetContext(CONST EFI_PEI_SERVICES** PeiServices);
// Sets up a new context: the database view and item index, the DVAR areas (main or backup), the
// cursor, then the CMOS check (entering defaults mode when it answers FALSE). Map and Database may be
// NULL; the context then keeps no area and no database.
VOID InitContext(CONST EFI_PEI_SERVICES** PeiServices, NUMBERED_VARIABLE_CONTEXT* Context, const VOID* Map,
                 const VOID* Database);
// Payload size of the context HOB for a database (0x17C, plus the "Setup" variable's size and 8 when
// the database has that variable).
UINTN ContextPayloadSize(const VOID* Database);
VOID EnterDefaultsMode(CONST EFI_PEI_SERVICES** PeiServices, NUMBERED_VARIABLE_CONTEXT* Context);

// Overrides: the current record of (Id, Guid), or NULL; a new record (flag OVERRIDE_CURRENT, the rest
// zero) of Capacity data bytes, or NULL when the HOB cannot be made (no space, or a capacity its
// 16-bit HOB length cannot hold).
OVERRIDE_RECORD* FindOverride(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, const EFI_GUID* Guid);
OVERRIDE_RECORD* CreateOverride(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, const EFI_GUID* Guid, UINT32 Capacity);
// The largest capacity an override HOB can have.
constexpr UINT32 kOverrideMaxCapacity = 0xFFF8 - 24 - sizeof(OVERRIDE_RECORD);

// ---- DVAR areas ------------------------------------------------------------------------------------

// Points Cursor at the first record of Area (offset 9); its end is the area's length.
VOID DvarCursorStart(DVAR_CURSOR* Cursor, const DVAR_STORE_DESC* Area);
// Steps to the next record and decodes it; FALSE at the end of the area or at the first invalid record
// (its length is then 0). Every field is checked against the bytes left before the end.
BOOLEAN DvarNextRecord(DVAR_CURSOR* Cursor);
// Decodes the record at Cursor->Offset into the cursor; FALSE when it is not a valid record inside
// the cursor's end.
BOOLEAN DvarRecordValid(DVAR_CURSOR* Cursor);
// Whether the cursor's record has Name (UTF-16, NUL-terminated; 8-bit names compare zero-extended),
// or, without a name, the key Key.
BOOLEAN DvarMatch(const DVAR_CURSOR* Cursor, const CHAR16* Name, UINT32 Key);
// Scans the area for the value of (Guid, Name or Key): the current record, else the last superseded
// one. Records carrying a GUID are listed in the context's GUID-record list (Context may be NULL).
// TRUE with the cursor on the record found.
BOOLEAN DvarFind(NUMBERED_VARIABLE_CONTEXT* Context, DVAR_CURSOR* Cursor, const EFI_GUID* Guid, const CHAR16* Name,
                 UINT32 Key);
// The value of Id in the main area. *Size in: room; out: the value's size. EFI_NOT_FOUND,
// EFI_BUFFER_TOO_SMALL (nothing copied) or EFI_SUCCESS (copied when Data is not NULL).
EFI_STATUS DvarRead(NUMBERED_VARIABLE_CONTEXT* Context, UINT32 Id, const EFI_GUID* Guid, UINT32* Size, VOID* Data);
// A flag-journal item: its 4-byte journal decoded to one byte. EFI_NOT_FOUND when the area has no
// 4-byte value for it (*Size untouched).
EFI_STATUS FlagJournalGet(NUMBERED_VARIABLE_CONTEXT* Context, UINT32 Id, const EFI_GUID* Guid, UINT32* Size,
                          VOID* Data);
// The journal's value: 16 cells of 2 bits from the least significant end, a cell taken when its low
// bit is 0 and then carrying its high bit. The value of the last taken cell of the run from cell 0;
// FALSE (and *Value untouched) when cell 0 is free.
BOOLEAN DecodeFlagJournal(UINT32 Journal, UINT8* Value);

// The used length an area's header gives (complemented in flash), clamped to the configured length;
// Configured when the header is neither "DVAR" in state 0x7C nor in state 0x78.
UINT32 DvarUsedLength(const UINT8* Area, UINT32 Configured);
// Whether the area's header is "DVAR" with state State.
BOOLEAN DvarHeaderIs(const UINT8* Area, UINT32 Configured, UINT8 State);
