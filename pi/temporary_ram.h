// SPDX-License-Identifier: MIT
// The temporary-RAM PPIs SEC may hand over in its PPI list: one to move the temporary RAM into
// permanent memory, one to switch the temporary RAM off once PEI no longer uses it.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

// Copies CopySize bytes of temporary RAM to permanent memory and switches the stack over with them.
typedef EFI_STATUS(EFIAPI* TEMPORARY_RAM_MIGRATION)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                                    EFI_PHYSICAL_ADDRESS PermanentMemoryBase, UINTN CopySize);
struct EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI {
  TEMPORARY_RAM_MIGRATION TemporaryRamMigration;
};
inline constexpr EFI_GUID gEfiTemporaryRamSupportPpiGuid = EfiGuid(0xDBE23AA9, 0xA345, 0x4B97, 0x85B6B226F1617389);

// Disables the temporary RAM.
typedef EFI_STATUS(EFIAPI* EFI_PEI_TEMPORARY_RAM_DONE)(VOID);
struct EFI_PEI_TEMPORARY_RAM_DONE_PPI {
  EFI_PEI_TEMPORARY_RAM_DONE TemporaryRamDone;
};
inline constexpr EFI_GUID gEfiTemporaryRamDonePpiGuid = EfiGuid(0xCEAB683C, 0xEC56, 0x4A2D, 0xA9064053FA4E9C16);

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI) == 4);
static_assert(sizeof(EFI_PEI_TEMPORARY_RAM_DONE_PPI) == 4);
#endif
