// SPDX-License-Identifier: MIT
// The platform data publisher: GUID HOBs with the platform's fixed flash and table addresses, and the
// PPIs that announce them or carry small constant records.
#pragma once

#include "pi/platform_data.h"
#include "pi/pei_services.h"

// Pre-memory init-list entry: builds the six HOBs (one that cannot be created is skipped), then
// installs the eight PPIs with one InstallPpi and returns its status.
EFI_STATUS EFIAPI PlatformDataEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

// The constant tables the HOBs point to.
extern const CMOS_BANK CmosBankTable[];
extern const CMOS_MAP_ENTRY CmosMapTable[];
extern const UINT8 PlatformBaseRecord[16];
// The defaults database, or NULL when the image carries none (its HOB is then not built).
const VOID* PlatformDefaultsDatabase();
// The table itself, generated from the board's description at build time.
extern const UINT8 kDefaultsDatabase[];

// This platform's flash map below the firmware volumes.
inline constexpr NUMBERED_STORE_MAP kNumberedStoreMap = {0x600000,   0x7000,     0xFFA40000, 0xFFA48000,
                                                         0x1000,     0xFFA47000, 0xFFA4F000};
inline constexpr FLASH_REGION kVariableStoreRegion = {0xFFA00000, 0x40000};  // both 128 KiB copies
inline constexpr FLASH_REGION kSecondFlashRegion = {0xFFA50000, 0x40000};
