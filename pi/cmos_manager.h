// SPDX-License-Identifier: MIT
// The CMOS manager as other modules see it: the manager record published as a PPI, its status bits,
// CMOS tokens, the status report, the manager HOB left for later phases and the GUIDs of all three.
#pragma once

#include "pi/base.h"
#include "pi/hob.h"
#include "pi/pei_services.h"
#include "pi/time.h"

struct CMOS_MANAGER;
struct CMOS_STATUS_REPORT;

// A CMOS token names a bit field: bits 2:0 the lowest bit, bits 11:3 the register, bits 15:12 the
// width. Ids of 0x1000 and above are tokens; smaller ones are register numbers.
typedef UINT16 CMOS_TOKEN;
constexpr UINT16 kCmosFirstTokenId = 0x1000;
constexpr UINT8 CmosTokenPosition(CMOS_TOKEN t) { return UINT8(t & 0x7); }
constexpr UINT16 CmosTokenRegister(CMOS_TOKEN t) { return UINT16((t >> 3) & 0x1FF); }
constexpr UINT8 CmosTokenWidth(CMOS_TOKEN t) { return UINT8(t >> 12); }
constexpr CMOS_TOKEN CmosToken(UINT16 reg, UINT8 position, UINT8 width) {
  return CMOS_TOKEN((UINT16(width) << 12) | ((reg & 0x1FF) << 3) | (position & 7));
}

// Operations: every one takes the record as its first argument.
typedef EFI_STATUS(EFIAPI* CMOS_READ_VALUE)(CMOS_MANAGER* Manager, UINT16 Id, UINT8* Data);
typedef EFI_STATUS(EFIAPI* CMOS_WRITE_VALUE)(CMOS_MANAGER* Manager, UINT16 Id, UINT8 Value);
typedef CMOS_TOKEN(EFIAPI* CMOS_FIND_BYTE_TOKEN)(CMOS_MANAGER* Manager, UINT16 Register);
typedef EFI_STATUS(EFIAPI* CMOS_GET_STATUS_REPORT)(CMOS_MANAGER* Manager, CMOS_STATUS_REPORT* Report);
typedef EFI_STATUS(EFIAPI* CMOS_GET_TIME)(CMOS_MANAGER* Manager, EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* CMOS_SET_TIME)(CMOS_MANAGER* Manager, CONST EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* CMOS_INSTALL_MANAGER_PPI)(CMOS_MANAGER* Manager);
typedef CMOS_MANAGER*(EFIAPI* CMOS_GET_VALID_MANAGER)(CMOS_MANAGER* Manager);
typedef EFI_STATUS(EFIAPI* CMOS_SET_BUFFER_MODE)(CMOS_MANAGER* Manager, UINT32 Flags);
typedef EFI_STATUS(EFIAPI* CMOS_COMPUTE_CHECKSUM)(CMOS_MANAGER* Manager, UINT16* Sum);
typedef EFI_STATUS(EFIAPI* CMOS_READ_CHECKSUM)(CMOS_MANAGER* Manager, UINT16* Value);
typedef EFI_STATUS(EFIAPI* CMOS_WRITE_CHECKSUM)(CMOS_MANAGER* Manager, UINT16 Value);
typedef EFI_STATUS(EFIAPI* CMOS_LOAD_DEFAULTS)(CMOS_MANAGER* Manager);
typedef VOID(EFIAPI* CMOS_CHANGE_STATUS)(CMOS_MANAGER* Manager, UINT32 Bits);
typedef BOOLEAN(EFIAPI* CMOS_TEST_STATUS)(CMOS_MANAGER* Manager, UINT32 Bits);
typedef EFI_STATUS(EFIAPI* CMOS_WRITE_MANAGER_DWORD)(CMOS_MANAGER* Manager, UINT32 Value);
typedef EFI_STATUS(EFIAPI* CMOS_READ_MANAGER_DWORD)(CMOS_MANAGER* Manager, UINT32* Value);

// One entry of the defaults table: the default value, then a byte that is 0 and not read.
struct CMOS_DEFAULT {
  UINT8 Value;
  UINT8 Reserved;
};
static_assert(sizeof(CMOS_DEFAULT) == 2);

// The manager record: 186 bytes without alignment gaps (several pointers sit at odd offsets). Other
// modules locate the PPI and use it at these offsets. Tables start with an entry 0 that is never
// consulted; the counts include it.
struct __attribute__((packed)) CMOS_MANAGER {
  CONST EFI_PEI_SERVICES** PeiServices;  // refreshed after the move into permanent memory
  CMOS_READ_VALUE CmosReadValue;
  CMOS_WRITE_VALUE CmosWriteValue;
  CMOS_FIND_BYTE_TOKEN FindByteToken;
  CMOS_GET_STATUS_REPORT GetStatusReport;
  CMOS_GET_TIME GetTime;
  CMOS_SET_TIME SetTime;
  UINT32 Unused1C;
  CMOS_INSTALL_MANAGER_PPI InstallManagerPpi;
  CMOS_GET_VALID_MANAGER GetValidManager;
  EFI_GUID PpiGuid;
  EFI_PEI_PPI_DESCRIPTOR MemoryPpiDescriptor;  // the in-memory marker PPI, filled after the move
  EFI_PEI_PPI_DESCRIPTOR PpiDescriptor;        // the manager PPI; its interface is this record
  UINT8 Unused50[24];
  UINT16 FirstRegister;
  UINT16 LastRegister;
  CMOS_TOKEN* TokenTable;
  UINT16 TokenCount;
  CMOS_DEFAULT* DefaultsTable;  // or the defaults buffer (buffer mode), or the HOB's copy
  UINT16 DefaultsCount;
  UINT16* UnsummedList;
  UINT16 UnsummedCount;
  UINT16* NoDefaultList;
  UINT16 NoDefaultCount;
  CMOS_SET_BUFFER_MODE SetBufferMode;
  UINT16 LastChecksum;
  CMOS_COMPUTE_CHECKSUM CmosComputeChecksum;
  CMOS_READ_CHECKSUM CmosReadChecksum;
  CMOS_WRITE_CHECKSUM CmosWriteChecksum;
  CMOS_LOAD_DEFAULTS CmosLoadDefaults;
  UINT32 CmosStatus;
  CMOS_CHANGE_STATUS SetStatus;
  CMOS_CHANGE_STATUS ClearStatus;
  CMOS_TEST_STATUS TestAllStatus;
  CMOS_TEST_STATUS TestAnyStatus;
  VOID* Hob;  // the CMOS manager HOB (its header), once built
  CMOS_WRITE_MANAGER_DWORD WriteManagerDword;
  CMOS_READ_MANAGER_DWORD ReadManagerDword;
};

#if defined(__i386__)
static_assert(sizeof(CMOS_MANAGER) == 186);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, Unused1C) == 0x1C);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, InstallManagerPpi) == 0x20);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, PpiGuid) == 0x28);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, MemoryPpiDescriptor) == 0x38);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, PpiDescriptor) == 0x44);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, Unused50) == 0x50);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, FirstRegister) == 0x68);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, TokenTable) == 0x6C);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, TokenCount) == 0x70);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, DefaultsTable) == 0x72);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, DefaultsCount) == 0x76);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, UnsummedList) == 0x78);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, UnsummedCount) == 0x7C);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, NoDefaultList) == 0x7E);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, NoDefaultCount) == 0x82);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, SetBufferMode) == 0x84);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, LastChecksum) == 0x88);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, CmosComputeChecksum) == 0x8A);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, CmosLoadDefaults) == 0x96);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, CmosStatus) == 0x9A);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, SetStatus) == 0x9E);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, TestAnyStatus) == 0xAA);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, Hob) == 0xAE);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, WriteManagerDword) == 0xB2);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER, ReadManagerDword) == 0xB6);
#endif

// CmosStatus bits.
constexpr UINT32 CMOS_STATUS_PPI_INSTALLED = 0x1;
constexpr UINT32 CMOS_STATUS_EXISTED = 0x2;
constexpr UINT32 CMOS_STATUS_INSTALL_FAILED = 0x4;
constexpr UINT32 CMOS_STATUS_INITIALISED = 0x8;
constexpr UINT32 CMOS_STATUS_FIRST_BOOT = 0x10;
constexpr UINT32 CMOS_STATUS_MEMORY = 0x40;
constexpr UINT32 CMOS_STATUS_BAD_CHECKSUM = 0x80;
constexpr UINT32 CMOS_STATUS_CHECKSUM_DIRTY = 0x100;
constexpr UINT32 CMOS_STATUS_DEFAULTS_SHORT = 0x200;
constexpr UINT32 CMOS_STATUS_NO_CHECKSUM_UPDATE = 0x400;
constexpr UINT32 CMOS_STATUS_POWER_LOSS = 0x1000;
constexpr UINT32 CMOS_STATUS_BUFFERED = 0x2000;
constexpr UINT32 CMOS_STATUS_DEFAULTS_LOADED = 0x4000;
constexpr UINT32 CMOS_STATUS_KEEP_UNSUMMED = 0x8000;
constexpr UINT32 CMOS_STATUS_LOAD_ON_FIRST_BOOT = 0x10000;
constexpr UINT32 CMOS_STATUS_BSP = 0x20000;
constexpr UINT32 CMOS_STATUS_LOAD_ON_BAD = 0x40000;
constexpr UINT32 CMOS_STATUS_BATTERY_GOOD = 0x80000;

// SetBufferMode flags.
constexpr UINT32 CMOS_BUFFER_ENTER = 0x4;
constexpr UINT32 CMOS_BUFFER_LEAVE = 0x8;

// What GetStatusReport fills in.
struct CMOS_STATUS_REPORT {
  UINT8 RegisterE;  // 0x0E
  UINT8 ValueE;
  UINT8 RegisterD;  // 0x0D
  UINT8 ValueD;
  UINT8 Flags;      // CMOS_REPORT_*; bits 6 and 7 are the caller's
};
static_assert(sizeof(CMOS_STATUS_REPORT) == 5);
constexpr UINT8 CMOS_REPORT_BUFFERED = 0x01;
constexpr UINT8 CMOS_REPORT_BATTERY_BAD = 0x02;
constexpr UINT8 CMOS_REPORT_POWER_LOSS = 0x04;
constexpr UINT8 CMOS_REPORT_BAD_CHECKSUM = 0x08;
constexpr UINT8 CMOS_REPORT_DEFAULTS_LOADED = 0x10;
constexpr UINT8 CMOS_REPORT_FIRST_BOOT = 0x20;
constexpr UINT8 CMOS_REPORT_CALLER_BITS = 0xC0;

// The CMOS manager HOB, left after the move into permanent memory: the status and checksum kept
// current, and copies of the four tables (which the record then uses).
constexpr UINT32 kCmosHobTokenRoom = 50;
constexpr UINT32 kCmosHobDefaultsRoom = 129;
constexpr UINT32 kCmosHobUnsummedRoom = 109;
constexpr UINT32 kCmosHobNoDefaultRoom = 51;
struct CMOS_MANAGER_HOB {
  EFI_HOB_GUID_TYPE Header;
  UINT32 CmosStatus;
  UINT16 Checksum;
  UINT16 FirstRegister;
  UINT16 LastRegister;
  UINT16 TokenCount;
  CMOS_TOKEN Tokens[kCmosHobTokenRoom];
  UINT16 DefaultsCount;
  CMOS_DEFAULT Defaults[kCmosHobDefaultsRoom];
  UINT16 UnsummedCount;
  UINT16 Unsummed[kCmosHobUnsummedRoom];
  UINT16 NoDefaultCount;
  UINT16 NoDefault[kCmosHobNoDefaultRoom];
};
static_assert(sizeof(CMOS_MANAGER_HOB) == 720);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, CmosStatus) == 24);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, Checksum) == 28);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, FirstRegister) == 30);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, TokenCount) == 34);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, Tokens) == 36);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, DefaultsCount) == 136);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, Defaults) == 138);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, UnsummedCount) == 396);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, Unsummed) == 398);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, NoDefaultCount) == 616);
static_assert(KEEL_OFFSET_OF(CMOS_MANAGER_HOB, NoDefault) == 618);

inline constexpr EFI_GUID gCmosManagerPpiGuid = EfiGuid(0xCCBF2786, 0xCD6C, 0x4308, 0xBDFA625870CEBF81);
inline constexpr EFI_GUID gCmosManagerInMemoryPpiGuid = EfiGuid(0x5A6A93F4, 0x2907, 0x4A34, 0xBD116CA8A0959E09);
inline constexpr EFI_GUID gCmosManagerHobGuid = EfiGuid(0xD5367802, 0xB873, 0x4C0F, 0xB54431B7CCF5C555);
