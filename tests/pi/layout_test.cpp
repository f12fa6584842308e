// SPDX-License-Identifier: MIT
// Every PI and UEFI layout in pi/ as a PEIM or DXE core built by another toolchain sees it on IA-32:
// the size of each structure and the offset of its members. The expected values are the offsets of
// the published format tables (members in order, natural alignment, 64-bit members on 8-byte
// boundaries, pointers and UINTN 4 bytes), worked out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pi/cpu_io.h"
#include "pi/decompress.h"
#include "pi/dxe_ipl.h"
#include "pi/fv.h"
#include "pi/fv_info.h"
#include "pi/guided_section.h"
#include "pi/hob.h"
#include "pi/load_file.h"
#include "pi/pci_cfg.h"
#include "pi/pe.h"
#include "pi/pei_services.h"
#include "pi/read_only_variable.h"
#include "pi/reset.h"
#include "pi/security2.h"
#include "pi/status_code.h"
#include "pi/temporary_ram.h"

namespace {

// Pairs the offset the compiler gave a member with the offset worked out by hand. Both are plain
// numbers by the time the table exists, so one loop can check members of unrelated structures
// without knowing their types. AT fills the fields by position, so the order of the declarations
// below is part of the macro's contract: exchanging the two numbers would still compile, as both
// are size_t, and would turn round what a failure reports as measured and as expected.
struct Member {
  // Text made by the preprocessor from the member's spelling in AT. It points at a string literal,
  // which lives as long as the program, so copying a Member or a whole Layout copies the pointer
  // and nothing has to be freed.
  const char* name;
  // Comes from the declaration in the pi/ header through KEEL_OFFSET_OF, so it moves by itself
  // when a field is inserted, widened or reordered there. That movement is what the test detects.
  size_t actual;
  // A literal typed into the table. It has to stay independent of the headers: an expression built
  // from sizeof or another member's offset would move together with a wrong declaration and hide
  // it. For instance, DataOffset in EFI_GUID_DEFINED_SECTION is 20 because a 4-byte section header
  // and a 16-byte GUID come before it.
  size_t expected;
};

// Holds the checks for one structure: its total size and the offsets of selected members. The two
// kinds cover different mistakes. Offsets show where a member landed but say nothing about bytes
// after the last one, while the size includes tail padding but cannot tell which member moved.
// EFI_HOB_CPU needs both: Reserved starts at 10, and only the size of 16 shows that six bytes
// belong to the structure from there on.
struct Layout {
  // The type's name as spelled in LAYOUT. It begins each failure message for the structure, which
  // matters because a single loop checks the whole table and the source position of a failure is
  // the same for all of them.
  const char* name;
  // The sizeof value, which counts padding at the end. It is the stride of an array of these
  // records and the amount a caller must reserve, so another toolchain has to agree on it even
  // when the member offsets already match.
  size_t actualSize;
  // Worked out as the end of the last member, rounded up to the structure's alignment.
  // EFI_HOB_GUID_TYPE gives 8 bytes of HOB header plus a 16-byte GUID, which is 24 with nothing to
  // round. EFI_FV_INFO ends with a 64-bit size at 40, which gives 48.
  size_t expectedSize;
  // Holds the chosen members, which need not be all of them. A field without a row is held only by
  // the offsets around it and by the total size: EFI_IMAGE_OPTIONAL_HEADER32 goes from SizeOfCode
  // at 4 to AddressOfEntryPoint at 16, so the fields between are checked as a block of bytes and
  // not one by one. A field whose own position matters needs its own row. The order of rows
  // affects only the order of messages.
  std::vector<Member> members;
};

// Has to be a macro, because a function can receive neither a type's spelling nor the type for
// sizeof from one argument. The variable arguments are the AT rows, and they become the
// initialiser list of the members vector; the commas inside an AT call are shielded by its
// parentheses. LAYOUT(IA32_DESCRIPTOR, 6, ...) becomes a Layout holding the text
// "IA32_DESCRIPTOR", the compiler's sizeof, the literal 6 and the rows for Limit and Base.
#define LAYOUT(T, size, ...) Layout{#T, sizeof(T), size, {__VA_ARGS__}}
// Takes the structure again because it cannot see the T of the LAYOUT around it, and nothing ties
// the two together: a row copied to another structure needs its first argument changed as well, or
// it measures the old type and reports it under the new name. A member that does not exist stops
// the build. AT(EFI_GUID, Data3, 6) pairs the measured offset with 6, the sum of a 4-byte Data1
// and a 2-byte Data2.
#define AT(T, member, offset) Member{#member, KEEL_OFFSET_OF(T, member), offset}

// The services table: the header, then 28 pointers in the order the PI table gives them.
const Layout kServices = LAYOUT(
    EFI_PEI_SERVICES, 136, AT(EFI_PEI_SERVICES, Hdr, 0), AT(EFI_PEI_SERVICES, InstallPpi, 24),
    AT(EFI_PEI_SERVICES, ReInstallPpi, 28), AT(EFI_PEI_SERVICES, LocatePpi, 32), AT(EFI_PEI_SERVICES, NotifyPpi, 36),
    AT(EFI_PEI_SERVICES, GetBootMode, 40), AT(EFI_PEI_SERVICES, SetBootMode, 44), AT(EFI_PEI_SERVICES, GetHobList, 48),
    AT(EFI_PEI_SERVICES, CreateHob, 52), AT(EFI_PEI_SERVICES, FfsFindNextVolume, 56),
    AT(EFI_PEI_SERVICES, FfsFindNextFile, 60), AT(EFI_PEI_SERVICES, FfsFindSectionData, 64),
    AT(EFI_PEI_SERVICES, InstallPeiMemory, 68), AT(EFI_PEI_SERVICES, AllocatePages, 72),
    AT(EFI_PEI_SERVICES, AllocatePool, 76), AT(EFI_PEI_SERVICES, CopyMem, 80), AT(EFI_PEI_SERVICES, SetMem, 84),
    AT(EFI_PEI_SERVICES, ReportStatusCode, 88), AT(EFI_PEI_SERVICES, ResetSystem, 92), AT(EFI_PEI_SERVICES, CpuIo, 96),
    AT(EFI_PEI_SERVICES, PciCfg, 100), AT(EFI_PEI_SERVICES, FfsFindFileByName, 104),
    AT(EFI_PEI_SERVICES, FfsGetFileInfo, 108), AT(EFI_PEI_SERVICES, FfsGetVolumeInfo, 112),
    AT(EFI_PEI_SERVICES, RegisterForShadow, 116), AT(EFI_PEI_SERVICES, FindSectionData3, 120),
    AT(EFI_PEI_SERVICES, FfsGetFileInfo2, 124), AT(EFI_PEI_SERVICES, ResetSystem2, 128),
    AT(EFI_PEI_SERVICES, FreePages, 132));

// Built once, before the tests run. kServices is copied in as an element, so it must stay defined
// above this table: objects in one source file are initialised in the order of their definitions,
// and the copy would otherwise be taken from an object not yet constructed. To cover another
// structure, add a LAYOUT row; the loop below picks it up without change. Expected numbers follow
// by adding widths: in EFI_HOB_RESOURCE_DESCRIPTOR the 8-byte header and 16-byte Owner put
// ResourceType at 24, two 4-byte fields lead to PhysicalStart at 32, and two 64-bit members end at
// 48.
const std::vector<Layout> kLayouts = {
    // Base types and the services' records.
    LAYOUT(EFI_GUID, 16, AT(EFI_GUID, Data1, 0), AT(EFI_GUID, Data2, 4), AT(EFI_GUID, Data3, 6), AT(EFI_GUID, Data4, 8)),
    LAYOUT(EFI_TABLE_HEADER, 24, AT(EFI_TABLE_HEADER, Signature, 0), AT(EFI_TABLE_HEADER, Revision, 8),
           AT(EFI_TABLE_HEADER, HeaderSize, 12), AT(EFI_TABLE_HEADER, CRC32, 16), AT(EFI_TABLE_HEADER, Reserved, 20)),
    kServices,
    LAYOUT(EFI_PEI_PPI_DESCRIPTOR, 12, AT(EFI_PEI_PPI_DESCRIPTOR, Flags, 0), AT(EFI_PEI_PPI_DESCRIPTOR, Guid, 4),
           AT(EFI_PEI_PPI_DESCRIPTOR, Ppi, 8)),
    LAYOUT(EFI_PEI_NOTIFY_DESCRIPTOR, 12, AT(EFI_PEI_NOTIFY_DESCRIPTOR, Flags, 0), AT(EFI_PEI_NOTIFY_DESCRIPTOR, Guid, 4),
           AT(EFI_PEI_NOTIFY_DESCRIPTOR, Notify, 8)),
    LAYOUT(EFI_FV_FILE_INFO, 32, AT(EFI_FV_FILE_INFO, FileName, 0), AT(EFI_FV_FILE_INFO, FileType, 16),
           AT(EFI_FV_FILE_INFO, FileAttributes, 20), AT(EFI_FV_FILE_INFO, Buffer, 24), AT(EFI_FV_FILE_INFO, BufferSize, 28)),
    LAYOUT(EFI_FV_FILE_INFO2, 36, AT(EFI_FV_FILE_INFO2, FileName, 0), AT(EFI_FV_FILE_INFO2, FileType, 16),
           AT(EFI_FV_FILE_INFO2, FileAttributes, 20), AT(EFI_FV_FILE_INFO2, Buffer, 24),
           AT(EFI_FV_FILE_INFO2, BufferSize, 28), AT(EFI_FV_FILE_INFO2, AuthenticationStatus, 32)),
    // EFI_FVB_ATTRIBUTES_2 is 32 bits wide, so the format GUID follows at 4 and the size is 8-aligned at 40.
    LAYOUT(EFI_FV_INFO, 48, AT(EFI_FV_INFO, FvAttributes, 0), AT(EFI_FV_INFO, FvFormat, 4), AT(EFI_FV_INFO, FvName, 20),
           AT(EFI_FV_INFO, FvStart, 36), AT(EFI_FV_INFO, FvSize, 40)),
    LAYOUT(EFI_SEC_PEI_HAND_OFF, 36, AT(EFI_SEC_PEI_HAND_OFF, DataSize, 0),
           AT(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeBase, 4), AT(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeSize, 8),
           AT(EFI_SEC_PEI_HAND_OFF, TemporaryRamBase, 12), AT(EFI_SEC_PEI_HAND_OFF, TemporaryRamSize, 16),
           AT(EFI_SEC_PEI_HAND_OFF, PeiTemporaryRamBase, 20), AT(EFI_SEC_PEI_HAND_OFF, PeiTemporaryRamSize, 24),
           AT(EFI_SEC_PEI_HAND_OFF, StackBase, 28), AT(EFI_SEC_PEI_HAND_OFF, StackSize, 32)),
    LAYOUT(IA32_DESCRIPTOR, 6, AT(IA32_DESCRIPTOR, Limit, 0), AT(IA32_DESCRIPTOR, Base, 2)),

    // Firmware volumes, files and sections.
    LAYOUT(EFI_FV_BLOCK_MAP_ENTRY, 8, AT(EFI_FV_BLOCK_MAP_ENTRY, NumBlocks, 0), AT(EFI_FV_BLOCK_MAP_ENTRY, Length, 4)),
    LAYOUT(EFI_FIRMWARE_VOLUME_HEADER, 64, AT(EFI_FIRMWARE_VOLUME_HEADER, ZeroVector, 0),
           AT(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid, 16), AT(EFI_FIRMWARE_VOLUME_HEADER, FvLength, 32),
           AT(EFI_FIRMWARE_VOLUME_HEADER, Signature, 40), AT(EFI_FIRMWARE_VOLUME_HEADER, Attributes, 44),
           AT(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength, 48), AT(EFI_FIRMWARE_VOLUME_HEADER, Checksum, 50),
           AT(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset, 52), AT(EFI_FIRMWARE_VOLUME_HEADER, Reserved, 54),
           AT(EFI_FIRMWARE_VOLUME_HEADER, Revision, 55), AT(EFI_FIRMWARE_VOLUME_HEADER, BlockMap, 56)),
    LAYOUT(EFI_FIRMWARE_VOLUME_EXT_HEADER, 20, AT(EFI_FIRMWARE_VOLUME_EXT_HEADER, FvName, 0),
           AT(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize, 16)),
    LAYOUT(EFI_FFS_INTEGRITY_CHECK, 2, AT(EFI_FFS_INTEGRITY_CHECK, Header, 0), AT(EFI_FFS_INTEGRITY_CHECK, File, 1)),
    LAYOUT(EFI_FFS_FILE_HEADER, 24, AT(EFI_FFS_FILE_HEADER, Name, 0), AT(EFI_FFS_FILE_HEADER, IntegrityCheck, 16),
           AT(EFI_FFS_FILE_HEADER, Type, 18), AT(EFI_FFS_FILE_HEADER, Attributes, 19), AT(EFI_FFS_FILE_HEADER, Size, 20),
           AT(EFI_FFS_FILE_HEADER, State, 23)),
    LAYOUT(EFI_COMMON_SECTION_HEADER, 4, AT(EFI_COMMON_SECTION_HEADER, Size, 0), AT(EFI_COMMON_SECTION_HEADER, Type, 3)),
    // Nine bytes of fields; C pads the record to 12.
    LAYOUT(EFI_COMPRESSION_SECTION, 12, AT(EFI_COMPRESSION_SECTION, CommonHeader, 0),
           AT(EFI_COMPRESSION_SECTION, UncompressedLength, 4), AT(EFI_COMPRESSION_SECTION, CompressionType, 8)),
    LAYOUT(EFI_GUID_DEFINED_SECTION, 24, AT(EFI_GUID_DEFINED_SECTION, CommonHeader, 0),
           AT(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid, 4), AT(EFI_GUID_DEFINED_SECTION, DataOffset, 20),
           AT(EFI_GUID_DEFINED_SECTION, Attributes, 22)),
    LAYOUT(EFI_FREEFORM_SUBTYPE_GUID_SECTION, 20, AT(EFI_FREEFORM_SUBTYPE_GUID_SECTION, CommonHeader, 0),
           AT(EFI_FREEFORM_SUBTYPE_GUID_SECTION, SubTypeGuid, 4)),
    LAYOUT(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, 32, AT(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvFormat, 0),
           AT(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfo, 16), AT(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfoSize, 20),
           AT(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, ParentFvName, 24), AT(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, ParentFileName, 28)),
    LAYOUT(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, 36, AT(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, FvFormat, 0),
           AT(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, FvInfo, 16), AT(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, FvInfoSize, 20),
           AT(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, ParentFvName, 24),
           AT(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, ParentFileName, 28),
           AT(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, AuthenticationStatus, 32)),

    // HOBs.
    LAYOUT(EFI_HOB_GENERIC_HEADER, 8, AT(EFI_HOB_GENERIC_HEADER, HobType, 0), AT(EFI_HOB_GENERIC_HEADER, HobLength, 2),
           AT(EFI_HOB_GENERIC_HEADER, Reserved, 4)),
    LAYOUT(EFI_HOB_HANDOFF_INFO_TABLE, 56, AT(EFI_HOB_HANDOFF_INFO_TABLE, Header, 0),
           AT(EFI_HOB_HANDOFF_INFO_TABLE, Version, 8), AT(EFI_HOB_HANDOFF_INFO_TABLE, BootMode, 12),
           AT(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop, 16), AT(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom, 24),
           AT(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop, 32), AT(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom, 40),
           AT(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList, 48)),
    LAYOUT(EFI_HOB_MEMORY_ALLOCATION_HEADER, 40, AT(EFI_HOB_MEMORY_ALLOCATION_HEADER, Name, 0),
           AT(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress, 16),
           AT(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryLength, 24), AT(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType, 32),
           AT(EFI_HOB_MEMORY_ALLOCATION_HEADER, Reserved, 36)),
    LAYOUT(EFI_HOB_MEMORY_ALLOCATION, 48, AT(EFI_HOB_MEMORY_ALLOCATION, Header, 0),
           AT(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor, 8)),
    LAYOUT(EFI_HOB_MEMORY_ALLOCATION_STACK, 48, AT(EFI_HOB_MEMORY_ALLOCATION_STACK, AllocDescriptor, 8)),
    LAYOUT(EFI_HOB_MEMORY_ALLOCATION_MODULE, 72, AT(EFI_HOB_MEMORY_ALLOCATION_MODULE, MemoryAllocationHeader, 8),
           AT(EFI_HOB_MEMORY_ALLOCATION_MODULE, ModuleName, 48), AT(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint, 64)),
    LAYOUT(EFI_HOB_RESOURCE_DESCRIPTOR, 48, AT(EFI_HOB_RESOURCE_DESCRIPTOR, Owner, 8),
           AT(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType, 24), AT(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute, 28),
           AT(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart, 32), AT(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength, 40)),
    LAYOUT(EFI_HOB_GUID_TYPE, 24, AT(EFI_HOB_GUID_TYPE, Name, 8)),
    LAYOUT(EFI_HOB_FIRMWARE_VOLUME, 24, AT(EFI_HOB_FIRMWARE_VOLUME, BaseAddress, 8), AT(EFI_HOB_FIRMWARE_VOLUME, Length, 16)),
    LAYOUT(EFI_HOB_FIRMWARE_VOLUME2, 56, AT(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress, 8),
           AT(EFI_HOB_FIRMWARE_VOLUME2, Length, 16), AT(EFI_HOB_FIRMWARE_VOLUME2, FvName, 24),
           AT(EFI_HOB_FIRMWARE_VOLUME2, FileName, 40)),
    LAYOUT(EFI_HOB_CPU, 16, AT(EFI_HOB_CPU, SizeOfMemorySpace, 8), AT(EFI_HOB_CPU, SizeOfIoSpace, 9),
           AT(EFI_HOB_CPU, Reserved, 10)),
    LAYOUT(EFI_HOB_MEMORY_POOL, 8, AT(EFI_HOB_MEMORY_POOL, Header, 0)),
    LAYOUT(EFI_MEMORY_TYPE_INFORMATION, 8, AT(EFI_MEMORY_TYPE_INFORMATION, Type, 0),
           AT(EFI_MEMORY_TYPE_INFORMATION, NumberOfPages, 4)),

    // PPIs.
    LAYOUT(EFI_PEI_CPU_IO_PPI_ACCESS, 8, AT(EFI_PEI_CPU_IO_PPI_ACCESS, Read, 0), AT(EFI_PEI_CPU_IO_PPI_ACCESS, Write, 4)),
    LAYOUT(EFI_PEI_CPU_IO_PPI, 80, AT(EFI_PEI_CPU_IO_PPI, Mem, 0), AT(EFI_PEI_CPU_IO_PPI, Io, 8),
           AT(EFI_PEI_CPU_IO_PPI, IoRead8, 16), AT(EFI_PEI_CPU_IO_PPI, IoRead16, 20), AT(EFI_PEI_CPU_IO_PPI, IoRead32, 24),
           AT(EFI_PEI_CPU_IO_PPI, IoRead64, 28), AT(EFI_PEI_CPU_IO_PPI, IoWrite8, 32), AT(EFI_PEI_CPU_IO_PPI, IoWrite16, 36),
           AT(EFI_PEI_CPU_IO_PPI, IoWrite32, 40), AT(EFI_PEI_CPU_IO_PPI, IoWrite64, 44), AT(EFI_PEI_CPU_IO_PPI, MemRead8, 48),
           AT(EFI_PEI_CPU_IO_PPI, MemRead16, 52), AT(EFI_PEI_CPU_IO_PPI, MemRead32, 56),
           AT(EFI_PEI_CPU_IO_PPI, MemRead64, 60), AT(EFI_PEI_CPU_IO_PPI, MemWrite8, 64),
           AT(EFI_PEI_CPU_IO_PPI, MemWrite16, 68), AT(EFI_PEI_CPU_IO_PPI, MemWrite32, 72),
           AT(EFI_PEI_CPU_IO_PPI, MemWrite64, 76)),
    LAYOUT(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS, 8, AT(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS, Register, 0),
           AT(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS, Function, 1), AT(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS, Device, 2),
           AT(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS, Bus, 3), AT(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS, ExtendedRegister, 4)),
    LAYOUT(EFI_PEI_PCI_CFG2_PPI, 16, AT(EFI_PEI_PCI_CFG2_PPI, Read, 0), AT(EFI_PEI_PCI_CFG2_PPI, Write, 4),
           AT(EFI_PEI_PCI_CFG2_PPI, Modify, 8), AT(EFI_PEI_PCI_CFG2_PPI, Segment, 12)),
    LAYOUT(EFI_PEI_DECOMPRESS_PPI, 4, AT(EFI_PEI_DECOMPRESS_PPI, Decompress, 0)),
    LAYOUT(EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI, 4, AT(EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI, ExtractSection, 0)),
    LAYOUT(EFI_PEI_LOAD_FILE_PPI, 4, AT(EFI_PEI_LOAD_FILE_PPI, LoadFile, 0)),
    LAYOUT(EFI_PEI_RESET_PPI, 4, AT(EFI_PEI_RESET_PPI, ResetSystem, 0)),
    LAYOUT(EFI_PEI_RESET2_PPI, 4, AT(EFI_PEI_RESET2_PPI, ResetSystem, 0)),
    LAYOUT(EFI_PEI_SECURITY2_PPI, 4, AT(EFI_PEI_SECURITY2_PPI, AuthenticationState, 0)),
    LAYOUT(EFI_PEI_READ_ONLY_VARIABLE2_PPI, 8, AT(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable, 0),
           AT(EFI_PEI_READ_ONLY_VARIABLE2_PPI, NextVariableName, 4)),
    LAYOUT(EFI_DXE_IPL_PPI, 4, AT(EFI_DXE_IPL_PPI, Entry, 0)),
    LAYOUT(EFI_PEI_S3_RESUME2_PPI, 4, AT(EFI_PEI_S3_RESUME2_PPI, S3RestoreConfig2, 0)),
    LAYOUT(PEI_S3_RESUME_PPI, 4, AT(PEI_S3_RESUME_PPI, S3RestoreConfig, 0)),
    LAYOUT(EFI_PEI_RECOVERY_MODULE_PPI, 4, AT(EFI_PEI_RECOVERY_MODULE_PPI, LoadRecoveryCapsule, 0)),
    LAYOUT(EFI_PEI_PROGRESS_CODE_PPI, 4, AT(EFI_PEI_PROGRESS_CODE_PPI, ReportStatusCode, 0)),
    LAYOUT(EFI_PEI_STALL_PPI, 8, AT(EFI_PEI_STALL_PPI, Resolution, 0), AT(EFI_PEI_STALL_PPI, Stall, 4)),
    LAYOUT(EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI, 4, AT(EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI, TemporaryRamMigration, 0)),
    LAYOUT(EFI_PEI_TEMPORARY_RAM_DONE_PPI, 4, AT(EFI_PEI_TEMPORARY_RAM_DONE_PPI, TemporaryRamDone, 0)),

    // Status code data.
    LAYOUT(EFI_STATUS_CODE_DATA, 20, AT(EFI_STATUS_CODE_DATA, HeaderSize, 0), AT(EFI_STATUS_CODE_DATA, Size, 2),
           AT(EFI_STATUS_CODE_DATA, Type, 4)),
    LAYOUT(EFI_STATUS_CODE_STRING_DATA, 28, AT(EFI_STATUS_CODE_STRING_DATA, DataHeader, 0),
           AT(EFI_STATUS_CODE_STRING_DATA, StringType, 20), AT(EFI_STATUS_CODE_STRING_DATA, String, 24)),
    LAYOUT(EFI_DEBUG_INFO, 4, AT(EFI_DEBUG_INFO, ErrorLevel, 0)),
    LAYOUT(EFI_DEBUG_ASSERT_DATA, 12, AT(EFI_DEBUG_ASSERT_DATA, LineNumber, 0), AT(EFI_DEBUG_ASSERT_DATA, FileNameSize, 4),
           AT(EFI_DEBUG_ASSERT_DATA, FileName, 8)),

    // PE/COFF and TE images.
    LAYOUT(EFI_IMAGE_DOS_HEADER, 64, AT(EFI_IMAGE_DOS_HEADER, e_magic, 0), AT(EFI_IMAGE_DOS_HEADER, e_lfarlc, 24),
           AT(EFI_IMAGE_DOS_HEADER, e_res, 28), AT(EFI_IMAGE_DOS_HEADER, e_oemid, 36), AT(EFI_IMAGE_DOS_HEADER, e_res2, 40),
           AT(EFI_IMAGE_DOS_HEADER, e_lfanew, 60)),
    LAYOUT(EFI_IMAGE_FILE_HEADER, 20, AT(EFI_IMAGE_FILE_HEADER, Machine, 0), AT(EFI_IMAGE_FILE_HEADER, NumberOfSections, 2),
           AT(EFI_IMAGE_FILE_HEADER, TimeDateStamp, 4), AT(EFI_IMAGE_FILE_HEADER, PointerToSymbolTable, 8),
           AT(EFI_IMAGE_FILE_HEADER, NumberOfSymbols, 12), AT(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader, 16),
           AT(EFI_IMAGE_FILE_HEADER, Characteristics, 18)),
    LAYOUT(EFI_IMAGE_DATA_DIRECTORY, 8, AT(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress, 0),
           AT(EFI_IMAGE_DATA_DIRECTORY, Size, 4)),
    LAYOUT(EFI_IMAGE_OPTIONAL_HEADER32, 224, AT(EFI_IMAGE_OPTIONAL_HEADER32, Magic, 0),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfCode, 4), AT(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint, 16),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode, 20), AT(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfData, 24),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase, 28), AT(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment, 32),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, FileAlignment, 36), AT(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage, 56),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders, 60), AT(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum, 64),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem, 68), AT(EFI_IMAGE_OPTIONAL_HEADER32, DllCharacteristics, 70),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfStackReserve, 72), AT(EFI_IMAGE_OPTIONAL_HEADER32, LoaderFlags, 88),
           AT(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes, 92), AT(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory, 96)),
    LAYOUT(EFI_IMAGE_OPTIONAL_HEADER64, 240, AT(EFI_IMAGE_OPTIONAL_HEADER64, Magic, 0),
           AT(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint, 16), AT(EFI_IMAGE_OPTIONAL_HEADER64, BaseOfCode, 20),
           AT(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase, 24), AT(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment, 32),
           AT(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage, 56), AT(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem, 68),
           AT(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve, 72), AT(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeapCommit, 96),
           AT(EFI_IMAGE_OPTIONAL_HEADER64, LoaderFlags, 104), AT(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes, 108),
           AT(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory, 112)),
    LAYOUT(EFI_IMAGE_NT_HEADERS32, 248, AT(EFI_IMAGE_NT_HEADERS32, FileHeader, 4),
           AT(EFI_IMAGE_NT_HEADERS32, OptionalHeader, 24)),
    LAYOUT(EFI_IMAGE_NT_HEADERS64, 264, AT(EFI_IMAGE_NT_HEADERS64, FileHeader, 4),
           AT(EFI_IMAGE_NT_HEADERS64, OptionalHeader, 24)),
    LAYOUT(EFI_IMAGE_SECTION_HEADER, 40, AT(EFI_IMAGE_SECTION_HEADER, VirtualSize, 8),
           AT(EFI_IMAGE_SECTION_HEADER, VirtualAddress, 12), AT(EFI_IMAGE_SECTION_HEADER, SizeOfRawData, 16),
           AT(EFI_IMAGE_SECTION_HEADER, PointerToRawData, 20), AT(EFI_IMAGE_SECTION_HEADER, PointerToRelocations, 24),
           AT(EFI_IMAGE_SECTION_HEADER, PointerToLinenumbers, 28), AT(EFI_IMAGE_SECTION_HEADER, NumberOfRelocations, 32),
           AT(EFI_IMAGE_SECTION_HEADER, NumberOfLinenumbers, 34), AT(EFI_IMAGE_SECTION_HEADER, Characteristics, 36)),
    LAYOUT(EFI_IMAGE_BASE_RELOCATION, 8, AT(EFI_IMAGE_BASE_RELOCATION, VirtualAddress, 0),
           AT(EFI_IMAGE_BASE_RELOCATION, SizeOfBlock, 4)),
    LAYOUT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, 28, AT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, TimeDateStamp, 4),
           AT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, MajorVersion, 8), AT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type, 12),
           AT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData, 16), AT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData, 20),
           AT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData, 24)),
    LAYOUT(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY, 16, AT(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY, Signature, 0)),
    LAYOUT(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY, 24, AT(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY, Signature, 0)),
    LAYOUT(EFI_IMAGE_RESOURCE_DIRECTORY, 16, AT(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries, 12),
           AT(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries, 14)),
    LAYOUT(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, 8, AT(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, Name, 0),
           AT(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, OffsetToData, 4)),
    LAYOUT(EFI_IMAGE_RESOURCE_DIRECTORY_STRING, 2, AT(EFI_IMAGE_RESOURCE_DIRECTORY_STRING, Length, 0)),
    LAYOUT(EFI_IMAGE_RESOURCE_DATA_ENTRY, 16, AT(EFI_IMAGE_RESOURCE_DATA_ENTRY, OffsetToData, 0),
           AT(EFI_IMAGE_RESOURCE_DATA_ENTRY, Size, 4), AT(EFI_IMAGE_RESOURCE_DATA_ENTRY, CodePage, 8),
           AT(EFI_IMAGE_RESOURCE_DATA_ENTRY, Reserved, 12)),
    LAYOUT(EFI_TE_IMAGE_HEADER, 40, AT(EFI_TE_IMAGE_HEADER, Signature, 0), AT(EFI_TE_IMAGE_HEADER, Machine, 2),
           AT(EFI_TE_IMAGE_HEADER, NumberOfSections, 4), AT(EFI_TE_IMAGE_HEADER, Subsystem, 5),
           AT(EFI_TE_IMAGE_HEADER, StrippedSize, 6), AT(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint, 8),
           AT(EFI_TE_IMAGE_HEADER, BaseOfCode, 12), AT(EFI_TE_IMAGE_HEADER, ImageBase, 16),
           AT(EFI_TE_IMAGE_HEADER, DataDirectory, 24)),
};

// Holds only when the tests are compiled for a 32-bit target with the same alignment rules as the
// firmware. With 8-byte pointers EFI_PEI_PPI_DESCRIPTOR could not be 12 bytes, since its Guid and
// Ppi pointers alone would take 16. The numbers were fixed by the compiler beforehand, so the body
// creates no instance of any of these structures and merely compares the stored values.
TEST(PiLayouts, SizesAndOffsetsOnIa32) {
  // Walks by reference, as a Layout owns a vector that would otherwise be copied on each turn.
  // Failures therefore appear in table order, grouped by structure.
  for (const Layout& l : kLayouts) {
    // Uses EXPECT and not ASSERT, so a wrong size is recorded and the member rows of the same
    // structure are still compared. The size says that something differs, and the rows that follow
    // narrow down where.
    EXPECT_EQ(l.actualSize, l.expectedSize) << "sizeof " << l.name;
    // One misplaced field usually fails several rows, and the first of them in offset order is the
    // one to look at. If an extra pointer stood between LocatePpi and NotifyPpi in
    // EFI_PEI_SERVICES, NotifyPpi would measure 40 against 36, each later pointer would also be 4
    // too high, and the size would be 140 against 136. LocatePpi at 32 would still match, which
    // places the fault just after it.
    for (const Member& m : l.members) EXPECT_EQ(m.actual, m.expected) << l.name << "." << m.name;
  }
}

// Scalar types whose width decides the layouts above; each is a PI typedef a caller compiles against.
TEST(PiLayouts, TypeWidthsOnIa32) {
  // Scalars have no members, so a smaller record than Layout is enough, and it is kept local to
  // this test. Widths matter beyond structures: on IA-32 an 8-byte argument such as an
  // EFI_PHYSICAL_ADDRESS takes two stack slots, so a wrong width would also shift the arguments
  // after it in a call between modules built by different toolchains.
  struct Width {
    // Typed by hand in each row, unlike the names LAYOUT generates, so it must be kept in step
    // with the type inside the sizeof beside it.
    const char* name;
    // The initialisers are positional: first the sizeof, then the literal. The enumerations are
    // the rows most open to change, because the width of an enumeration without a fixed underlying
    // type is the compiler's choice, whereas the PI types need exactly 1 byte for a section type
    // and 4 for a boot mode.
    size_t actual, expected;
  } widths[] = {
      {"EFI_FVB_ATTRIBUTES_2", sizeof(EFI_FVB_ATTRIBUTES_2), 4}, {"EFI_FV_FILE_ATTRIBUTES", sizeof(EFI_FV_FILE_ATTRIBUTES), 4},
      {"EFI_FV_FILETYPE", sizeof(EFI_FV_FILETYPE), 1},           {"EFI_SECTION_TYPE", sizeof(EFI_SECTION_TYPE), 1},
      {"EFI_RESET_TYPE", sizeof(EFI_RESET_TYPE), 4},             {"EFI_BOOT_MODE", sizeof(EFI_BOOT_MODE), 4},
      {"EFI_PHYSICAL_ADDRESS", sizeof(EFI_PHYSICAL_ADDRESS), 8}, {"EFI_STATUS", sizeof(EFI_STATUS), 4},
      {"UINTN", sizeof(UINTN), 4},                               {"EFI_MEMORY_TYPE", sizeof(EFI_MEMORY_TYPE), 4},
      {"EFI_PEI_CPU_IO_PPI_WIDTH", sizeof(EFI_PEI_CPU_IO_PPI_WIDTH), 4},
      {"EFI_PEI_PCI_CFG_PPI_WIDTH", sizeof(EFI_PEI_PCI_CFG_PPI_WIDTH), 4},
  };
  // Most rows expect 4, so the numbers alone would not tell them apart, and the name in the
  // message identifies the typedef. As above, a mismatch does not end the loop.
  for (const Width& w : widths) EXPECT_EQ(w.actual, w.expected) << w.name;
}

}  // namespace
