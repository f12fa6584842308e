// SPDX-License-Identifier: MIT
// The CPU I/O interface: port and memory accesses of every width, singly and in blocks.
#include "platform/cpu_io.h"

#include "core/primitives.h"
#include "pi/guids.h"

namespace {

// Buffers come from callers and need not be aligned: elements are moved byte by byte.
UINT64 Load(const UINT8* p, UINTN size) {
  // The least significant byte comes first: bytes 34 12 with size 2 give 0x1234. Bytes above the
  // element's size stay zero in the result.
  UINT64 v = 0;
  for (UINTN i = 0; i < size; ++i) v |= UINT64(p[i]) << (8 * i);
  return v;
}
// The inverse of Load: exactly size bytes are written, so the upper bits of v are dropped and the
// buffer beyond the element is untouched.
void Store(UINT8* p, UINTN size, UINT64 v) {
  for (UINTN i = 0; i < size; ++i) p[i] = UINT8(v >> (8 * i));
}

// Sizes here are 1, 2, 4 or 8, from the width in Transfer or from bits / 8 in the single
// accessors; the default case therefore stands for 8.
UINT64 PortIn(UINT16 port, UINTN size) {
  switch (size) {
    case 1: return IoRead8(port);
    case 2: return IoRead16(port);
    case 4: return IoRead32(port);
    default: return IoRead64(port);
  }
}
void PortOut(UINT16 port, UINTN size, UINT64 v) {
  switch (size) {
    case 1: IoWrite8(port, UINT8(v)); break;
    case 2: IoWrite16(port, UINT16(v)); break;
    case 4: IoWrite32(port, UINT32(v)); break;
    default: IoWrite64(port, v); break;
  }
}

// Memory: the low 32 bits of the address; a 64-bit element is two 32-bit accesses, low half first.
UINT64 MemIn(UINT64 address, UINTN size) {
  UINTN a = UINTN(address);
  switch (size) {
    case 1: return hw::MmioRead8(a);
    case 2: return hw::MmioRead16(a);
    case 4: return hw::MmioRead32(a);
    default: {
      // The low half is read in a statement of its own because C++ does not fix the order in which
      // the operands of | are evaluated, and a device register may react to the order of reads.
      UINT32 lo = hw::MmioRead32(a);
      return (UINT64(hw::MmioRead32(a + 4)) << 32) | lo;
    }
  }
}
void MemOut(UINT64 address, UINTN size, UINT64 v) {
  UINTN a = UINTN(address);
  switch (size) {
    case 1: hw::MmioWrite8(a, UINT8(v)); break;
    case 2: hw::MmioWrite16(a, UINT16(v)); break;
    case 4: hw::MmioWrite32(a, UINT32(v)); break;
    default:
      hw::MmioWrite32(a, UINT32(v));
      hw::MmioWrite32(a + 4, UINT32(v >> 32));
      break;
  }
}

// One block transfer. Widths 4-7 keep the address (FIFO), 8-11 keep the buffer element (fill).
EFI_STATUS Transfer(bool io, bool write, EFI_PEI_CPU_IO_PPI_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  // The count is tested before the buffer, so an empty transfer succeeds even with a null buffer,
  // while an invalid width is refused whatever the count.
  if (width >= EfiPeiCpuIoWidthMaximum) return EFI_INVALID_PARAMETER;
  if (count == 0) return EFI_SUCCESS;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The low two bits of the width choose the element size in all three groups: width 6 gives 6 & 3
  // = 2, so 1 << 2 = 4 bytes.
  UINTN size = UINTN(1) << (width & 3);
  UINT64 addressStep = (width >= EfiPeiCpuIoWidthFifoUint8 && width <= EfiPeiCpuIoWidthFifoUint64) ? 0 : size;
  // With a fill width a write repeats one element over successive addresses; a read stores each
  // value over the one before, so the buffer ends up with the last.
  UINTN bufferStep = width >= EfiPeiCpuIoWidthFillUint8 ? 0 : size;
  auto* b = static_cast<UINT8*>(buffer);
  // Each element is one access of the chosen size, in ascending order. A port address is cut to 16
  // bits at every step, whereas memory addresses go on to MemIn and MemOut in full.
  for (; count > 0; --count, address += addressStep, b += bufferStep) {
    if (io && write)
      PortOut(UINT16(address), size, Load(b, size));
    else if (io)
      Store(b, size, PortIn(UINT16(address), size));
    else if (write)
      MemOut(address, size, Load(b, size));
    else
      Store(b, size, MemIn(address, size));
  }
  return EFI_SUCCESS;
}

// The four block members differ only in the two flags they hand to Transfer, first io, then write.
// The services and PPI pointers are ignored.
EFI_STATUS EFIAPI PpiMemRead(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a,
                          UINTN n, VOID* b) {
  return Transfer(false, false, w, a, n, b);
}
EFI_STATUS EFIAPI PpiMemWrite(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a,
                           UINTN n, VOID* b) {
  return Transfer(false, true, w, a, n, b);
}
EFI_STATUS EFIAPI PpiIoRead(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a,
                         UINTN n, VOID* b) {
  return Transfer(true, false, w, a, n, b);
}
EFI_STATUS EFIAPI PpiIoWrite(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a,
                          UINTN n, VOID* b) {
  return Transfer(true, true, w, a, n, b);
}

// Defines the read and write function for one space and width. In and Out must take a 64-bit
// address and a size in bytes, and the cast narrows the 64-bit result to the width returned.
#define KEEL_CPU_IO_SINGLE(kind, bits, In, Out)                                                                 \
  UINT##bits EFIAPI Ppi##kind##Read##bits(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, UINT64 address) {  \
    return UINT##bits(In(address, bits / 8));                                                                   \
  }                                                                                                             \
  VOID EFIAPI Ppi##kind##Write##bits(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, UINT64 address,       \
                                UINT##bits data) {                                                              \
    Out(address, bits / 8, data);                                                                               \
  }

// Gives the port routines the same parameter types as MemIn and MemOut, so one macro serves both
// spaces; only the low 16 bits of the address are used.
UINT64 PortIn64(UINT64 a, UINTN size) { return PortIn(UINT16(a), size); }
void PortOut64(UINT64 a, UINTN size, UINT64 v) { PortOut(UINT16(a), size, v); }

KEEL_CPU_IO_SINGLE(Io, 8, PortIn64, PortOut64)
KEEL_CPU_IO_SINGLE(Io, 16, PortIn64, PortOut64)
KEEL_CPU_IO_SINGLE(Io, 32, PortIn64, PortOut64)
KEEL_CPU_IO_SINGLE(Io, 64, PortIn64, PortOut64)
KEEL_CPU_IO_SINGLE(Mem, 8, MemIn, MemOut)
KEEL_CPU_IO_SINGLE(Mem, 16, MemIn, MemOut)
KEEL_CPU_IO_SINGLE(Mem, 32, MemIn, MemOut)
KEEL_CPU_IO_SINGLE(Mem, 64, MemIn, MemOut)
#undef KEEL_CPU_IO_SINGLE

constexpr EFI_PEI_CPU_IO_PPI kCpuIo = {
    {PpiMemRead, PpiMemWrite}, {PpiIoRead, PpiIoWrite},
    PpiIoRead8,  PpiIoRead16,  PpiIoRead32,  PpiIoRead64,  PpiIoWrite8,  PpiIoWrite16,  PpiIoWrite32,  PpiIoWrite64,
    PpiMemRead8, PpiMemRead16, PpiMemRead32, PpiMemRead64, PpiMemWrite8, PpiMemWrite16, PpiMemWrite32, PpiMemWrite64,
};

// The interface pointer is null because this PPI only announces that the CpuIo slot is filled;
// callers reach the functions through the services table. The terminate flag ends the list after
// this one entry.
constexpr EFI_PEI_PPI_DESCRIPTOR kCpuIoDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiCpuIoPpiInstalledGuid), nullptr};

// The services table must be in writable memory, since the slot is written through the const
// pointer. The record itself is constant, so nothing may be written through the slot.
void FillSlot(CONST EFI_PEI_SERVICES** services) {
  const_cast<EFI_PEI_SERVICES*>(*services)->CpuIo = const_cast<EFI_PEI_CPU_IO_PPI*>(&kCpuIo);
}

}  // namespace

const EFI_PEI_CPU_IO_PPI* CpuIoRecord() { return &kCpuIo; }

// The slot is filled before the PPI is installed because installation can run notification
// callbacks, and these may already use CpuIo. If installation fails, its status is returned and
// the slot stays filled.
EFI_STATUS EFIAPI CpuIoPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  FillSlot(PeiServices);
  return (*PeiServices)->InstallPpi(PeiServices, &kCpuIoDescriptor);
}

// Filling the slot is a plain assignment that cannot fail, hence the fixed success status.
EFI_STATUS EFIAPI CpuIoPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  FillSlot(PeiServices);
  return EFI_SUCCESS;
}
