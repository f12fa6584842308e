// SPDX-License-Identifier: MIT
// The memory type information the DXE IPL leaves for DXE: stale HOBs retired, the variable or the
// built-in table, one new GUID HOB.
#include "core/hob.h"
#include "core/primitives.h"
#include "image/dxe_ipl/dxe_ipl.h"
#include "image/dxe_ipl/dxe_ipl_internal.h"
#include "pi/read_only_variable.h"

constexpr EFI_MEMORY_TYPE_INFORMATION kDefaultMemoryTypeInformation[kDefaultMemoryTypeInformationEntries] = {
    {EfiRuntimeServicesCode, 0x30}, {EfiRuntimeServicesData, 0x20}, {EfiACPIMemoryNVS, 0x60},
    {EfiACPIReclaimMemory, 0x10},   {EfiReservedMemoryType, 0x30},  {EfiBootServicesCode, 0x600},
    {EfiBootServicesData, 0x1500},  {kMemoryTypeInformationEnd, 0},
};
static_assert(sizeof(kDefaultMemoryTypeInformation) == 64);

namespace {

// A variable's data is taken only as a whole list: whole entries, the last one the end marker and no
// earlier one, so DXE's walk to the marker stays inside the HOB. Every other entry names a memory type
// below the marker: DXE keeps its per-type figures in a table indexed by the type, and a larger type
// would index past it.
BOOLEAN WellFormed(const UINT8* data, UINTN size) {
  const UINTN entry = sizeof(EFI_MEMORY_TYPE_INFORMATION);
  if (size < entry || size % entry != 0) return FALSE;
  for (UINTN off = 0; off < size; off += entry) {
    const UINT32 type = Load32Le(data + off);
    const BOOLEAN last = off + entry == size;
    if (last ? type != kMemoryTypeInformationEnd : type >= kMemoryTypeInformationEnd) return FALSE;
  }
  return TRUE;
}

}  // namespace

VOID RetireMemoryTypeInformation(CONST EFI_PEI_SERVICES** PeiServices) {
  VOID* hob = NULL;
  (*PeiServices)->GetHobList(PeiServices, &hob);
  while (hob != NULL && !EfiError(NextGuidHob(&gEfiMemoryTypeInformationGuid, &hob)))
    static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobType = EFI_HOB_TYPE_UNUSED;
}

VOID PublishMemoryTypeInformation(CONST EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE mode) {
  UINT8 buffer[kMemoryTypeInformationMaxBytes];
  UINTN size = sizeof(buffer);
  const UINT8* data = reinterpret_cast<const UINT8*>(kDefaultMemoryTypeInformation);
  UINTN dataSize = sizeof(kDefaultMemoryTypeInformation);
  VOID* ppi = NULL;
  if (!EfiError((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, &ppi)) &&
      ppi != NULL) {
    auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
    const CHAR16* name = mode == BOOT_ON_S4_RESUME ? kPreviousMemoryTypeInformationName : kMemoryTypeInformationName;
    if (!EfiError(variables->GetVariable(variables, name, &gEfiMemoryTypeInformationGuid, NULL, &size, buffer)) &&
        size <= sizeof(buffer) && WellFormed(buffer, size)) {
      data = buffer;
      dataSize = size;
    }
  }
  EFI_HOB_GUID_TYPE* hob = NULL;
  if (EfiError((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                         UINT16(sizeof(EFI_HOB_GUID_TYPE) + dataSize), reinterpret_cast<VOID**>(&hob))))
    return;
  CopyMem(&hob->Name, const_cast<EFI_GUID*>(&gEfiMemoryTypeInformationGuid), sizeof(EFI_GUID));
  CopyMem(hob + 1, const_cast<UINT8*>(data), dataSize);
}
