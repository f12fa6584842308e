// SPDX-License-Identifier: MIT
// The PCI register-table PPI: programs tables of configuration registers through the PciCfg slot.
#include "core/primitives.h"
#include "pi/guids.h"
#include "pi/pci_cfg.h"
#include "platform/pci.h"

EFI_STATUS ModifyPciConfig(CONST EFI_PEI_SERVICES** PeiServices, EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                           UINT32 SetBits, UINT32 ClearBits) {
  EFI_PEI_PCI_CFG2_PPI* pciCfg = (*PeiServices)->PciCfg;
  if (pciCfg == nullptr) return EFI_NOT_AVAILABLE_YET;
  // Modify reads as many bytes at the two pointers as the width has; 64-bit copies keep a 64-bit
  // access inside these locals (its high halves are 0: the high dword keeps its bits).
  UINT64 set = SetBits, clear = ClearBits;
  return pciCfg->Modify(PeiServices, pciCfg, Width, Address, &set, &clear);
}

EFI_STATUS EFIAPI ProgramPciByteTable(CONST EFI_PEI_SERVICES** PeiServices, CONST PCI_REGISTER_TABLE_PPI* This,
                                      VOID* Reserved, UINT64 BaseAddress, CONST PCI_BYTE_TABLE_ENTRY* Table,
                                      UINT16 Count) {
  if (Table == nullptr) return EFI_SUCCESS;
  // Every entry is tried; the caller learns of the first one that could not be programmed.
  EFI_STATUS first = EFI_SUCCESS;
  for (UINT16 i = 0; i < Count; ++i) {
    EFI_STATUS s = ModifyPciConfig(PeiServices, EfiPeiPciCfgWidthUint8, BaseAddress + Table[i].Offset,
                                   Table[i].OrValue, ~UINT32(Table[i].KeepMask));
    if (EfiError(s) && !EfiError(first)) first = s;
  }
  return first;
}

EFI_STATUS EFIAPI ProgramPciTable(CONST EFI_PEI_SERVICES** PeiServices, CONST PCI_REGISTER_TABLE_PPI* This,
                                  VOID* Reserved, UINT64 BaseAddress, CONST PCI_TABLE_ENTRY* Table, UINT16 Count,
                                  EFI_PEI_PCI_CFG_PPI_WIDTH Width) {
  if (Table == nullptr) return EFI_SUCCESS;
  // The first entry that cannot be programmed ends the walk, and its status goes back to the caller:
  // the registers after it were left as they were.
  for (UINT16 i = 0; i < Count; ++i) {
    EFI_STATUS s = ModifyPciConfig(PeiServices, Width, BaseAddress + Table[i].Offset, Table[i].SetBits,
                                   Table[i].ClearMask);
    if (EfiError(s)) return s;
  }
  return EFI_SUCCESS;
}

namespace {

constexpr PCI_REGISTER_TABLE_PPI kPciRegisterTable = {ProgramPciByteTable, ProgramPciTable};
constexpr EFI_PEI_PPI_DESCRIPTOR kPciRegisterTableDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gPciRegisterTablePpiGuid),
    const_cast<PCI_REGISTER_TABLE_PPI*>(&kPciRegisterTable)};

}  // namespace

EFI_STATUS EFIAPI PciRegisterTableEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &kPciRegisterTableDescriptor);
}
