// SPDX-License-Identifier: MIT
// Recovery entry (the switch to the recovery boot mode when a flash volume is damaged) and the item-list
// PPI, a pre-memory service that passes on the items of the platform's item source PPI.
#pragma once

#include "pi/flash_layout.h"
#include "pi/pei_services.h"

// Board controller register told about the switch to recovery, and the value written.
constexpr UINT16 kRecoveryBoardRegister = 0x1D6;
constexpr UINT8 kRecoveryBoardValue = 1;
constexpr UINT8 kBoardCommandWrite = 3;  // one-byte write
// Progress code reported once the boot has switched to recovery.
constexpr EFI_STATUS_CODE_VALUE kRecoveryEnteredCode = 0x03031004;

// Switches the boot mode to BOOT_IN_RECOVERY_MODE, installs the boot-in-recovery-mode PPI, tells the
// board controller and reports the progress code. Does nothing when the mode is recovery already.
VOID EnterRecovery(CONST EFI_PEI_SERVICES** PeiServices);

// The item-list PPI's member: the items of the item source PPI (one zero item without it). Needs
// Count * 8 bytes: with a smaller *Size, EFI_BUFFER_TOO_SMALL and *Size set to the need; otherwise the
// items are copied, *Size set, EFI_SUCCESS. EFI_INVALID_PARAMETER for a NULL Size, or a NULL Buffer
// when there is something to copy.
EFI_STATUS EFIAPI GetItemList(CONST EFI_PEI_SERVICES** PeiServices, UINT64* Size, VOID* Buffer);

// Pre-memory init-list entry: installs the item-list PPI; EFI_SUCCESS whatever the install returned.
EFI_STATUS EFIAPI ItemListEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
