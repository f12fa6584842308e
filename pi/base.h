// SPDX-License-Identifier: MIT
// Base UEFI/PI data types and status values shared by the firmware and the host tools.
#pragma once

// No libc header is used: the firmware build is freestanding, and the hosted build compiles the same
// sources. The compiler's builtin type macros give the exact widths.
typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __UINT32_TYPE__ UINT32;
// PI lays out 64-bit fields on 8-byte boundaries on IA32 as well (the i386 System V ABI would use 4).
typedef __UINT64_TYPE__ UINT64 __attribute__((aligned(8)));
typedef __INT8_TYPE__ INT8;
typedef __INT16_TYPE__ INT16;
typedef __INT32_TYPE__ INT32;
typedef __INT64_TYPE__ INT64 __attribute__((aligned(8)));
typedef __UINTPTR_TYPE__ UINTN;
typedef __INTPTR_TYPE__ INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT32 EFI_BOOT_MODE;
typedef VOID* EFI_PEI_FILE_HANDLE;
typedef VOID* EFI_PEI_FV_HANDLE;

#define CONST const
#define IN
#define OUT
#define OPTIONAL

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#endif

#ifndef NULL
#define NULL nullptr
#endif

// 32-bit code uses the default C calling convention; 64-bit entry points (the DXE core) use the
// Microsoft x64 convention.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(CHAR16) == 2);
static_assert(alignof(UINT64) == 8 && alignof(INT64) == 8);

constexpr UINTN kEfiMaxBit = UINTN(1) << (sizeof(UINTN) * 8 - 1);
constexpr UINTN EfiEncodeError(UINTN n) { return kEfiMaxBit | n; }
constexpr UINTN EfiEncodeOemError(UINTN n) { return (kEfiMaxBit >> 1) | kEfiMaxBit | n; }
// Status values PI adds to UEFI's set carry bit 29 beside the error or warning bit (0xA0000000 | n).
constexpr UINTN EfiEncodePiError(UINTN n) { return kEfiMaxBit | (kEfiMaxBit >> 2) | n; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiEncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiEncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiEncodeError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiEncodeError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiEncodeError(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiEncodeError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiEncodeError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiEncodeError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiEncodeError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiEncodeError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiEncodeError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiEncodeError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiEncodeError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiEncodeError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiEncodeError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiEncodeError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiEncodeError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiEncodeError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiEncodeError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiEncodeError(20);
constexpr EFI_STATUS EFI_ABORTED = EfiEncodeError(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EfiEncodeError(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EfiEncodeError(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiEncodeError(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiEncodeError(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiEncodeError(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiEncodeError(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiEncodeError(28);
constexpr EFI_STATUS EFI_END_OF_FILE = EfiEncodeError(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiEncodeError(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiEncodeError(33);
// PI: the requested service is not yet available (0xA0000002 in 32-bit code).
constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = EfiEncodePiError(2);
#if defined(__i386__)
static_assert(EFI_NOT_AVAILABLE_YET == 0xA0000002u);
#endif

constexpr bool EfiError(EFI_STATUS s) { return (s & kEfiMaxBit) != 0; }

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Builds a GUID from its registry form, e.g. EfiGuid(0x229832D3, 0x7A30, 0x4B36, 0xB827F40CB7D45436).
constexpr EFI_GUID EfiGuid(UINT32 d1, UINT16 d2, UINT16 d3, UINT64 d4) {
  return EFI_GUID{d1,
                  d2,
                  d3,
                  {UINT8(d4 >> 56), UINT8(d4 >> 48), UINT8(d4 >> 40), UINT8(d4 >> 32), UINT8(d4 >> 24),
                   UINT8(d4 >> 16), UINT8(d4 >> 8), UINT8(d4)}};
}

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// UEFI memory types used by the HOB producers.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16,
};

// Boot modes (PI volume 1).
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03;
constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
constexpr EFI_BOOT_MODE BOOT_WITH_MFG_MODE_SETTINGS = 0x07;
constexpr EFI_BOOT_MODE BOOT_ON_S2_RESUME = 0x10;
constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

#define KEEL_OFFSET_OF(type, field) __builtin_offsetof(type, field)
