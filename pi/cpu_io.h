// SPDX-License-Identifier: MIT
// The CPU I/O PPI of the services table's CpuIo slot: processor I/O space and memory by width.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

// Width codes: 0-3 single 8/16/32/64-bit elements, 4-7 the same as FIFO accesses (one address), 8-11
// the same as fill accesses (one buffer element).
typedef UINT32 EFI_PEI_CPU_IO_PPI_WIDTH;
// The low two bits of a code are the log2 of the element size and the bits above them choose the
// mode. Code 6, for example, is 4 + 2: FIFO mode with elements of 1 << 2 = 4 bytes.
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthUint8 = 0;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthUint16 = 1;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthUint32 = 2;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthUint64 = 3;
// In FIFO mode the buffer advances by one element per access while the address stays put, as a
// device's data port needs.
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFifoUint8 = 4;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFifoUint16 = 5;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFifoUint32 = 6;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFifoUint64 = 7;
// In fill mode the address advances while the same buffer element is used again, so one value can
// be written across a range.
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFillUint8 = 8;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFillUint16 = 9;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFillUint32 = 10;
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthFillUint64 = 11;
// One past the last code, for range checks; it is not a width itself.
constexpr EFI_PEI_CPU_IO_PPI_WIDTH EfiPeiCpuIoWidthMaximum = 12;

// Count is in elements, not bytes. With Count 3, code 1 covers 6 bytes at Address, Address + 2 and
// Address + 4 and needs a 6-byte Buffer; code 5 needs the same Buffer but stays at Address; code 9
// covers the 6 bytes from a 2-byte Buffer.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_MEM)(CONST EFI_PEI_SERVICES** PeiServices,
                                                       CONST EFI_PEI_CPU_IO_PPI* This,
                                                       EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address,
                                                       UINTN Count, VOID* Buffer);

// Both members have the same type, so the compiler accepts an initialiser that swaps them.
struct EFI_PEI_CPU_IO_PPI_ACCESS {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};

// The single-access reads return the data itself, which leaves no room for a status: a caller
// cannot tell a failed access from a value. Code that needs an EFI_STATUS goes through the Read
// and Write members above.
typedef UINT8(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ8)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT16(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ16)(CONST EFI_PEI_SERVICES** PeiServices,
                                                      CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT32(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ32)(CONST EFI_PEI_SERVICES** PeiServices,
                                                      CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT64(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ64)(CONST EFI_PEI_SERVICES** PeiServices,
                                                      CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
// The single-access writes return nothing, so here too a failure cannot be reported.
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE8)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address, UINT8 Data);
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE16)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address, UINT16 Data);
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE32)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address, UINT32 Data);
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE64)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address, UINT64 Data);
// These are aliases, not distinct types: an I/O function placed in a memory slot, or the reverse,
// still compiles.
typedef EFI_PEI_CPU_IO_PPI_IO_READ8 EFI_PEI_CPU_IO_PPI_MEM_READ8;
typedef EFI_PEI_CPU_IO_PPI_IO_READ16 EFI_PEI_CPU_IO_PPI_MEM_READ16;
typedef EFI_PEI_CPU_IO_PPI_IO_READ32 EFI_PEI_CPU_IO_PPI_MEM_READ32;
typedef EFI_PEI_CPU_IO_PPI_IO_READ64 EFI_PEI_CPU_IO_PPI_MEM_READ64;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE8 EFI_PEI_CPU_IO_PPI_MEM_WRITE8;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE16 EFI_PEI_CPU_IO_PPI_MEM_WRITE16;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE32 EFI_PEI_CPU_IO_PPI_MEM_WRITE32;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE64 EFI_PEI_CPU_IO_PPI_MEM_WRITE64;

// Member order is the binary interface, so members must not be moved or inserted. The access pairs
// put memory before I/O, whereas the single-access functions put I/O before memory; a positional
// initialiser has to follow both orders.
struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16 IoRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32 IoRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64 IoRead64;
  EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16 IoWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32 IoWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64 IoWrite64;
  EFI_PEI_CPU_IO_PPI_MEM_READ8 MemRead8;
  EFI_PEI_CPU_IO_PPI_MEM_READ16 MemRead16;
  EFI_PEI_CPU_IO_PPI_MEM_READ32 MemRead32;
  EFI_PEI_CPU_IO_PPI_MEM_READ64 MemRead64;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE8 MemWrite8;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE16 MemWrite16;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE32 MemWrite32;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE64 MemWrite64;
};

// A marker PPI for dependency expressions; the interface itself is reached through the CpuIo slot.
inline constexpr EFI_GUID gEfiPeiCpuIoPpiInstalledGuid = EfiGuid(0xE6AF1F7B, 0xFC3F, 0x46DA, 0xA828A3B457A44282);

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_CPU_IO_PPI_ACCESS) == 8);
// Twenty function pointers of 4 bytes: two in each access pair and sixteen single-access
// functions.
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 80);
static_assert(KEEL_OFFSET_OF(EFI_PEI_CPU_IO_PPI, Io) == 8);
static_assert(KEEL_OFFSET_OF(EFI_PEI_CPU_IO_PPI, IoRead8) == 16);
static_assert(KEEL_OFFSET_OF(EFI_PEI_CPU_IO_PPI, IoWrite8) == 32);
// The single-access functions start at 16, and IoWrite32 is the seventh: 16 + 6 * 4 = 40.
static_assert(KEEL_OFFSET_OF(EFI_PEI_CPU_IO_PPI, IoWrite32) == 40);
static_assert(KEEL_OFFSET_OF(EFI_PEI_CPU_IO_PPI, MemRead8) == 48);
// The last slot, 80 - 4 = 76.
static_assert(KEEL_OFFSET_OF(EFI_PEI_CPU_IO_PPI, MemWrite64) == 76);
#endif
