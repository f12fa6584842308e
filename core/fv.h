// SPDX-License-Identifier: MIT
// Firmware volumes: the dispatch table, the volume list, the file and section searches and the six file
// and volume services.
#pragma once

#include "core/private.h"
#include "pi/fv.h"

// Encapsulation sections (GUID-defined, compressed) are expanded at most this many levels deep; an
// extraction that would go deeper ends the search with EFI_VOLUME_CORRUPTED.
constexpr UINT32 kMaxSectionNesting = 16;

// First foundation entry: both lists start with the boot firmware volume; the FV-info callback
// notification is registered. A boot volume whose header does not fit the size SEC reports is not
// entered, so nothing of it is ever searched.
VOID InitializeFvLists(CORE_PRIVATE_DATA* priv, const EFI_SEC_PEI_HAND_OFF* secCoreData);

// Notify function of the FV-info PPI: adds the volume to the dispatch table (file system 2 only, once
// per volume) and to the volume list. A volume whose header does not fit FvInfoSize, or that finds its
// list full, is refused and no list changes.
EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                               VOID* Ppi);

// File search in one volume. With name N, the first file of that name; with search type 0xFF, the next
// PEIM or combined PEIM/driver, capturing the apriori file in *apriori while passing it; otherwise the
// next file of the type (0 = any). Searches by name start at the first file, others after *handle when
// it is not NULL. EFI_SUCCESS with *handle set, EFI_NOT_FOUND (also at a bad header checksum or free
// space), EFI_VOLUME_CORRUPTED for a file whose size is below its header or past the volume's end.
EFI_STATUS FindFileInFv(const EFI_FIRMWARE_VOLUME_HEADER* fv, const EFI_GUID* name, EFI_FV_FILETYPE type,
                        EFI_PEI_FILE_HANDLE* handle, EFI_PEI_FILE_HANDLE* apriori);

// Where and why a file search ended at a damaged file header instead of at free space or the end of
// the volume: Reason is a FileReport* value of pi/status_code.h (0 when nothing was damaged), Offset
// the header's offset in the volume, Detail the size or raw state byte found there.
struct FV_WALK_STOP {
  UINT32 Reason;
  UINT32 Offset;
  UINT32 Detail;
};

// FindFileInFv, also telling in *stop (when not NULL) whether the search ended on damage: a valid
// file with a wrong header checksum, a size below the header or past the volume's end, or a state
// that no file has (a header never completed, or bits no writer sets). Free space, deleted files and
// files whose header was marked invalid are the volume's own record and no damage.
EFI_STATUS FindFileInFv(const EFI_FIRMWARE_VOLUME_HEADER* fv, const EFI_GUID* name, EFI_FV_FILETYPE type,
                        EFI_PEI_FILE_HANDLE* handle, EFI_PEI_FILE_HANDLE* apriori, FV_WALK_STOP* stop);

// Where a section found by the search lies: its header (4 bytes, or 8 in the extended size form) and the
// length of its data. The data pointer alone cannot tell where an extended header starts.
struct FOUND_SECTION {
  const UINT8* Header;
  UINT32 HeaderSize;
  UINT32 DataSize;
};

// Section search over the size bytes at sections, expanding GUID-defined sections through the extraction
// PPI named by their GUID and compression sections through the Decompress PPI. On success *data is the
// section's data (4 bytes into it, 8 for a section in the extended size form) and *found, when asked
// for, where the section lies. EFI_NOT_FOUND when no section of the type is reachable;
// EFI_VOLUME_CORRUPTED for a section header that is truncated, has a size below its header or runs
// past its container, or for nesting beyond kMaxSectionNesting. authenticationStatus and found may be
// NULL.
EFI_STATUS FindSectionInList(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, const VOID* sections,
                             UINTN size, VOID** data, UINT32* authenticationStatus, FOUND_SECTION* found = nullptr);

// FfsFindSectionData that also tells where the section found lies (found may be NULL).
EFI_STATUS FindFileSection(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, EFI_PEI_FILE_HANDLE file,
                           VOID** data, FOUND_SECTION* found);

// The first dispatch-table volume that strictly contains the handle (low 32 bits of FvLength).
BOOLEAN FindFvOfFile(const CORE_PRIVATE_DATA* priv, const VOID* file, EFI_FIRMWARE_VOLUME_HEADER** fv);

// Services of the services table.
EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES** PeiServices, UINTN Instance,
                                    EFI_PEI_FV_HANDLE* VolumeHandle);
EFI_STATUS EFIAPI FfsFindNextFile(CONST EFI_PEI_SERVICES** PeiServices, EFI_FV_FILETYPE SearchType,
                                  EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI FfsFindSectionData(CONST EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                                     EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);
EFI_STATUS EFIAPI FfsFindFileByName(CONST EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                    EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);
EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo);
