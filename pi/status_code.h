// SPDX-License-Identifier: MIT
// Status code layouts: code type and value words, the data header and its recognised payloads, the
// Status Code and Stall PPIs, and the records of the checkpoint and tag tables.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

// Code type: bits 7:0 the type, bits 31:24 the severity.
constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_SEVERITY_MASK = 0xFF000000;
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNCONTAINED = 0xA0000000;

// Code value: bits 31:24 class, 23:16 subclass, 15:0 operation.
constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_CLASS_MASK = 0xFF000000;
constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_SUBCLASS_MASK = 0x00FF0000;
constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_OPERATION_MASK = 0x0000FFFF;

// The header in front of every status code payload. Size counts the bytes after the header.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

typedef UINT32 EFI_STRING_TYPE;
constexpr EFI_STRING_TYPE EfiStringAscii = 0;
constexpr EFI_STRING_TYPE EfiStringUnicode = 1;
constexpr EFI_STRING_TYPE EfiStringToken = 2;

union EFI_STATUS_CODE_STRING {
  CHAR8* Ascii;
  CHAR16* Unicode;
  VOID* Hii;
};

struct EFI_STATUS_CODE_STRING_DATA {
  EFI_STATUS_CODE_DATA DataHeader;
  EFI_STRING_TYPE StringType;
  EFI_STATUS_CODE_STRING String;
};

struct EFI_DEBUG_INFO {
  UINT32 ErrorLevel;
};

// A debug message as reported: the header, the error level, 96 bytes of argument slots as a 32-bit
// caller pushes them, then the NUL-terminated format string.
constexpr UINTN kDebugArgumentBytes = 96;
struct STATUS_CODE_DEBUG_MESSAGE {
  EFI_STATUS_CODE_DATA Header;
  EFI_DEBUG_INFO Info;
  UINT32 Arguments[kDebugArgumentBytes / 4];
  // CHAR8 Format[] follows.
};
constexpr UINTN kDebugFormatOffset = sizeof(STATUS_CODE_DEBUG_MESSAGE);

struct EFI_DEBUG_ASSERT_DATA {
  UINT32 LineNumber;
  UINT32 FileNameSize;
  EFI_STATUS_CODE_STRING_DATA* FileName;
};
// Assertion record at base B: EFI_DEBUG_ASSERT_DATA at B + 20, the file name at B + 32 and the
// description right after the file name's NUL.
constexpr UINTN kAssertDataOffset = 20;
constexpr UINTN kAssertFileNameOffset = 32;

// Operation of an unrecovered error whose specific data is an assertion.
constexpr EFI_STATUS_CODE_VALUE kAssertOperation = 7;

inline constexpr EFI_GUID gEfiStatusCodeDataTypeStringGuid =
    EfiGuid(0x92D11080, 0x496F, 0x4D95, 0xBE7E037488382B0A);
inline constexpr EFI_GUID gEfiStatusCodeDataTypeDebugGuid = EfiGuid(0x9A4E9246, 0xD553, 0x11D5, 0x87E200062945C3B9);
inline constexpr EFI_GUID gEfiStatusCodeSpecificDataGuid = EfiGuid(0x335984BD, 0xE805, 0x409A, 0xB8F8D27ECE5FF7A6);
inline constexpr EFI_GUID gStatusCodeAssertDataGuid = EfiGuid(0xDA571595, 0x4D99, 0x487C, 0x827C2622677D3307);

// The Status Code PPI: one member, the same signature as the services table slot.
struct EFI_PEI_PROGRESS_CODE_PPI {
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
};

// The Stall PPI comes from outside this image.
struct EFI_PEI_STALL_PPI;
typedef EFI_STATUS(EFIAPI* EFI_PEI_STALL)(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_STALL_PPI* This,
                                           UINTN Microseconds);
struct EFI_PEI_STALL_PPI {
  UINTN Resolution;
  EFI_PEI_STALL Stall;
};
inline constexpr EFI_GUID gEfiPeiStallPpiGuid = EfiGuid(0x1F4C6F90, 0xB06B, 0x48D8, 0xA201BAE5F1CD7D56);

// Error codes for volumes and files the foundation finds damaged or cannot use. Each is reported with
// a STATUS_CODE_FILE_DATA that names the volume and the file, whose text follows the error line.
constexpr EFI_STATUS_CODE_VALUE kPeimNotLoaded = 0x03020001;      // PEI core, load error (major)
constexpr EFI_STATUS_CODE_VALUE kVolumeDamaged = 0x03020013;      // PEI core, volume corrupted (major)
constexpr EFI_STATUS_CODE_VALUE kPeimNotRunInPlace = 0x03028001;  // PEI core: waits for memory (minor)

// What a STATUS_CODE_FILE_DATA report found.
constexpr UINT32 FileReportNotLoaded = 1;        // no Load File PPI loaded the PEIM; Status says why
constexpr UINT32 FileReportLayoutNotInPlace = 2;  // its sections are not at their RVAs in the file
constexpr UINT32 FileReportBaseNotInPlace = 3;   // it was linked for another address
constexpr UINT32 FileReportHeaderChecksum = 4;   // a valid file's header checksum is wrong: the file list ends
constexpr UINT32 FileReportFileSize = 5;         // the size (Detail) is below the header or past the volume's end
constexpr UINT32 FileReportFileState = 6;        // a state byte (Detail) no file has: the file list ends
constexpr UINT32 FileReportSections = 7;         // its sections cannot be read (Status): it is not dispatched
constexpr UINT32 FileReportVolumeHeader = 8;     // an announced volume's header does not fit the size announced
                                                 // (Detail) or itself: the volume is not entered

struct STATUS_CODE_FILE_DATA {
  EFI_STATUS_CODE_DATA Header;  // Type gStatusCodeFileDataGuid, Size: the bytes after the header
  UINT32 Reason;
  EFI_GUID FileName;            // as the file header holds it
  EFI_PHYSICAL_ADDRESS Volume;  // the volume header's address
  UINT32 FileOffset;            // of the file header, from the start of the volume
  UINT32 Detail;                // Reason FileReportFileSize: the size; FileReportFileState: the raw state byte
  EFI_STATUS Status;            // Reason FileReportNotLoaded and FileReportSections: the failure
  UINT32 Reserved;
};
inline constexpr EFI_GUID gStatusCodeFileDataGuid = EfiGuid(0x7C1F5A3D, 0x92B4, 0x4E07, 0xA6D8C13B54E29F60);

// Installed outside this image; a non-zero first byte suppresses tags (and beeps).
inline constexpr EFI_GUID gStatusOutputSuppressPpiGuid = EfiGuid(0x773779CA, 0x2AE8, 0x4073, 0x8BC543376A61BFD5);

// Checkpoint tables: Value to a checkpoint byte (low 8 bits of Checkpoint); a Value of 0 ends a table.
struct CHECKPOINT_ENTRY {
  UINT32 Value;
  UINT32 Checkpoint;
};

// Four characters in one word, the first in the most significant byte; an Id of 193 ends the table.
struct CHECKPOINT_TAG {
  UINT32 Id;
  UINT32 Tag;
};
constexpr UINT32 kNoTagId = 193;

// One row of the status code attribute table, packed without alignment.
struct __attribute__((packed)) STATUS_CODE_ATTRIBUTE {
  UINT32 Type;
  UINT32 Value;
  UINT32 BeepClass;  // 1 or 2; 3: none
  UINT32 Reserved1;
  UINT16 TagId;      // kNoTagId: no tag
  UINT32 LogCode;    // 0: none
  UINT16 Reserved2;
};
constexpr UINT32 kNoBeepClass = 3;

// Payload of the GUID HOB that caches the attribute-table matches of the last key looked up.
constexpr UINTN kAttributeCacheSlots = 5;
constexpr UINT32 kAttributeCacheEmpty = 0xFFFFFFFF;
struct ATTRIBUTE_CACHE {
  UINT8 Valid;
  UINT8 Marker;
  UINT16 Reserved;
  UINT32 Type;
  UINT32 Value;
  UINT32 Index[kAttributeCacheSlots];
};
inline constexpr EFI_GUID gAttributeCacheHobGuid = EfiGuid(0x8C3B1985, 0xD87A, 0x419C, 0xA0AEEC21B96E9021);

static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(KEEL_OFFSET_OF(EFI_STATUS_CODE_DATA, Type) == 4);
static_assert(sizeof(CHECKPOINT_ENTRY) == 8);
static_assert(sizeof(CHECKPOINT_TAG) == 8);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_FILE_DATA, Reason) == 20);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_FILE_DATA, FileName) == 24);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_FILE_DATA, Volume) == 40);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_FILE_DATA, FileOffset) == 48);
static_assert(sizeof(STATUS_CODE_ATTRIBUTE) == 24);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_ATTRIBUTE, BeepClass) == 8);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_ATTRIBUTE, TagId) == 16);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_ATTRIBUTE, LogCode) == 18);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_ATTRIBUTE, Reserved2) == 22);
static_assert(sizeof(ATTRIBUTE_CACHE) == 32);
static_assert(KEEL_OFFSET_OF(ATTRIBUTE_CACHE, Type) == 4);
static_assert(KEEL_OFFSET_OF(ATTRIBUTE_CACHE, Value) == 8);
static_assert(KEEL_OFFSET_OF(ATTRIBUTE_CACHE, Index) == 12);
#if defined(__i386__)
static_assert(sizeof(EFI_STATUS_CODE_STRING_DATA) == 28);
static_assert(KEEL_OFFSET_OF(EFI_STATUS_CODE_STRING_DATA, StringType) == 20);
static_assert(KEEL_OFFSET_OF(EFI_STATUS_CODE_STRING_DATA, String) == 24);
static_assert(sizeof(STATUS_CODE_DEBUG_MESSAGE) == 120);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_DEBUG_MESSAGE, Info) == 20);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_DEBUG_MESSAGE, Arguments) == 24);
static_assert(sizeof(EFI_DEBUG_ASSERT_DATA) == 12);
static_assert(KEEL_OFFSET_OF(STATUS_CODE_FILE_DATA, Status) == 56);
static_assert(sizeof(STATUS_CODE_FILE_DATA) == 64);
static_assert(kAssertDataOffset + sizeof(EFI_DEBUG_ASSERT_DATA) == kAssertFileNameOffset);
static_assert(sizeof(EFI_PEI_PROGRESS_CODE_PPI) == 4);
static_assert(sizeof(EFI_PEI_STALL_PPI) == 8);
static_assert(KEEL_OFFSET_OF(EFI_PEI_STALL_PPI, Stall) == 4);
#endif
