// SPDX-License-Identifier: MIT
// The PCI configuration interface over the legacy mechanism (0xCF8/0xCFC), reached through the CPU I/O
// interface in the services table.
#include "core/primitives.h"
#include "pi/guids.h"
#include "platform/cpu_io.h"

namespace {

bool Misaligned(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address) {
  UINT32 w = width & 3;
  return (w == 1 && (address & 1)) || (w >= 2 && (address & 3));
}

// Checks shared by the three members: a width the interface knows, an aligned register, a buffer.
EFI_STATUS Check(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, const VOID* buffer) {
  if (width >= EfiPeiPciCfgWidthMaximum || buffer == nullptr || Misaligned(width, address))
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS Access(CONST EFI_PEI_SERVICES** services, bool write, EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address,
                  VOID* buffer) {
  EFI_STATUS s = Check(width, address, buffer);
  if (EfiError(s)) return s;
  // The ports are driven through the CPU I/O interface; before its slot is filled nothing can be done.
  EFI_PEI_CPU_IO_PPI* cpuIo = (*services)->CpuIo;
  if (cpuIo == nullptr) return EFI_NOT_AVAILABLE_YET;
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
