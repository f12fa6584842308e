// SPDX-License-Identifier: MIT
// The PCI configuration PPI of the services table's PciCfg slot, its address encoding and widths.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

// Describes register access to PCI configuration space: a caller packs bus, device, function and
// register into one 64-bit address, picks a width, and passes a buffer to read or write, or two
// bit masks to change a register in one call. The interface is a table of function pointers, and
// each call is handed the table itself.
typedef UINT32 EFI_PEI_PCI_CFG_PPI_WIDTH;
// Codes 0 to 3 are the base-2 logarithm of the byte count: code 2 moves 1 << 2 = 4 bytes.
constexpr EFI_PEI_PCI_CFG_PPI_WIDTH EfiPeiPciCfgWidthUint8 = 0;
constexpr EFI_PEI_PCI_CFG_PPI_WIDTH EfiPeiPciCfgWidthUint16 = 1;
constexpr EFI_PEI_PCI_CFG_PPI_WIDTH EfiPeiPciCfgWidthUint32 = 2;
constexpr EFI_PEI_PCI_CFG_PPI_WIDTH EfiPeiPciCfgWidthUint64 = 3;
constexpr EFI_PEI_PCI_CFG_PPI_WIDTH EfiPeiPciCfgWidthMaximum = 12;

// Register in bits 7:0, function 15:8, device 23:16, bus 31:24, extended register 63:32.
struct EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS {
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  // When non-zero it replaces Register, which reaches only the first 256 bytes.
  UINT32 ExtendedRegister;
};

// Bus 0, device 0x1F, function 3, register 0x40 gives 0x001F0340. Widening before the shift keeps
// a bus of 0x80 or more from reaching the sign bit of an int.
constexpr UINT64 EfiPeiPciCfgAddress(UINT8 bus, UINT8 dev, UINT8 fn, UINT8 reg) {
  return (UINT64(bus) << 24) | (UINT64(dev) << 16) | (UINT64(fn) << 8) | reg;
}

typedef EFI_STATUS(EFIAPI* EFI_PEI_PCI_CFG2_PPI_IO)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_PCI_CFG2_PPI* This,
                                                     EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID* Buffer);
// SetBits and ClearBits point to values of the given width; the register becomes (value &
// ~ClearBits) | SetBits.
typedef EFI_STATUS(EFIAPI* EFI_PEI_PCI_CFG2_PPI_RW)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_PCI_CFG2_PPI* This,
                                                     EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                     VOID* SetBits, VOID* ClearBits);

struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  EFI_PEI_PCI_CFG2_PPI_RW Modify;
  // The address has no segment field, so each segment needs its own instance.
  UINT16 Segment;
};

inline constexpr EFI_GUID gEfiPciCfg2PpiGuid = EfiGuid(0x057A449A, 0x1FDC, 0x4C06, 0xBFC9F53F6A99BB92);

static_assert(sizeof(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS) == 8);
static_assert(KEEL_OFFSET_OF(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS, ExtendedRegister) == 4);
#if defined(__i386__)
static_assert(sizeof(EFI_PEI_PCI_CFG2_PPI) == 16);
static_assert(KEEL_OFFSET_OF(EFI_PEI_PCI_CFG2_PPI, Modify) == 8);
static_assert(KEEL_OFFSET_OF(EFI_PEI_PCI_CFG2_PPI, Segment) == 12);
#endif
