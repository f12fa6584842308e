// SPDX-License-Identifier: MIT
// PE/COFF and TE image layouts: MS-DOS stub header, file and optional headers (PE32 and PE32+), data
// directories, section headers, base relocations, debug directory, CodeView records, resource
// directory and the TE header. Shared by the image loader and the host image tools.
#pragma once

#include "pi/base.h"

// ---- MS-DOS header ----------------------------------------------------------------------------------

constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;  // "MZ"

// Only e_magic and e_lfanew matter for reaching the PE headers; the fields between them serve
// MS-DOS.
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew;  // file offset of the PE signature
};

// ---- COFF file header -------------------------------------------------------------------------------

constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"

// Machine names the processor only. The layout of the optional header follows from its Magic.
constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr UINT16 IMAGE_FILE_MACHINE_IA64 = 0x0200;
constexpr UINT16 IMAGE_FILE_MACHINE_EBC = 0x0EBC;
constexpr UINT16 IMAGE_FILE_MACHINE_AMD64 = 0x8664;

// Characteristics of the file header.
constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr UINT16 EFI_IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr UINT16 EFI_IMAGE_FILE_LINE_NUMS_STRIPPED = 0x0004;
constexpr UINT16 EFI_IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x0008;
constexpr UINT16 EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
constexpr UINT16 EFI_IMAGE_FILE_32BIT_MACHINE = 0x0100;
constexpr UINT16 EFI_IMAGE_FILE_DEBUG_STRIPPED = 0x0200;
constexpr UINT16 EFI_IMAGE_FILE_DLL = 0x2000;

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which starts right after the optional header: with e_lfanew 0x80
  // and a size of 0xE0 it lies at 0x80 + 0x18 + 0xE0 = 0x178. Using sizeof instead would miss it
  // in a file with fewer data directories.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};

// ---- Optional headers -------------------------------------------------------------------------------

constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;
// Read Magic before other optional header fields, since it tells which of the two layouts applies.
constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;

// The usual array length, not a promise by the file: an entry exists only if its index is below
// NumberOfRvaAndSizes.
constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
// The exception among the directories: its VirtualAddress is a file offset, because certificates
// are not mapped with the image.
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
// Index for PE images; a TE header keeps the same directory at index 0.
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

// Subsystems of the optional and TE headers.
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER = 13;

// VirtualAddress is relative to the image base and Size is in bytes; both are 0 for a directory
// the image does not have.
struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  // An RVA: the address to call is the actual load address plus this value, not ImageBase plus it
  // when the image was moved.
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Present in PE32 only. In PE32+ these four bytes belong to the wider ImageBase.
  UINT32 BaseOfData;
  // The address the image was linked for. Loading elsewhere means adding the difference to each
  // place the base relocations name.
  UINT32 ImageBase;
  // Spacing of sections in memory, while FileAlignment is their spacing in the file. With 0x1000,
  // a section of 0x1234 bytes takes up 0x2000 bytes of address space.
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  // Memory span from the image base to the end of the last section, rounded up to
  // SectionAlignment. It is the room a loader must set aside, and can exceed the file's size.
  UINT32 SizeOfImage;
  // Covers the MS-DOS header, PE headers and section table, rounded up to FileAlignment.
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Check this before reading DataDirectory: with a value of 5 the last entry present is index 4,
  // and the base relocation slot at index 5 does not belong to the header.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};

// Matches the PE32 layout from SectionAlignment to DllCharacteristics, because the 8-byte
// ImageBase fills the room of BaseOfData and the 4-byte ImageBase. The four stack and heap sizes
// then grow by 4 bytes each, which moves what follows by 16.
struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};

// Bytes of each optional header before its data directories.
constexpr UINT32 kPe32OptionalFixedSize = 96;
// 16 more than PE32, from the four wider stack and heap sizes. With n directories the header needs
// 112 + 8 * n bytes, so 16 of them give 240.
constexpr UINT32 kPe32PlusOptionalFixedSize = 112;

// Describes a header with the full 16 directories. A file may carry fewer, so the section table
// must not be assumed to start at the end of this struct.
struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};

// Signature and FileHeader, and Magic after them, lie at the same offsets as in the 32-bit form,
// so Magic can be read through either type before choosing.
struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};

// Signature plus file header: the optional header starts here.
constexpr UINT32 kPeOptionalHeaderOffset = 24;

// ---- Section headers --------------------------------------------------------------------------------

constexpr UINT32 EFI_IMAGE_SIZEOF_SHORT_NAME = 8;

constexpr UINT32 EFI_IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr UINT32 EFI_IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
// Such data has no bytes in the file and must read as zeros once loaded.
constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
// The memory may be given up after loading; relocation data is a typical case.
constexpr UINT32 EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_NOT_CACHED = 0x04000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_NOT_PAGED = 0x08000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_SHARED = 0x10000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;

// Loading copies the smaller of VirtualSize and SizeOfRawData from PointerToRawData to image base
// + VirtualAddress and zeroes the rest. With VirtualSize 0x900 and SizeOfRawData 0x400, the last
// 0x500 bytes are zeroed.
struct EFI_IMAGE_SECTION_HEADER {
  // Padded with NULs, but a name of exactly 8 characters has no terminator, so compare with a
  // length limit.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  UINT32 VirtualSize;  // the PhysicalAddress / VirtualSize union: images use it as VirtualSize
  UINT32 VirtualAddress;
  // Rounded up to FileAlignment, so it can exceed VirtualSize: 0x350 bytes of content may be
  // stored as 0x400.
  UINT32 SizeOfRawData;
  // A file offset in terms of the full PE file. In a TE file it still counts the removed headers
  // and must be reduced by StrippedSize - 40.
  UINT32 PointerToRawData;
  // The relocation fields here belong to object files; a linked image is moved with the base
  // relocation directory instead.
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};

// ---- Base relocations -------------------------------------------------------------------------------

struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;  // RVA of the 4 KiB page the block patches
  // Gives the entry count and the step to the next block: 0x0C means (12 - 8) / 2 = 2 entries. A
  // value below 8 cannot be valid, and 0 would keep a walk on the same block.
  UINT32 SizeOfBlock;     // this header plus the 16-bit entries
};

// Patches nothing; it fills a block up so that the next one starts on a 4-byte boundary.
constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;
// HIGH and LOW each patch a 16-bit field with the upper or lower half of the load difference.
constexpr UINT16 IMAGE_REL_BASED_HIGH = 1;
constexpr UINT16 IMAGE_REL_BASED_LOW = 2;
// Adds the load difference to a 32-bit field, the usual type in 32-bit images.
constexpr UINT16 IMAGE_REL_BASED_HIGHLOW = 3;
// Takes two entries: the one after it is the low half of the value, not a relocation, and a walk
// must skip it.
constexpr UINT16 IMAGE_REL_BASED_HIGHADJ = 4;
// Adds the full 64-bit difference to an 8-byte field, the usual type in PE32+ images.
constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;

// A relocation entry: type in the top 4 bits, page offset in the low 12.
constexpr UINT16 RelocEntry(UINT16 type, UINT16 offset) { return UINT16((type << 12) | (offset & 0xFFF)); }
// Entry 0x3ABC has type 3 (HIGHLOW) and offset 0xABC; in a block for page 0x2000 it patches the
// field at RVA 0x2ABC.
constexpr UINT16 RelocType(UINT16 entry) { return UINT16(entry >> 12); }
constexpr UINT16 RelocOffset(UINT16 entry) { return UINT16(entry & 0xFFF); }

// ---- Debug directory and CodeView records -----------------------------------------------------------

constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;

// The debug directory is an array of these without an end marker, so the count comes from the
// directory's Size: 56 bytes hold 56 / 28 = 2 entries.
struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 AddressOfRawData;  // RVA of the record, 0 when it is not loaded with the image
  UINT32 PointerToRawData;  // file offset of the record
};

// The first four bytes of a CodeView record tell its form, and with it where the PDB name starts:
// after 16 bytes for NB10, after 24 for RSDS.
constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E;  // "NB10"
constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352;  // "RSDS"

// Followed by the NUL-terminated PDB file name.
struct EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY {
  UINT32 Signature;
  UINT32 Unknown;
  UINT32 Unknown2;
  UINT32 Unknown3;
};

// Followed by the NUL-terminated PDB file name.
struct EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY {
  // Check this before taking the name, since reading an NB10 record with this layout would skip
  // the first 8 bytes of its name.
  UINT32 Signature;
  UINT32 Unknown;
  UINT32 Unknown2;
  UINT32 Unknown3;
  UINT32 Unknown4;
  UINT32 Unknown5;
};

// ---- Resource directory -----------------------------------------------------------------------------

struct EFI_IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  // Entries follow the 16-byte directory header directly, named ones first and then those with an
  // ID, so their number is the sum of the two counts.
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
};

// Name: a string offset (top bit set) or an ID. OffsetToData: a subdirectory (top bit set) or a data
// entry, both relative to the start of the resource directory.
struct EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY {
  // With the top bit set, the low 31 bits are the offset: 0x800000A0 points to a string at 0xA0 in
  // the resource directory.
  UINT32 Name;
  // Mask the top bit off before use: 0x80000030 is a subdirectory at 0x30, while 0x00000030 is a
  // data entry at the same offset.
  UINT32 OffsetToData;
};

constexpr UINT32 EFI_IMAGE_RESOURCE_NAME_IS_STRING = 0x80000000;
constexpr UINT32 EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY = 0x80000000;

// Followed by Length UTF-16 characters.
struct EFI_IMAGE_RESOURCE_DIRECTORY_STRING {
  // Counts characters, not bytes, and no terminator follows: a Length of 3 means 6 bytes of text
  // after this field.
  UINT16 Length;
};

// A leaf of the resource tree. Offsets on the way here count from the start of the resource
// directory, but the one in this entry counts from the image base.
struct EFI_IMAGE_RESOURCE_DATA_ENTRY {
  UINT32 OffsetToData;  // an RVA
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
};

// ---- TE header --------------------------------------------------------------------------------------

constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"
// The TE header keeps just two directories and numbers them anew, so PE indexes 5 and 6 must not
// be used with it.
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

// The TE header replaces the MS-DOS, PE and optional headers; StrippedSize is the number of file bytes
// it stands for, so that every RVA keeps its value: the TE header lies at RVA StrippedSize - 40.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  // One byte here against two in the PE file header, so an image with more than 255 sections
  // cannot be described.
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // If the section table was at file offset 0x178, this is 0x178 and the TE header counts as lying
  // at RVA 0x178 - 0x28 = 0x150. Raw data at PE file offset 0x400 is then found 0x400 - 0x178 +
  // 0x28 = 0x2B0 bytes after the start of the TE header.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // 64 bits wide for 32-bit images too, so one header layout serves both kinds.
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
};

// The section table starts this many bytes after the start of the TE header, and address
// conversions add the same number back.
constexpr UINT32 kTeHeaderSize = 40;

// ---- Layout checks ----------------------------------------------------------------------------------

static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_FILE_HEADER, Characteristics) == 18);
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == kPe32OptionalFixedSize);
// The 8-byte fields lie at multiples of 8, so the layout is the same whether the compiler aligns
// UINT64 to 4 or to 8 bytes.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == kPe32PlusOptionalFixedSize);
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == kPeOptionalHeaderOffset);
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == kPeOptionalHeaderOffset);
// Also the step from one section header to the next, in PE and TE files alike; padding here would
// misread each header after the first.
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData) == 20);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData) == 24);
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY) == 16);
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY) == 24);
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) == 16);
static_assert(KEEL_OFFSET_OF(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries) == 12);
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);
static_assert(sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY) == 16);
// Ties the constant used in offset arithmetic to the struct, so that changing one without the
// other stops the build.
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == kTeHeaderSize);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, Machine) == 2);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, Subsystem) == 5);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);
