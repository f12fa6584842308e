// SPDX-License-Identifier: MIT
// The DXE IPL PPI and the PPIs and HOB it deals with: the S3 resume PPIs, the recovery module PPI, the
// end-of-PEI PPI and the memory type information.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

struct EFI_DXE_IPL_PPI;

// Ends PEI: loads the DXE core and enters it; returns only when that fails.
typedef EFI_STATUS(EFIAPI* EFI_DXE_IPL_ENTRY)(CONST EFI_DXE_IPL_PPI* This, EFI_PEI_SERVICES** PeiServices,
                                               VOID* HobList);
struct EFI_DXE_IPL_PPI {
  EFI_DXE_IPL_ENTRY Entry;
};

// S3 resume, current form: restores the saved configuration and jumps to the OS waking vector.
struct EFI_PEI_S3_RESUME2_PPI;
typedef EFI_STATUS(EFIAPI* EFI_PEI_S3_RESUME_RESTORE_CONFIG2)(EFI_PEI_S3_RESUME2_PPI* This);
struct EFI_PEI_S3_RESUME2_PPI {
  EFI_PEI_S3_RESUME_RESTORE_CONFIG2 S3RestoreConfig2;
};
inline constexpr EFI_GUID gEfiPeiS3Resume2PpiGuid = EfiGuid(0x6D582DBC, 0xDB85, 0x4514, 0x8FCC5ADF6227B147);

// S3 resume, older form: the first member takes the services pointer.
typedef EFI_STATUS(EFIAPI* PEI_S3_RESUME_RESTORE_CONFIG)(EFI_PEI_SERVICES** PeiServices);
struct PEI_S3_RESUME_PPI {
  PEI_S3_RESUME_RESTORE_CONFIG S3RestoreConfig;
};
inline constexpr EFI_GUID gPeiS3ResumePpiGuid = EfiGuid(0x4426CCB2, 0xE684, 0x4A8A, 0xAE4020D4B025B710);

// Recovery: loads a recovery capsule, which adds the volumes it carries.
struct EFI_PEI_RECOVERY_MODULE_PPI;
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOAD_RECOVERY_CAPSULE)(EFI_PEI_SERVICES** PeiServices,
                                                           EFI_PEI_RECOVERY_MODULE_PPI* This);
struct EFI_PEI_RECOVERY_MODULE_PPI {
  EFI_PEI_LOAD_RECOVERY_CAPSULE LoadRecoveryCapsule;
};
inline constexpr EFI_GUID gEfiPeiRecoveryModulePpiGuid =
    EfiGuid(0xFB6D9542, 0x612D, 0x4F45, 0x872F5CFF52E93DCF);

// Installed (no interface) just before the hand-off, so that its notifications run at the end of PEI.
inline constexpr EFI_GUID gEfiEndOfPeiSignalPpiGuid = EfiGuid(0x605EA650, 0xC65C, 0x42E1, 0xBA8091A52AB618C6);

// Memory type information: pages DXE should set aside per memory type. A DXE core reads the entries
// up to the first one whose type is its EfiMaxMemoryType: 14 in cores that predate persistent memory,
// 15 in those that predate unaccepted memory, 16 in current ones.
inline constexpr EFI_GUID gEfiMemoryTypeInformationGuid = EfiGuid(0x4C19049F, 0x4137, 0x4DD3, 0x9C108B97A83FFDFA);
constexpr UINT32 kMemoryTypeInformationOldEnd = 14;  // the end type of the oldest readers
constexpr UINT32 kMemoryTypeInformationEnd = 16;     // the end type of current readers
struct EFI_MEMORY_TYPE_INFORMATION {
  UINT32 Type;
  UINT32 NumberOfPages;
};

static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);
#if defined(__i386__)
static_assert(sizeof(EFI_DXE_IPL_PPI) == 4);
static_assert(sizeof(EFI_PEI_S3_RESUME2_PPI) == 4);
static_assert(sizeof(PEI_S3_RESUME_PPI) == 4);
static_assert(sizeof(EFI_PEI_RECOVERY_MODULE_PPI) == 4);
#endif
