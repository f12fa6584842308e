// SPDX-License-Identifier: MIT
// The PCI register-table PPI: programs lists of PCI configuration registers of one function.
#pragma once

#include "pi/base.h"
#include "pi/pci_cfg.h"
#include "pi/pei_services.h"

struct PCI_REGISTER_TABLE_PPI;

// {Offset, KeepMask, OrValue}: the register becomes (value & KeepMask) | OrValue.
struct PCI_BYTE_TABLE_ENTRY {
  UINT8 Offset;
  UINT8 KeepMask;
  UINT8 OrValue;
};

// {Offset, three bytes not read, ClearMask, SetBits}: the register becomes (value & ~ClearMask) | SetBits.
struct PCI_TABLE_ENTRY {
  UINT8 Offset;
  UINT8 Unused[3];
  UINT32 ClearMask;
  UINT32 SetBits;
};

typedef EFI_STATUS(EFIAPI* PCI_PROGRAM_BYTE_TABLE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST PCI_REGISTER_TABLE_PPI* This, VOID* Reserved,
                                                    UINT64 BaseAddress, CONST PCI_BYTE_TABLE_ENTRY* Table,
                                                    UINT16 Count);
typedef EFI_STATUS(EFIAPI* PCI_PROGRAM_TABLE)(CONST EFI_PEI_SERVICES** PeiServices, CONST PCI_REGISTER_TABLE_PPI* This,
                                               VOID* Reserved, UINT64 BaseAddress, CONST PCI_TABLE_ENTRY* Table,
                                               UINT16 Count, EFI_PEI_PCI_CFG_PPI_WIDTH Width);

struct PCI_REGISTER_TABLE_PPI {
  PCI_PROGRAM_BYTE_TABLE ProgramPciByteTable;
  PCI_PROGRAM_TABLE ProgramPciTable;
};

inline constexpr EFI_GUID gPciRegisterTablePpiGuid = EfiGuid(0x97F91E78, 0xEA12, 0x4EA6, 0xB7B37B0678C28673);

static_assert(sizeof(PCI_BYTE_TABLE_ENTRY) == 3);
static_assert(sizeof(PCI_TABLE_ENTRY) == 12);
static_assert(KEEL_OFFSET_OF(PCI_TABLE_ENTRY, ClearMask) == 4);
static_assert(KEEL_OFFSET_OF(PCI_TABLE_ENTRY, SetBits) == 8);
#if defined(__i386__)
static_assert(sizeof(PCI_REGISTER_TABLE_PPI) == 8);
#endif
