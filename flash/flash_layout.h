// SPDX-License-Identifier: MIT
// Publication of the firmware volumes the flash layout table lists: before memory, after memory and
// for DXE, each volume validated first; a damaged volume switches the boot to recovery unless its
// entry says otherwise.
#pragma once

#include "pi/flash_layout.h"
#include "pi/fv.h"
#include "pi/pei_services.h"

// The table as found in the boot volume: Count entries of 24 bytes at Entries (not necessarily
// aligned), all inside the section that carries them. The entry with Size 0 that ends the table is not
// counted; Terminated is FALSE when the section ended before one.
struct FLASH_LAYOUT_TABLE {
  const UINT8* Entries;
  UINT32 Count;
  BOOLEAN Terminated;
};

// A volume check run before the signature check: FALSE refuses the volume.
typedef BOOLEAN (*FLASH_VALIDATION_HOOK)(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_AREA_ENTRY* Entry,
                                         UINT32 Attributes);

// Finds the table: the first FREEFORM file named gFlashLayoutFileGuid in volume instance 0, its first
// FREEFORM_SUBTYPE_GUID section, the bytes after the 16-byte sub-type GUID. EFI_NOT_FOUND when any step
// fails or the section is too short for its GUID.
EFI_STATUS FindFlashLayoutTable(CONST EFI_PEI_SERVICES** PeiServices, FLASH_LAYOUT_TABLE* Table);
// A copy of entry Index (< Count) of the table.
VOID ReadFlashAreaEntry(const FLASH_LAYOUT_TABLE* Table, UINT32 Index, FLASH_AREA_ENTRY* Entry);

// Validates one entry: the hooks, then a volume header with the "_FVH" signature that lies, with the
// length its header gives, inside [Address, Address + Size) below 4 GiB. EFI_VOLUME_CORRUPTED when it
// does not. Unless ValidateOnly, then creates the volume's FV HOB and announces it with an FV-info PPI
// (no parent), returning the first failure.
EFI_STATUS PublishVolume(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_AREA_ENTRY* Entry, BOOLEAN ValidateOnly);

// A volume the table names in place must start 8-byte aligned, as every volume header does: the files
// and sections inside it are then aligned as their layouts need. EFI_VOLUME_CORRUPTED otherwise (a
// damaged table). Copies into memory are page-aligned, so a copied entry need not be.
EFI_STATUS CheckAreaAlignment(const FLASH_AREA_ENTRY* Entry);

// Announces a volume to the foundation with an FV-info PPI in a pool record. EFI_VOLUME_FULL when the
// volume filter HOB rejects it (no DXE core file in it) or the record cannot be allocated; otherwise
// the InstallPpi status.
EFI_STATUS InstallFvInfoPpi(CONST EFI_PEI_SERVICES** PeiServices, const EFI_FIRMWARE_VOLUME_HEADER* Volume,
                            UINT32 Size, EFI_GUID* ParentFvName, EFI_GUID* ParentFileName);

// The section of SectionType in the file, looking inside the file's first compression section when it
// is not found directly (expanded like the Decompress PPI does). On success *SectionData is the
// section's data; *SectionSize (optional) the data's length.
EFI_STATUS FindSectionExpanded(CONST EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                               EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData, UINT32* SectionSize = NULL);

// The volume inside the outer entry's first FIRMWARE_VOLUME_IMAGE file: validated, described by an
// FV2 HOB and announced with the outer volume and the file as its parents.
EFI_STATUS PublishNestedVolume(CONST EFI_PEI_SERVICES** PeiServices, const FLASH_AREA_ENTRY* Outer);

// Init-list entries (pre-memory and post-memory); both always EFI_SUCCESS.
EFI_STATUS EFIAPI FlashLayoutPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
EFI_STATUS EFIAPI FlashLayoutPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

// For the DXE IPL: publishes the DXE volumes (and their nested volumes), hides volumes meant for PEI
// only, and leaves the flash layout HOB. EFI_SUCCESS; failures of single volumes are ignored.
EFI_STATUS PublishDxeVolumes(CONST EFI_PEI_SERVICES** PeiServices);
