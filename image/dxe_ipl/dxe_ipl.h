// SPDX-License-Identifier: MIT
// The DXE IPL: the last step of PEI. By boot mode it resumes from S3, loads a recovery capsule or boots
// normally; it publishes the volumes for DXE, loads the DXE core, leaves the module and memory type
// information HOBs, announces the end of PEI and enters the DXE core in long mode.
#pragma once

#include "pi/dxe_ipl.h"
#include "pi/pei_services.h"

// Status code values reported by the IPL (progress: type 0x00000001; error: 0x80000002, major).
constexpr EFI_STATUS_CODE_TYPE kIplProgress = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE kIplErrorMajor = 0x80000002;
constexpr EFI_STATUS_CODE_VALUE kIplEntered = 0x03021001;
constexpr EFI_STATUS_CODE_VALUE kIplS3ResumeMissing = 0x03038005;
constexpr EFI_STATUS_CODE_VALUE kIplS3ResumeReturned = 0x0303800B;
constexpr EFI_STATUS_CODE_VALUE kIplRecoveryModuleMissing = 0x03038009;
constexpr EFI_STATUS_CODE_VALUE kIplRecoveryCapsuleFailed = 0x0303800A;
constexpr EFI_STATUS_CODE_VALUE kIplDxeCoreNotLoaded = 0x03021000;
constexpr EFI_STATUS_CODE_VALUE kIplHandOff = 0x03041000;

// At most this many bytes (15 entries) of memory type information are taken from a variable.
constexpr UINT32 kMemoryTypeInformationMaxBytes = 120;
// The built-in table used when no usable variable exists (64 bytes, ended by the type-14 entry).
constexpr UINT32 kDefaultMemoryTypeInformationEntries = 8;
extern const EFI_MEMORY_TYPE_INFORMATION kDefaultMemoryTypeInformation[kDefaultMemoryTypeInformationEntries];

// Variable names the table is read from (vendor GUID gEfiMemoryTypeInformationGuid).
inline constexpr CHAR16 kMemoryTypeInformationName[] = u"MemoryTypeInformation";
inline constexpr CHAR16 kPreviousMemoryTypeInformationName[] = u"PreviousMemoryTypeInformation";

// The EFI_DXE_IPL_PPI member. Does not return when the DXE core is entered; otherwise returns why.
EFI_STATUS EFIAPI DxeIplEntry(CONST EFI_DXE_IPL_PPI* This, EFI_PEI_SERVICES** PeiServices, VOID* HobList);

// Post-memory init-list entry: installs the DXE IPL PPI; the InstallPpi status.
EFI_STATUS EFIAPI DxeIplPpiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

// S3 resume through the current or the older S3 resume PPI; returns only when neither exists (the
// LocatePpi status, error 0x03038005 reported) or the resume came back (its status).
EFI_STATUS ResumeFromS3(CONST EFI_PEI_SERVICES** PeiServices);
