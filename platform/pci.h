// SPDX-License-Identifier: MIT
// Direct PCI configuration access (no PPI needed), the LPC bridge's decode windows, and the PCI
// register-table PPI.
#pragma once

#include "pi/pci_register_table.h"
#include "pi/pei_services.h"

// The enhanced configuration window; registers from 0x100 are reached only through it. It spans 64
// MiB: buses 0 to 63.
constexpr UINTN kPciExpressBase = 0xF8000000;
constexpr UINT32 kPciExpressBuses = 64;

// Registers below 0x100 go through 0xCF8/0xCFC, the others through the memory-mapped window. Device
// and function are not masked.
UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
UINT16 PciRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
// Return the value read back for memory-mapped registers, the value written for port-mapped ones.
UINT16 PciWrite16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT16 Value);
UINT32 PciWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT32 Value);

// The LPC bridge (0:31.0) and its decode registers.
constexpr UINT8 kLpcBus = 0, kLpcDevice = 31, kLpcFunction = 0;
constexpr UINT16 kLpcIoDecodeRanges = 0x80;  // serial, parallel and floppy address indices
constexpr UINT16 kLpcIoDecodeEnables = 0x82;
constexpr UINT16 kLpcGenericDecode1 = 0x84;  // ranges 1-4 at 0x84, 0x88, 0x8C, 0x90
constexpr UINT32 kLpcGenericDecodeCount = 4;

// Device types of SetLpcDecode / SetLpcDeviceDecode.
constexpr UINT32 kLpcFloppy = 1;
constexpr UINT32 kLpcKeyboardFirst = 2, kLpcKeyboardLast = 5;
constexpr UINT32 kLpcSerial = 6;
constexpr UINT32 kLpcParallel = 7;
constexpr UINT32 kLpcGamePort = 8;
constexpr UINT32 kLpcConfigPortOrGeneric = 255;

// Type 255 with a base other than the configuration ports 0x2E/0x4E opens a generic range; everything
// else a device window. Base 0 closes a device window.
EFI_STATUS SetLpcDecode(UINT16 Base, UINT8 SizeOrIndex, UINT32 Type);
EFI_STATUS SetLpcDeviceDecode(UINT16 Base, UINT8 Index, UINT32 Type);
// Enable (non-zero) takes the first free generic range; disable frees the one decoding Base.
EFI_STATUS SetLpcGenericDecode(UINT16 Base, UINT16 Size, UINT8 Enable);

// Modify through the PciCfg slot of the services table; EFI_NOT_AVAILABLE_YET while it is empty.
EFI_STATUS ModifyPciConfig(CONST EFI_PEI_SERVICES** PeiServices, EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                           UINT32 SetBits, UINT32 ClearBits);

// The register-table PPI members. The general table stops at its first failing entry and returns its
// status; the byte table programs every entry and returns the status of the first that failed. An
// empty or NULL table is EFI_SUCCESS.
EFI_STATUS EFIAPI ProgramPciByteTable(CONST EFI_PEI_SERVICES** PeiServices, CONST PCI_REGISTER_TABLE_PPI* This,
                                      VOID* Reserved, UINT64 BaseAddress, CONST PCI_BYTE_TABLE_ENTRY* Table,
                                      UINT16 Count);
EFI_STATUS EFIAPI ProgramPciTable(CONST EFI_PEI_SERVICES** PeiServices, CONST PCI_REGISTER_TABLE_PPI* This,
                                  VOID* Reserved, UINT64 BaseAddress, CONST PCI_TABLE_ENTRY* Table, UINT16 Count,
                                  EFI_PEI_PCI_CFG_PPI_WIDTH Width);

// Pre-memory init-list entry (the list's last): installs the register-table PPI.
EFI_STATUS EFIAPI PciRegisterTableEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
