// SPDX-License-Identifier: MIT
// Firmware volume, FFS file and section layouts (PI firmware file system, FFS2).
#pragma once

#include "pi/base.h"

// Lays out the bytes of a firmware volume from the outside in: a volume header with its block map,
// then files, then the sections inside each file. A reader steps from the volume header (or its
// extended header) to the first file, and from there by the 24-bit sizes, which Size24 decodes.
// Files start on 8-byte and sections on 4-byte boundaries, and the sizes leave out the padding
// between them. The structs are laid straight over image bytes, so the checks at the end pin their
// offsets.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

// The bytes 5F 46 56 48 in flash order, read as one little-endian number.
constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr UINT8 EFI_FVH_REVISION = 0x02;
// Set when erased flash reads as ones. The State bits of a file are then stored inverted: a state
// of 0x07 lies in flash as 0xF8.
constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr UINT32 EFI_FVB2_MEMORY_MAPPED = 0x00004000;

// The 16-bit words of the first HeaderLength bytes, Checksum included, add up to 0 modulo 0x10000.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  // Counted from the start of the volume; 0 means there is no extended header and files start at
  // HeaderLength.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Runs of equal blocks, ended by an entry of two zeros. sizeof counts one entry only, so use
  // HeaderLength: one run plus the end entry gives 56 + 8 + 8 = 72.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};

// ExtHeaderSize includes these 20 bytes and the entries behind them. The first file follows at the
// next 8-byte boundary: offset 0x48 with size 0x14 ends at 0x5C, so the file starts at 0x60.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};

// Header is chosen so that the file header sums to 0 in 8 bits with State and File counted as 0.
// File covers the data when FFS_ATTRIB_CHECKSUM is set and is FFS_FIXED_CHECKSUM otherwise.
struct EFI_FFS_INTEGRITY_CHECK {
  UINT8 Header;
  UINT8 File;
};

// A search wildcard, not a type stored in a file.
constexpr UINT8 EFI_FV_FILETYPE_ALL = 0x00;
constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr UINT8 EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
constexpr UINT8 EFI_FV_FILETYPE_PEI_CORE = 0x04;
constexpr UINT8 EFI_FV_FILETYPE_DXE_CORE = 0x05;
constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr UINT8 EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr UINT8 EFI_FV_FILETYPE_APPLICATION = 0x09;
constexpr UINT8 EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;
// The foundation's private search type: any PEIM (types 0x06 and 0x08).
constexpr UINT8 EFI_FV_FILETYPE_ANY_PEIM = 0xFF;

constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;  // the alignment field counts from 128 KiB
constexpr UINT8 FFS_ATTRIB_FIXED = 0x04;
// A 3-bit index in bits 5:3, not a byte count: 0x18 >> 3 is 3, which stands for 512 bytes.
constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// State bits are added as a write proceeds and the highest one set tells the state, so an
// interrupted write can be recognised. A complete file has 0x01, 0x02 and 0x04 set, 0x07 in all.
constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr UINT8 EFI_FILE_DELETED = 0x10;
constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// Size counts this header too: a file of 0x1D bytes is followed by the next one at +0x20.
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};

constexpr UINT8 EFI_SECTION_ALL = 0x00;
constexpr UINT8 EFI_SECTION_COMPRESSION = 0x01;
constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
constexpr UINT8 EFI_SECTION_DISPOSABLE = 0x03;
constexpr UINT8 EFI_SECTION_PE32 = 0x10;
constexpr UINT8 EFI_SECTION_PIC = 0x11;
constexpr UINT8 EFI_SECTION_TE = 0x12;
constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
constexpr UINT8 EFI_SECTION_VERSION = 0x14;
constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
constexpr UINT8 EFI_SECTION_COMPATIBILITY16 = 0x16;
constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr UINT8 EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
constexpr UINT8 EFI_SECTION_RAW = 0x19;
constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;

// Size includes the header, so a section of 0x0D bytes has 9 bytes after these 4 and the next
// section starts at +0x10.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};

// Compression types of EFI_COMPRESSION_SECTION.
constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;

struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};

// When clear, the sections at DataOffset can be read in place without an extractor.
constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Counted from the start of the section, which leaves room for data of the GUID's own format
  // behind the 24 fixed bytes.
  UINT16 DataOffset;
  UINT16 Attributes;
};

struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
};

// Dependency-expression opcodes of EFI_SECTION_PEI_DEPEX.
constexpr UINT8 EFI_DEP_BEFORE = 0x00;
constexpr UINT8 EFI_DEP_AFTER = 0x01;
// PUSH, like BEFORE and AFTER, is followed by a 16-byte GUID; the operators work on a stack of
// truth values. PUSH a, PUSH b, AND, END takes 17 + 17 + 1 + 1 = 36 bytes.
constexpr UINT8 EFI_DEP_PUSH = 0x02;
constexpr UINT8 EFI_DEP_AND = 0x03;
constexpr UINT8 EFI_DEP_OR = 0x04;
constexpr UINT8 EFI_DEP_NOT = 0x05;
constexpr UINT8 EFI_DEP_TRUE = 0x06;
constexpr UINT8 EFI_DEP_FALSE = 0x07;
constexpr UINT8 EFI_DEP_END = 0x08;
constexpr UINT8 EFI_DEP_SOR = 0x09;

// 24-bit little-endian size fields of files and sections.
constexpr UINT32 Size24(const UINT8 s[3]) { return UINT32(s[0]) | (UINT32(s[1]) << 8) | (UINT32(s[2]) << 16); }

// These structs hold no pointers, so the checks apply to 32-bit and 64-bit builds alike.
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
// The compressed data starts right after the 9 bytes of fields (offset 9), not at sizeof (12).
constexpr UINT32 kCompressionSectionHeaderSize = 9;
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 12);
static_assert(KEEL_OFFSET_OF(EFI_COMPRESSION_SECTION, CompressionType) == 8);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);
static_assert(KEEL_OFFSET_OF(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);
