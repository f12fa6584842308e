// SPDX-License-Identifier: MIT
// The PCI configuration interface: the legacy mechanism (0xCF8/0xCFC) for the first 256 bytes of a
// function, the memory-mapped window for the rest, both reached through the CPU I/O interface in the
// services table.
#include "core/primitives.h"
#include "pi/guids.h"
#include "platform/cpu_io.h"
#include "platform/pci.h"

namespace {

constexpr UINT32 kLegacySpace = 0x100;    // registers the legacy mechanism reaches
constexpr UINT32 kFunctionSpace = 0x1000;  // registers of one function through the window
constexpr UINT32 kMaxDevice = 31, kMaxFunction = 7;

UINT32 AccessSize(EFI_PEI_PCI_CFG_PPI_WIDTH width) { return UINT32(1) << (width & 3); }

// The register an address names: ExtendedRegister (bits 63:32) when it is not zero, else Register.
UINT32 RegisterOf(UINT64 address) {
  UINT32 extended = UINT32(address >> 32);
  return extended != 0 ? extended : UINT32(address & 0xFF);
}

bool Misaligned(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT32 reg) {
  UINT32 w = width & 3;
  return (w == 1 && (reg & 1)) || (w >= 2 && (reg & 3));
}

// Checks shared by the three members: a width the interface knows, an aligned register inside the
// function's configuration space, a buffer.
EFI_STATUS Check(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, const VOID* buffer) {
  if (width >= EfiPeiPciCfgWidthMaximum || buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 reg = RegisterOf(address);
  if (Misaligned(width, reg) || reg >= kFunctionSpace || reg + AccessSize(width) > kFunctionSpace)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// The legacy mechanism: the configuration address to 0xCF8, the data through 0xCFC-0xCFF; a 64-bit
// access is two 32-bit ones.
VOID LegacyAccess(CONST EFI_PEI_SERVICES** services, EFI_PEI_CPU_IO_PPI* cpuIo, bool write,
                  EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, VOID* buffer) {
  EFI_PEI_CPU_IO_PPI_IO_MEM transfer = write ? cpuIo->Io.Write : cpuIo->Io.Read;
  UINT32 config = PciCfgConfigAddress(address);
  bool twoHalves = (width & 3) == EfiPeiPciCfgWidthUint64;
  EFI_PEI_CPU_IO_PPI_WIDTH dataWidth = twoHalves ? width - 1 : width;
  cpuIo->Io.Write(services, cpuIo, EfiPeiCpuIoWidthUint32, kPciConfigAddressPort, 1, &config);
  transfer(services, cpuIo, dataWidth, kPciConfigDataPort + (address & 3), 1, buffer);
  if (twoHalves) {
    config += 4;
    cpuIo->Io.Write(services, cpuIo, EfiPeiCpuIoWidthUint32, kPciConfigAddressPort, 1, &config);
    transfer(services, cpuIo, dataWidth, kPciConfigDataPort, 1, static_cast<UINT8*>(buffer) + 4);
  }
}

// Whether the memory-mapped window decodes: the host bridge's identification reads the same through it
// as through the legacy mechanism. A window the chipset does not decode reads as all ones (or as
// nothing at all), never as the bridge's identifiers.
bool WindowDecodes(CONST EFI_PEI_SERVICES** services, EFI_PEI_CPU_IO_PPI* cpuIo) {
  UINT32 legacy = 0, mapped = 0;
  LegacyAccess(services, cpuIo, false, EfiPeiPciCfgWidthUint32, EfiPeiPciCfgAddress(0, 0, 0, 0), &legacy);
  cpuIo->Mem.Read(services, cpuIo, EfiPeiCpuIoWidthUint32, kPciExpressBase, 1, &mapped);
  return legacy != 0xFFFFFFFFu && legacy != 0 && legacy == mapped;
}

EFI_STATUS Access(CONST EFI_PEI_SERVICES** services, bool write, EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address,
                  VOID* buffer) {
  EFI_STATUS s = Check(width, address, buffer);
  if (EfiError(s)) return s;
  // The ports are driven through the CPU I/O interface; before its slot is filled nothing can be done.
  EFI_PEI_CPU_IO_PPI* cpuIo = (*services)->CpuIo;
  if (cpuIo == nullptr) return EFI_NOT_AVAILABLE_YET;
  const UINT32 reg = RegisterOf(address);
  if (reg + AccessSize(width) <= kLegacySpace) {
    LegacyAccess(services, cpuIo, write, width, (address & 0xFFFFFF00u) | reg, buffer);
    return EFI_SUCCESS;
  }
  // Beyond the first 256 bytes only the window reaches; without it the register is out of reach.
  const UINT32 bus = UINT32(address >> 24) & 0xFF, device = UINT32(address >> 16) & 0xFF,
               function = UINT32(address >> 8) & 0xFF;
  if (device > kMaxDevice || function > kMaxFunction || bus >= kPciExpressBuses) return EFI_INVALID_PARAMETER;
  if (!WindowDecodes(services, cpuIo)) return EFI_UNSUPPORTED;
  const UINT64 at = kPciExpressBase + (UINT64(bus) << 20) + (UINT64(device) << 15) + (UINT64(function) << 12) + reg;
  EFI_PEI_CPU_IO_PPI_WIDTH memoryWidth = width & 3;
  (write ? cpuIo->Mem.Write : cpuIo->Mem.Read)(services, cpuIo, memoryWidth, at, 1, buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciRead(CONST EFI_PEI_SERVICES** services, CONST EFI_PEI_PCI_CFG2_PPI*,
                          EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, VOID* buffer) {
  return Access(services, false, width, address, buffer);
}

EFI_STATUS EFIAPI PciWrite(CONST EFI_PEI_SERVICES** services, CONST EFI_PEI_PCI_CFG2_PPI*,
                           EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, VOID* buffer) {
  return Access(services, true, width, address, buffer);
}

// Read, merge, write back. SetBits and ClearBits point to values of the access's own width (PI), so
// only that many bytes are read from them; a 64-bit access merges all 64 bits.
EFI_STATUS EFIAPI PciModify(CONST EFI_PEI_SERVICES** services, CONST EFI_PEI_PCI_CFG2_PPI* self,
                            EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, VOID* setBits, VOID* clearBits) {
  if (setBits == nullptr || clearBits == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 value = 0;
  EFI_STATUS s = PciRead(services, self, width, address, &value);
  if (EfiError(s)) return s;
  UINTN size = UINTN(1) << (width & 3);
  UINT64 set = 0, clear = 0;
  CopyMem(&set, setBits, size);
  CopyMem(&clear, clearBits, size);
  value = (value & ~clear) | set;
  return PciWrite(services, self, width, address, &value);
}

constexpr EFI_PEI_PCI_CFG2_PPI kPciCfg = {PciRead, PciWrite, PciModify, 0};

constexpr EFI_PEI_PPI_DESCRIPTOR kPciCfgDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPciCfg2PpiGuid),
    const_cast<EFI_PEI_PCI_CFG2_PPI*>(&kPciCfg)};

void FillSlot(CONST EFI_PEI_SERVICES** services) {
  const_cast<EFI_PEI_SERVICES*>(*services)->PciCfg = const_cast<EFI_PEI_PCI_CFG2_PPI*>(&kPciCfg);
}

}  // namespace

const EFI_PEI_PCI_CFG2_PPI* PciCfgRecord() { return &kPciCfg; }

EFI_STATUS EFIAPI PciCfgPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  FillSlot(PeiServices);
  return (*PeiServices)->InstallPpi(PeiServices, &kPciCfgDescriptor);
}

EFI_STATUS EFIAPI PciCfgPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  FillSlot(PeiServices);
  return EFI_SUCCESS;
}
