// SPDX-License-Identifier: MIT
// The PEI services table, PPI and notify descriptors, the PEIM entry form and the SEC hand-off record.
#pragma once

#include "pi/base.h"

// Lays out the binary contract between the PEI core and separately built modules; it holds types,
// constants and layout checks but no executable code. A module enters with a pointer to a pointer
// to the services table, and calls a service as (*PeiServices)->Service(PeiServices, ...). Through
// the table it publishes interfaces as PPI descriptor lists, registers callbacks as notify
// descriptor lists, and walks volumes, files and sections by handle. The SEC record carries the
// boot volume, temporary RAM and stack into PEI. Field order and width are the contract, so the
// assertions at the end pin the 32-bit offsets.
struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
struct EFI_FIRMWARE_VOLUME_HEADER;
struct EFI_PEI_CPU_IO_PPI;
struct EFI_PEI_PCI_CFG2_PPI;

constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Mask over both notify kinds, 0x20 | 0x40 = 0x60, so one AND tells a notify descriptor from a
// plain PPI descriptor, whose 0x10 gives 0.
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// Descriptor lists carry no count, so this bit has to be set on the last entry or a walk runs on
// into whatever follows. It is combined with the kind, and the flagged entry is itself part of the
// list: a single PPI is published with Flags 0x80000010.
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// Flags and Guid sit at the same offsets as in EFI_PEI_NOTIFY_DESCRIPTOR, so code can read Flags
// first and then decide what the third field is. Guid and Ppi are pointers, so what they point to
// has to outlive the use of the descriptor.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINT32 Flags;
  EFI_GUID* Guid;
  // Can be NULL when the PPI is only an announcement and its GUID carries the whole message.
  VOID* Ppi;
};

// Receives the descriptor that was registered, so one function can serve several registrations and
// tell them apart by NotifyDescriptor->Guid. Ppi is the interface of the PPI that triggered the
// call.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES** PeiServices,
                                                         EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                         VOID* Ppi);

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINT32 Flags;
  EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// PEIMs and init-list entries: (file handle, services pointer).
typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                   CONST EFI_PEI_SERVICES** PeiServices);

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FVB_ATTRIBUTES_2;
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
struct EFI_STATUS_CODE_DATA;

// File attributes as FfsGetFileInfo reports them: the data alignment as a power of two in bits 0-4, and
// whether the file sits at a fixed address and in a memory-mapped volume.
constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F;
// These flags lie above the alignment mask and can be combined with it. For example, 0x0000030C
// has both flags set, and 0x30C & 0x1F = 12 means an alignment of 2^12 = 4096 bytes.
constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_FIXED = 0x00000100;
constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

// File information returned by FfsGetFileInfo.
struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  // One byte at offset 16; three bytes of padding follow, which puts FileAttributes at 20.
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  UINT32 BufferSize;
};

// FfsGetFileInfo2: the same, with the authentication status of the volume the file lies in.
struct EFI_FV_FILE_INFO2 {
  // The first five fields must keep the order and types of EFI_FV_FILE_INFO. The records are still
  // not interchangeable as output buffers: on 32-bit this one is 36 bytes, 4 more than the older
  // one, because of the added status.
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  UINT32 BufferSize;
  UINT32 AuthenticationStatus;
};

// Volume information returned by FfsGetVolumeInfo.
struct EFI_FV_INFO {
  EFI_FVB_ATTRIBUTES_2 FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  VOID* FvStart;
  UINT64 FvSize;
};

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                                 CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
// OldPpi names the descriptor to replace; the one LocatePpi returns through PpiDescriptor can
// serve here.
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                                   CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                   CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);
// Instance picks among PPIs installed under the same GUID, counting from 0.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_GUID* Guid,
                                                UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                                VOID** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                                CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                   EFI_BOOT_MODE* BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES** PeiServices, VOID** HobList);
// Length covers the HOB header as well as the payload, and its 16 bits cap the size of one HOB. A
// GUID HOB has a 24-byte header, so one holding the 112-byte FLASH_REGION_HOB_DATA asks for 136.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length,
                                                VOID** Hob);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES** PeiServices, UINTN Instance,
                                                           EFI_PEI_FV_HANDLE* VolumeHandle);
// FileHandle is both input and output: NULL starts at the first file of the volume, and a handle
// from the previous call continues after it. A loop must therefore clear it before the first call.
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES** PeiServices,
                                                         EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                                         EFI_PEI_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES** PeiServices,
                                                            EFI_SECTION_TYPE SectionType,
                                                            EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                    EFI_PHYSICAL_ADDRESS* Memory);
// The table has no matching free service for pool memory; FreePages takes back whole pages only.
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES** PeiServices, UINTN Size,
                                                   VOID** Buffer);
typedef VOID(EFIAPI* EFI_PEI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
// Size comes before Value, the reverse of memset. Clearing 16 bytes is SetMem(Buffer, 16, 0); with
// the last two swapped the length would be 0 and nothing would be written.
typedef VOID(EFIAPI* EFI_PEI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                        EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                        UINT32 Instance, CONST EFI_GUID* CallerId,
                                                        CONST EFI_STATUS_CODE_DATA* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES** PeiServices);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                                      EFI_PEI_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo);
// Asks for the file to be run again from permanent memory. The same entry point then runs twice,
// and a PEIM tells the runs apart by the status: EFI_SUCCESS on the first, EFI_ALREADY_STARTED on
// the second.
typedef EFI_STATUS(EFIAPI* EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
// SectionInstance counts matching sections from 0 in search order, encapsulated ones included.
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_SECTION_DATA3)(CONST EFI_PEI_SERVICES** PeiServices,
                                                            EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                            EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData,
                                                            UINT32* AuthenticationStatus);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2* FileInfo);

// Reset types of ResetSystem2 and the Reset2 PPI.
typedef UINT32 EFI_RESET_TYPE;
constexpr EFI_RESET_TYPE EfiResetCold = 0;
constexpr EFI_RESET_TYPE EfiResetWarm = 1;
constexpr EFI_RESET_TYPE EfiResetShutdown = 2;
constexpr EFI_RESET_TYPE EfiResetPlatformSpecific = 3;
// EFI_PEI_RESET2_PPI uses this same type for its member, so the table service can pass its
// arguments on unchanged. There is no status to report a failed reset.
typedef VOID(EFIAPI* EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                            VOID* ResetData);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FREE_PAGES)(CONST EFI_PEI_SERVICES** PeiServices, EFI_PHYSICAL_ADDRESS Memory,
                                                UINTN Pages);

// Stored little-endian, so the low byte 0x50, 'P', comes first in memory and the text reads
// forwards.
constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL;  // "PEI SERV"
// Major revision in the high 16 bits, minor in the low 16 (1.70): a table with all 28 services.
constexpr UINT32 PEI_SERVICES_REVISION = (1u << 16) | 70u;

// Modules reach a service by its fixed offset, so inserting, removing or reordering a slot would
// make already built modules call the wrong one. On 32-bit the size is 24 + 28 * 4 = 136 bytes.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // This slot and PciCfg hold pointers to interface structures, not functions, so a call goes
  // through one more load. Both types are only declared here; using their members needs the full
  // definitions.
  EFI_PEI_CPU_IO_PPI* CpuIo;
  EFI_PEI_PCI_CFG2_PPI* PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

// SEC hand-off record (PI volume 1).
struct EFI_SEC_PEI_HAND_OFF {
  // Size of this record in bytes, 36 on 32-bit. Two bytes of padding follow, so the first pointer
  // lies at offset 4.
  UINT16 DataSize;
  VOID* BootFirmwareVolumeBase;
  UINTN BootFirmwareVolumeSize;
  VOID* TemporaryRamBase;
  UINTN TemporaryRamSize;
  // The PEI part and the stack below are portions of the temporary RAM range above, not additional
  // memory.
  VOID* PeiTemporaryRamBase;
  UINTN PeiTemporaryRamSize;
  // Lowest address of the stack, which grows down from StackBase + StackSize.
  VOID* StackBase;
  UINTN StackSize;
};

// IDTR image read and written by SIDT/LIDT.
struct __attribute__((packed)) IA32_DESCRIPTOR {
  // Offset of the table's last byte, one less than its size: 256 gates of 8 bytes give 256 * 8 - 1
  // = 0x7FF.
  UINT16 Limit;
  // Must directly follow Limit at offset 2. Without packing it would move to 4 on 32-bit, and LIDT
  // would take padding as half of the address.
  UINTN Base;
};

#if defined(__i386__)
// The numbers below hold only where pointers and UINTN are 4 bytes wide, hence the i386 condition.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(KEEL_OFFSET_OF(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(KEEL_OFFSET_OF(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(KEEL_OFFSET_OF(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);
static_assert(sizeof(EFI_PEI_SERVICES) == 136);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 24);
// CreateHob is the eighth slot: 24 + 7 * 4 = 52. The other slot offsets follow the same sum, so a
// failure here points to a slot moved before the checked one.
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, CreateHob) == 52);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, InstallPeiMemory) == 68);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, ReportStatusCode) == 88);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, CpuIo) == 96);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, PciCfg) == 100);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, RegisterForShadow) == 116);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, FindSectionData3) == 120);
static_assert(KEEL_OFFSET_OF(EFI_PEI_SERVICES, FreePages) == 132);
static_assert(sizeof(EFI_SEC_PEI_HAND_OFF) == 36);
static_assert(KEEL_OFFSET_OF(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeBase) == 4);
static_assert(KEEL_OFFSET_OF(EFI_SEC_PEI_HAND_OFF, PeiTemporaryRamBase) == 20);
static_assert(KEEL_OFFSET_OF(EFI_SEC_PEI_HAND_OFF, StackSize) == 32);
static_assert(sizeof(IA32_DESCRIPTOR) == 6);
static_assert(sizeof(EFI_FV_FILE_INFO) == 32);
static_assert(KEEL_OFFSET_OF(EFI_FV_FILE_INFO, FileAttributes) == 20);
static_assert(KEEL_OFFSET_OF(EFI_FV_FILE_INFO, BufferSize) == 28);
static_assert(sizeof(EFI_FV_FILE_INFO2) == 36);
static_assert(KEEL_OFFSET_OF(EFI_FV_FILE_INFO2, AuthenticationStatus) == 32);
// 4 bytes of attributes, two 16-byte GUIDs, a 4-byte pointer and an 8-byte size add up to 48
// without padding.
static_assert(sizeof(EFI_FV_INFO) == 48);
static_assert(KEEL_OFFSET_OF(EFI_FV_INFO, FvFormat) == 4);
static_assert(KEEL_OFFSET_OF(EFI_FV_INFO, FvName) == 20);
static_assert(KEEL_OFFSET_OF(EFI_FV_INFO, FvStart) == 36);
static_assert(KEEL_OFFSET_OF(EFI_FV_INFO, FvSize) == 40);
#endif
