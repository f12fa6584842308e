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

// Notify function of both FV-info PPIs: adds the volume to the dispatch table (file system 2 only, once
// per volume, with the second form's authentication status) and to the volume list (once per volume).
// A volume whose header does not fit FvInfoSize, or that finds its list full, is refused and no list
// changes.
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
// PPI named by their GUID and compression sections through the Decompress PPI. A GUID-defined section
// without EFI_GUIDED_SECTION_PROCESSING_REQUIRED that no PPI expands is searched in place, from its
// DataOffset. A successful expansion ends the scan: a miss inside it is the answer. On success *data is
// the section's data (4 bytes into it, 8 for a section in the extended size form) and *found, when asked
// for, where the section lies. EFI_NOT_FOUND when no section of the type is reachable;
// EFI_VOLUME_CORRUPTED for a section header that is truncated, has a size below its header or runs
// past its container, or for nesting beyond kMaxSectionNesting. authenticationStatus and found may be
// NULL.
EFI_STATUS FindSectionInList(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, const VOID* sections,
                             UINTN size, VOID** data, UINT32* authenticationStatus, FOUND_SECTION* found = nullptr);

// FfsFindSectionData that also tells where the section found lies (found may be NULL).
EFI_STATUS FindFileSection(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, EFI_PEI_FILE_HANDLE file,
                           VOID** data, FOUND_SECTION* found);

// FindSectionInList for the instance-th section of the type (0 = the first), counted in search order:
// the scan goes on after an encapsulation whose expansion holds no more matches, so every section of
// the stream is reached. *authenticationStatus is that of the encapsulations around the section found:
// the extraction PPIs' verdicts, and signed-but-not-tested for a GUID-defined section with
// authentication data read in place.
EFI_STATUS FindSectionInstance(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, UINTN instance,
                               const VOID* sections, UINTN size, VOID** data, UINT32* authenticationStatus);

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
// File information: the attributes in the services' form (data alignment as a power of two, fixed,
// memory-mapped volume), the data after the 24-byte header.
EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);
// The same with the authentication status the file's volume was announced with.
EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2* FileInfo);
// The instance-th section of the type in the file (FindSectionInstance) with its authentication status.
EFI_STATUS EFIAPI FindSectionData3(CONST EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                                   UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData,
                                   UINT32* AuthenticationStatus);
EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo);
