// SPDX-License-Identifier: MIT
// The CMOS manager: its two init-list entries, the record's operations, CMOS access through the
// access table, the checksum of the managed registers and the loading of defaults.
#pragma once

#include "pi/cmos_manager.h"

// ---- Init-list entries and creation ----------------------------------------------------------------

// Pre-memory: creates the manager, judges the CMOS contents (loading defaults or switching to the
// defaults buffer) and publishes the manager PPI.
EFI_STATUS EFIAPI CmosManagerPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
// Post-memory: refreshes the moved record, moves its tables into the CMOS manager HOB and installs the
// in-memory marker PPI. Returns the status of locating the manager.
EFI_STATUS EFIAPI CmosManagerPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
// The installed manager (marked CMOS_STATUS_EXISTED), or a new record from pool with its hooks run;
// NULL when no pool is left.
CMOS_MANAGER* CreateCmosManager(CONST EFI_PEI_SERVICES** PeiServices);

// ---- Record operations -------------------------------------------------------------------------------

// Ids 0x00-0x0E: clock registers, always reachable. 0x0F-0x0FFF: raw registers, EFI_DEVICE_ERROR
// without a good battery; writes to the managed range 0x40-0xFF are refused (use tokens). 0x1000 and
// above: tokens of the token table.
EFI_STATUS EFIAPI CmosReadValue(CMOS_MANAGER* Manager, UINT16 Id, UINT8* Data);
EFI_STATUS EFIAPI CmosWriteValue(CMOS_MANAGER* Manager, UINT16 Id, UINT8 Value);
CMOS_TOKEN EFIAPI FindByteToken(CMOS_MANAGER* Manager, UINT16 Register);
EFI_STATUS EFIAPI GetStatusReport(CMOS_MANAGER* Manager, CMOS_STATUS_REPORT* Report);
EFI_STATUS EFIAPI GetTime(CMOS_MANAGER* Manager, EFI_TIME* Time);
EFI_STATUS EFIAPI SetTime(CMOS_MANAGER* Manager, CONST EFI_TIME* Time);
EFI_STATUS EFIAPI InstallManagerPpi(CMOS_MANAGER* Manager);
CMOS_MANAGER* EFIAPI GetValidManager(CMOS_MANAGER* Manager);
EFI_STATUS EFIAPI SetBufferMode(CMOS_MANAGER* Manager, UINT32 Flags);
EFI_STATUS EFIAPI CmosComputeChecksum(CMOS_MANAGER* Manager, UINT16* Sum);
EFI_STATUS EFIAPI CmosReadChecksum(CMOS_MANAGER* Manager, UINT16* Value);
EFI_STATUS EFIAPI CmosWriteChecksum(CMOS_MANAGER* Manager, UINT16 Value);
EFI_STATUS EFIAPI CmosLoadDefaults(CMOS_MANAGER* Manager);
VOID EFIAPI SetStatus(CMOS_MANAGER* Manager, UINT32 Bits);
VOID EFIAPI ClearStatus(CMOS_MANAGER* Manager, UINT32 Bits);
BOOLEAN EFIAPI TestAllStatus(CMOS_MANAGER* Manager, UINT32 Bits);
BOOLEAN EFIAPI TestAnyStatus(CMOS_MANAGER* Manager, UINT32 Bits);
EFI_STATUS EFIAPI WriteManagerDword(CMOS_MANAGER* Manager, UINT32 Value);
EFI_STATUS EFIAPI ReadManagerDword(CMOS_MANAGER* Manager, UINT32* Value);

// ---- Register access ---------------------------------------------------------------------------------

constexpr UINT32 kCmosRead = 1;  // any other direction writes
constexpr UINT32 kCmosWrite = 2;

// Reads or writes (new = (current & ~Mask) | *Data) one register with the checksum kept current: in
// the hardware, or in the defaults buffer while buffered. A buffered register without a default
// answers EFI_NOT_FOUND.
EFI_STATUS CmosAccessRegister(CMOS_MANAGER* Manager, UINT32 Direction, UINT16 Register, UINT8 Mask, UINT8* Data);
// The hardware path of CmosAccessRegister, whatever the buffer mode.
EFI_STATUS CmosAccessHardware(CMOS_MANAGER* Manager, UINT32 Direction, UINT16 Register, UINT8 Mask, UINT8* Data);

// The access table: entry 0 unused, then one entry per range of registers.
typedef EFI_STATUS (*CMOS_ACCESS_ROUTINE)(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Direction, UINT16 Register,
                                          UINT8* Data);
struct CMOS_ACCESS_ENTRY {
  UINT16 IndexPort;
  UINT16 DataPort;
  UINT16 Low;
  UINT16 High;
  CMOS_ACCESS_ROUTINE Routine;
};
#if defined(__i386__)
static_assert(sizeof(CMOS_ACCESS_ENTRY) == 12);
#endif
extern const CMOS_ACCESS_ENTRY CmosAccessTable[];
extern const UINT32 kCmosAccessTableCount;
// The first entry covering Register decides; EFI_NOT_FOUND when none does.
EFI_STATUS CmosAccessTableWalk(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Direction, UINT16 Register, UINT8* Data);
// Registers 0x00-0x7F through 0x70/0x71 (reads of the time registers wait for the update cycle to end).
EFI_STATUS RtcAccess(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Direction, UINT16 Register, UINT8* Data);
// Registers 0x80-0xFF through 0x72/0x73.
EFI_STATUS UpperCmosAccess(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Direction, UINT16 Register, UINT8* Data);

// ---- Tables --------------------------------------------------------------------------------------------

constexpr UINT16 kCmosFirstManaged = 0x40;
constexpr UINT16 kCmosLastManaged = 0xBF;
constexpr UINT16 kCmosChecksumHighToken = 0x8200;  // register 0x40
constexpr UINT16 kCmosChecksumLowToken = 0x8208;   // register 0x41
constexpr UINT16 kCmosManagerDwordRegister = 0x42;  // 0x42-0x45, most significant byte first
// Persistent copies of four status bits (register 0x48, bits 0-3).
constexpr UINT16 kCmosPowerLossToken = 0x1240;
constexpr UINT16 kCmosBadChecksumToken = 0x1241;
constexpr UINT16 kCmosDefaultsLoadedToken = 0x1242;
constexpr UINT16 kCmosFirstBootToken = 0x1243;

extern const CMOS_TOKEN CmosTokenTable[];
extern const UINT16 kCmosTokenCount;
extern const CMOS_DEFAULT CmosDefaultsTable[];
extern const UINT16 kCmosDefaultsCount;
extern const UINT16 CmosUnsummedList[];
extern const UINT16 kCmosUnsummedCount;
extern const UINT16 CmosNoDefaultList[];
extern const UINT16 kCmosNoDefaultCount;

// Names the defaults buffer (a GUID HOB) so that it is found again in the HOB list after the move.
inline constexpr EFI_GUID gCmosDefaultsBufferHobGuid = EfiGuid(0xA7E09A27, 0x2D26, 0x4C2F, 0x8F980BF2CFA9447C);

// The entry of Register in a defaults table laid out like CmosDefaultsTable (one entry per managed
// register that has a default, in register order, from entry 1); 0 when the register has none.
UINT16 CmosDefaultsIndex(const CMOS_MANAGER* Manager, UINT16 Register);
// Whether Register is listed (from entry 1) in an ascending list of Count entries.
BOOLEAN CmosListed(const UINT16* List, UINT16 Count, UINT16 Register);
