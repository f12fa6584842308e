// SPDX-License-Identifier: MIT
// The flash layout table and what goes with it: FLASH_AREA_ENTRY and its attribute bits, the file that
// carries the table in the boot volume, the flash layout HOB, the volume filter HOB, the FV-info record,
// and the PPIs of recovery entry and the item list. Shared by the firmware and the host tools.
#pragma once

#include "pi/base.h"
#include "pi/fv_info.h"
#include "pi/pei_services.h"

// One volume of the flash part. The table is an array of these ended by an entry whose Size is 0.
struct FLASH_AREA_ENTRY {
  UINT64 Address;     // physical address of the volume header
  UINT32 Offset;      // offset of the volume in the flash image (for the tools; not read by firmware)
  UINT32 Size;        // bytes; 0 ends the table
  UINT32 Type;        // not read by firmware
  UINT32 Attributes;  // AREA_* bits
};

constexpr UINT32 AREA_PUBLISH_PRE_MEMORY = 0x02;   // published in place before memory
constexpr UINT32 AREA_PUBLISH_POST_MEMORY = 0x04;  // published in place after memory
constexpr UINT32 AREA_PUBLISH_DXE = 0x08;          // published for DXE unless published during PEI
constexpr UINT32 AREA_COPY_TO_MEMORY = 0x20;       // without 0x04: copied to memory after memory, not on S3
constexpr UINT32 AREA_NO_RECOVERY = 0x80;          // a damaged volume does not switch the boot to recovery
constexpr UINT32 AREA_PUBLISH_NESTED = 0x100;      // with 0x08: the volume of its first FV-image file too
constexpr UINT32 AREA_PUBLISHED_IN_PEI = AREA_PUBLISH_PRE_MEMORY | AREA_PUBLISH_POST_MEMORY | AREA_COPY_TO_MEMORY;

// The FREEFORM file of the boot volume whose first FREEFORM_SUBTYPE_GUID section holds the table right
// after the 16-byte sub-type GUID. The tools write this same GUID as the sub-type; firmware does not
// read it.
inline constexpr EFI_GUID gFlashLayoutFileGuid = EfiGuid(0x0DCA793A, 0xEA96, 0x42D8, 0xBD7BDC7F684E38C1);
// GUID HOB carrying a copy of the table, terminating entry included, to DXE.
inline constexpr EFI_GUID gFlashLayoutHobGuid = EfiGuid(0xD7642443, 0x87B7, 0x4832, 0x96070E1EA81C1D86);
// GUID HOB left by a platform module: while its flag is 0 and its value non-zero, only volumes holding
// a DXE core file are announced to the foundation.
inline constexpr EFI_GUID gVolumeFilterHobGuid = EfiGuid(0xDAC3CB98, 0x2295, 0x412E, 0x826DFDEEA320CF31);

// Payload of the volume filter HOB (the two fields read; the producer may add more).
struct VOLUME_FILTER_HOB_DATA {
  UINT64 Value;
  UINT8 Flag;
};

// The pool record of one announced volume: descriptor first, the PPI right behind it.
struct FV_INFO_RECORD {
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Info;
};

// Recovery entry announces the recovery boot mode with this PPI (no interface).
inline constexpr EFI_GUID gEfiPeiBootInRecoveryModePpiGuid =
    EfiGuid(0x17EE496A, 0xD8E4, 0x4B9A, 0x94D1CE8272300850);

// The item-list PPI: hands out the items of the platform's item source PPI.
inline constexpr EFI_GUID gItemListPpiGuid = EfiGuid(0x6F8C2B35, 0xFEF4, 0x448D, 0x8256E11B19D61077);
inline constexpr EFI_GUID gItemSourcePpiGuid = EfiGuid(0xA7E2CE72, 0xDC32, 0x4BC0, 0x9E35FEB30AE5CC47);

constexpr UINT32 kItemSize = 8;

// Size is in/out: the buffer's size on entry, the bytes of the list on return.
typedef EFI_STATUS(EFIAPI* ITEM_LIST_GET_ITEM_LIST)(CONST EFI_PEI_SERVICES** PeiServices, UINT64* Size,
                                                    VOID* Buffer);
struct ITEM_LIST_PPI {
  ITEM_LIST_GET_ITEM_LIST GetItemList;
};

// The interface of the item source PPI: Count, then Count items of 8 bytes.
struct ITEM_SOURCE_PPI {
  UINT32 Count;
  // UINT8 Items[Count][8] follows.
};

static_assert(sizeof(FLASH_AREA_ENTRY) == 24);
static_assert(KEEL_OFFSET_OF(FLASH_AREA_ENTRY, Offset) == 8);
static_assert(KEEL_OFFSET_OF(FLASH_AREA_ENTRY, Size) == 12);
static_assert(KEEL_OFFSET_OF(FLASH_AREA_ENTRY, Type) == 16);
static_assert(KEEL_OFFSET_OF(FLASH_AREA_ENTRY, Attributes) == 20);
static_assert(KEEL_OFFSET_OF(VOLUME_FILTER_HOB_DATA, Flag) == 8);
static_assert(sizeof(ITEM_SOURCE_PPI) == 4);
#if defined(__i386__)
static_assert(sizeof(FV_INFO_RECORD) == 44);
static_assert(KEEL_OFFSET_OF(FV_INFO_RECORD, Info) == 12);
static_assert(sizeof(ITEM_LIST_PPI) == 4);
#endif
