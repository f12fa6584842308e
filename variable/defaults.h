// SPDX-License-Identifier: MIT
// The constant back ends of the numbered-variable service: the defaults database with its bisection
// searches, the CMOS-mapped items with their banks and checksum ranges, and the start-up check that
// loads CMOS defaults when the checksums or the configuration-state byte are not in order.
#pragma once

#include "pi/defaults_database.h"
#include "pi/numbered_variable.h"
#include "pi/pei_services.h"
#include "pi/platform_data.h"

// ---- Defaults database -----------------------------------------------------------------------------

// Fills the view's table addresses from the header counts of the database at Database and sets the
// state word to DB_VIEW_READY. The other fields are left as they are.
VOID DbViewInit(DEFAULTS_DATABASE_VIEW* View, const VOID* Database);

// The default of item Id of vendor Guid. *Size in: room at Data (Data may be NULL); out: the item's
// size. EFI_NOT_FOUND without such an item, EFI_BUFFER_TOO_SMALL when it does not fit,
// EFI_VOLUME_CORRUPTED when its entries point outside the database's own tables.
EFI_STATUS DbFindItem(const DEFAULTS_DATABASE_VIEW* View, UINT32 Id, const EFI_GUID* Guid, UINT32* Size, VOID* Data);

// Bisection search of Variables for Name (NUL-terminated) and Guid; a hit is remembered in the view's
// FoundVariable. Needs the DB_VIEW_READY bit of the state word.
BOOLEAN DbFindVariable(DEFAULTS_DATABASE_VIEW* View, const CHAR16* Name, const EFI_GUID* Guid);

// Index of the Variables entry DbFindVariable last found (the view's FoundVariable), or -1.
INTN DbFoundVariableIndex(const DEFAULTS_DATABASE_VIEW* View);

// Orders an entry against the sought key: negative when the entry sorts first, 0 when equal, positive
// when it sorts after. Names compare by 16-bit code units (a prefix first); the entry's name is read
// at most EntryNameUnits units (an unterminated one ends there). Equal names compare the GUIDs as
// 16 signed bytes.
INTN DbCompareName(const CHAR16* Name, const EFI_GUID* Guid, const EFI_GUID* EntryGuid, const CHAR16* EntryName,
                   UINTN EntryNameUnits);

// The image's database size in bytes as its header counts give it.
UINTN DbSize(const VOID* Database);

// ---- CMOS-mapped items -----------------------------------------------------------------------------

// The vendor GUID of every map this configuration has, and the configuration-state item.
constexpr UINT32 kConfigStateId = 2;
constexpr UINT8 CONFIG_STATE_NORMAL = 0xA5;
constexpr UINT8 CONFIG_STATE_NORMAL_ALT = 0x55;
constexpr UINT8 CONFIG_STATE_DEFAULTS_LOADED = 0x5A;
constexpr UINT8 kNoChecksumRange = 0xFF;
// Reported (EFI_ERROR_CODE) after CMOS defaults were loaded.
constexpr UINT32 kCmosDefaultsLoadedCode = 0x92009802;

// The first map entry with Id over every CMOS map HOB of vendor Guid, or NULL.
const CMOS_MAP_ENTRY* FindCmosItem(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, const EFI_GUID* Guid);

// The bank table of the CMOS bank HOB, or NULL when there is none.
const CMOS_BANK* CmosBankTableOf(CONST EFI_PEI_SERVICES** PeiServices);

// The item's bits, shifted down to bit 0. An entry naming a bank the table does not have reads 0xFF.
UINT8 CmosReadItem(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks, const CMOS_MAP_ENTRY* Entry);
// Writes Value into the item's bits (other bits of a partial byte kept), then updates the checksum of
// the entry's range, if it names one.
VOID CmosWriteItem(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks, const CMOS_MAP_ENTRY* Entry,
                   UINT8 Value);
// Same, with the checksum range given directly (kNoChecksumRange: none).
VOID CmosWriteItemInRange(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks,
                          const CMOS_MAP_ENTRY* Entry, UINT8 RangeIndex, UINT8 Value);

// Zeroes bank 0 from 0x10 to 0x7F, except the RTC's century byte 0x32, and every further bank from
// 0x00 to 0x7F. The clock registers 0x00-0x0F of bank 0 are not touched.
VOID CmosClearBanks(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks);
// Every checksum range of every bank holds the 16-bit sum of its bytes. No ranges: TRUE.
BOOLEAN CmosChecksumsValid(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks);

// The start-up check: TRUE when CMOS is in order; FALSE after it loaded defaults into the CMOS-mapped
// items (and reported kCmosDefaultsLoadedCode, or registered a notification that reports it once the
// Status Code PPI is installed), or while the state byte says defaults were loaded. Without a CMOS
// bank HOB: TRUE, nothing touched. Database may be NULL (the mapped items then keep 0).
BOOLEAN CmosDefaultsCheck(CONST EFI_PEI_SERVICES** PeiServices, const DEFAULTS_DATABASE_VIEW* Database);

// Bits of a CMOS index-port value: the index, and bit 7 which keeps NMIs masked on the RTC bank.
constexpr UINT8 kCmosIndexNmiOff = 0x80;
// Banks a table may have at most; a table without its end entry stops there.
constexpr UINTN kCmosMaxBanks = 8;
// Ranges a list may have at most; a list without its end entry stops there.
constexpr UINTN kCmosMaxRanges = 64;
// Entries a CMOS map may have at most; a map without its end entry stops there.
constexpr UINTN kCmosMaxMapEntries = 1024;
