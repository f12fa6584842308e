// SPDX-License-Identifier: MIT
// The memory type information the DXE IPL leaves for DXE: stale HOBs retired, the variable or the
// built-in table, one new GUID HOB in the form DXE cores of every age read.
#include "core/hob.h"
#include "core/primitives.h"
#include "image/dxe_ipl/dxe_ipl.h"
#include "image/dxe_ipl/dxe_ipl_internal.h"
#include "pi/read_only_variable.h"

constexpr EFI_MEMORY_TYPE_INFORMATION kDefaultMemoryTypeInformation[kDefaultMemoryTypeInformationEntries] = {
    {EfiRuntimeServicesCode, 0x30}, {EfiRuntimeServicesData, 0x20}, {EfiACPIMemoryNVS, 0x60},
    {EfiACPIReclaimMemory, 0x10},   {EfiReservedMemoryType, 0x30},  {EfiBootServicesCode, 0x600},
    {EfiBootServicesData, 0x1500},  {kMemoryTypeInformationOldEnd, 0},
};
static_assert(sizeof(kDefaultMemoryTypeInformation) == 64);

namespace {

constexpr UINTN kEntry = sizeof(EFI_MEMORY_TYPE_INFORMATION);
// The published list: every type below 14 the source names, then 14, 15 and the end entry 16.
constexpr UINTN kPublishedMaxEntries = kMemoryTypeInformationOldEnd + 3;

// A stored list is taken only as a whole list: whole entries, the last one an end entry (14, 15 or 16,
// as DXE cores of different ages write it) and every earlier one a type below that end. A DXE core
// keeps its per-type figures in a table indexed by the type, so no larger type may reach it.
BOOLEAN WellFormed(const UINT8* data, UINTN size) {
  if (size < kEntry || size % kEntry != 0) return FALSE;
  const UINT32 end = Load32Le(data + size - kEntry);
  if (end < kMemoryTypeInformationOldEnd || end > kMemoryTypeInformationEnd) return FALSE;
  for (UINTN off = 0; off + kEntry < size; off += kEntry)
    if (Load32Le(data + off) >= end) return FALSE;
  return TRUE;
}

// The list in the form every DXE core reads: the entries of types below 14 in their order, then
// {14, pages}, {15, pages} with the pages the source gave those types (0 when it named them not), then
// {16, 0}. Each core stops at the first entry of its own end type (14, 15 or 16) and has read only
// types it knows before it; the zero-page entries ask nothing of a core that knows them.
UINTN Normalise(const UINT8* data, UINTN size, EFI_MEMORY_TYPE_INFORMATION* out) {
  UINTN n = 0;
  UINT32 pages14 = 0, pages15 = 0;
  BOOLEAN seen14 = FALSE, seen15 = FALSE;
  for (UINTN off = 0; off + kEntry < size; off += kEntry) {
    const UINT32 type = Load32Le(data + off), pages = Load32Le(data + off + 4);
    if (type < kMemoryTypeInformationOldEnd) {
      out[n++] = {type, pages};
    } else if (type == EfiPersistentMemory && !seen14) {
      pages14 = pages;
      seen14 = TRUE;
    } else if (type == EfiUnacceptedMemoryType && !seen15) {
      pages15 = pages;
      seen15 = TRUE;
    }
  }
  out[n++] = {EfiPersistentMemory, pages14};
  out[n++] = {EfiUnacceptedMemoryType, pages15};
  out[n++] = {kMemoryTypeInformationEnd, 0};
  return n;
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
  // At most 14 entries of types below 14 come from a source of 15 entries; the three ends follow.
  EFI_MEMORY_TYPE_INFORMATION list[kPublishedMaxEntries];
  const UINTN listSize = Normalise(data, dataSize, list) * kEntry;
  EFI_HOB_GUID_TYPE* hob = NULL;
  if (EfiError((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                         UINT16(sizeof(EFI_HOB_GUID_TYPE) + listSize), reinterpret_cast<VOID**>(&hob))))
    return;
  CopyMem(&hob->Name, const_cast<EFI_GUID*>(&gEfiMemoryTypeInformationGuid), sizeof(EFI_GUID));
  CopyMem(hob + 1, list, listSize);
}
