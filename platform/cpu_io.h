// SPDX-License-Identifier: MIT
// The CPU I/O and PCI configuration interfaces of the services table, and the init-list entries that
// fill the table's CpuIo and PciCfg slots before and after permanent memory.
#pragma once

#include "pi/cpu_io.h"
#include "pi/pci_cfg.h"
#include "pi/pei_services.h"
#include "platform/hw/pci_config.h"

// Pre-memory: fill the slot and install the marker PPI (CPU I/O) or the PCI configuration PPI.
EFI_STATUS EFIAPI CpuIoPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
EFI_STATUS EFIAPI PciCfgPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
// Post-memory: fill the slot of the services table in permanent memory; nothing is installed.
EFI_STATUS EFIAPI CpuIoPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
EFI_STATUS EFIAPI PciCfgPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

// The constant records the slots point to.
const EFI_PEI_CPU_IO_PPI* CpuIoRecord();
const EFI_PEI_PCI_CFG2_PPI* PciCfgRecord();

// The legacy configuration mechanism's ports.
using hw::kPciConfigAddressPort;
using hw::kPciConfigDataPort;

// The configuration address written to 0xCF8 for a PCI address of the PciCfg encoding: bus at 23:16,
// device at 15:11 (an out-of-range device spills into the bus), function at 10:8, dword offset at 7:2.
constexpr UINT32 PciCfgConfigAddress(UINT64 address) {
  UINT32 a = UINT32(address);
  return ((((a >> 3) & 0x1FE00000u) | (a & 0x00FF0000u)) >> 5) | (a & 0x7FCu) | 0x80000000u;
}
