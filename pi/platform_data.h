// SPDX-License-Identifier: MIT
// The platform data HOBs and PPIs: names and payload layouts, and the CMOS bank and map tables they
// point to.
#pragma once

#include "pi/base.h"

// GUID HOBs, each announced by a PPI of the same name without an interface.
inline constexpr EFI_GUID gCmosBankHobGuid = EfiGuid(0x14EBD956, 0x6D12, 0x469D, 0x9EDAA35589FBB6EE);
inline constexpr EFI_GUID gCmosMapHobGuid = EfiGuid(0x5FA36425, 0xAD27, 0x46C0, 0x8EC46BD664690774);
inline constexpr EFI_GUID gNumberedStoreMapHobGuid = EfiGuid(0xA41F77B5, 0xE1C4, 0x4629, 0xBC8D969054BED0B1);
inline constexpr EFI_GUID gDefaultsDatabaseHobGuid = EfiGuid(0xC6A7565B, 0x5310, 0x4C6A, 0xB69FA6E6C4533196);
// GUID HOBs without a PPI.
inline constexpr EFI_GUID gFlashRegionHobGuid = EfiGuid(0x4D3BFFC6, 0x04E6, 0x4839, 0x81AF433546264006);
inline constexpr EFI_GUID gPlatformBaseHobGuid = EfiGuid(0x60DF2749, 0x2D3D, 0x47D6, 0x94951E591BFE86E5);
// Data PPIs for modules outside this image.
inline constexpr EFI_GUID gPlatformZeroDataPpiGuid = EfiGuid(0xD784C13F, 0x0422, 0x4634, 0xB90742392B855D45);
inline constexpr EFI_GUID gPlatformPairAPpiGuid = EfiGuid(0x032E1D91, 0x09F6, 0x41E9, 0x918895A2B7D2D144);
inline constexpr EFI_GUID gPlatformPairBPpiGuid = EfiGuid(0x58CA3B18, 0x89F7, 0x425B, 0x9183B10EBE27AE68);
inline constexpr EFI_GUID gPlatformItemValuesPpiGuid = EfiGuid(0xD988358A, 0x157F, 0x43B7, 0x9A7A2757D663DCEB);

// The vendor GUID of the error log's numbered items and of the CMOS map.
inline constexpr EFI_GUID gErrorLogVendorGuid = EfiGuid(0x417ACEE0, 0x6FA9, 0x4A82, 0x99D7F9B1DD271E48);

// Payloads. Addresses are 32 bits, each followed by a 32-bit 0.
struct CMOS_BANK_HOB_DATA {
  UINT32 BankTable;
  UINT32 Zero;
};

struct CMOS_MAP_HOB_DATA {
  EFI_GUID Vendor;
  UINT32 Map;
  UINT32 Zero;
};

struct NUMBERED_STORE_MAP {
  UINT64 Span;  // from the variable areas' base 0xFFA00000 to the top of the 4 GiB space
  UINT64 MainLength;
  UINT64 Main;
  UINT64 MainBackup;
  UINT64 SecondLength;
  UINT64 Second;
  UINT64 SecondBackup;
};

struct FLASH_REGION {
  UINT64 Base;
  UINT64 Length;
};

struct FLASH_REGION_HOB_DATA {
  NUMBERED_STORE_MAP Map;
  UINT64 RegionCount;
  FLASH_REGION Region[2];
  UINT8 NotWritten[16];
};

struct DEFAULTS_DATABASE_HOB_DATA {
  UINT32 Database;
  UINT32 Zero;
};

struct PLATFORM_BASE_HOB_DATA {
  UINT32 Record;
  UINT32 Zero;
};

// CMOS tables. A bank: its checksum-range list, then its index and data ports; the bank table ends
// with an entry whose list is NULL. A range list ends with {0, 0, 0, 0}.
struct CMOS_CHECKSUM_RANGE {
  UINT8 First;
  UINT8 Last;
  UINT8 ChecksumHigh;
  UINT8 ChecksumLow;
};

struct CMOS_BANK {
  const CMOS_CHECKSUM_RANGE* Ranges;
  UINT32 Zero;
  UINT8 IndexPort;
  UINT8 DataPort;
  UINT8 Reserved[6];
};

// One CMOS-held numbered item; the map ends with Id 0. RangeIndex 0xFF: no checksum range.
struct CMOS_MAP_ENTRY {
  UINT32 Id;
  UINT8 Bank;
  UINT8 Offset;
  UINT8 Mask;
  UINT8 RangeIndex;
};

static_assert(sizeof(CMOS_BANK_HOB_DATA) == 8);
static_assert(sizeof(CMOS_MAP_HOB_DATA) == 24);
static_assert(KEEL_OFFSET_OF(CMOS_MAP_HOB_DATA, Map) == 16);
static_assert(sizeof(NUMBERED_STORE_MAP) == 56);
static_assert(KEEL_OFFSET_OF(NUMBERED_STORE_MAP, Main) == 16);
static_assert(KEEL_OFFSET_OF(NUMBERED_STORE_MAP, SecondBackup) == 48);
static_assert(sizeof(FLASH_REGION_HOB_DATA) == 112);
static_assert(KEEL_OFFSET_OF(FLASH_REGION_HOB_DATA, RegionCount) == 56);
static_assert(KEEL_OFFSET_OF(FLASH_REGION_HOB_DATA, Region) == 64);
static_assert(KEEL_OFFSET_OF(FLASH_REGION_HOB_DATA, NotWritten) == 96);
static_assert(sizeof(DEFAULTS_DATABASE_HOB_DATA) == 8);
static_assert(sizeof(PLATFORM_BASE_HOB_DATA) == 8);
static_assert(sizeof(CMOS_CHECKSUM_RANGE) == 4);
static_assert(sizeof(CMOS_MAP_ENTRY) == 8);
#if defined(__i386__)
static_assert(sizeof(CMOS_BANK) == 16);
static_assert(KEEL_OFFSET_OF(CMOS_BANK, IndexPort) == 8);
#endif
