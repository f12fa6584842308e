// SPDX-License-Identifier: MIT
// The hand-off to the DXE core: page tables in ACPI NVS pages, PAE, long mode, paging and the call.
#include "core/hob.h"
#include "image/dxe_ipl/long_mode.h"
#include "platform/hw/hw.h"

namespace {

constexpr UINTN kCr4Pae = 1u << 5;
constexpr UINTN kCr4Osfxsr = 1u << 9;
constexpr UINTN kCr4Osxmmexcpt = 1u << 10;

}  // namespace

UINT32 PhysicalAddressWidth(const VOID* hobList) {
  VOID* hob = const_cast<VOID*>(hobList);
  if (hob == NULL || EfiError(NextHobOfType(EFI_HOB_TYPE_CPU, &hob))) return kAddressWidthWithoutCpuHob;
  return static_cast<const EFI_HOB_CPU*>(hob)->SizeOfMemorySpace;
}

EFI_STATUS HandOffToDxeCore(CONST EFI_PEI_SERVICES** PeiServices, UINT32 EntryPoint, VOID* HobList) {
  // Without long mode the switch would fault; the caller gets a status instead.
  if (!CpuHasLongMode()) return EFI_UNSUPPORTED;
  const PAGE_TABLE_LAYOUT layout = PlanPageTables(PhysicalAddressWidth(HobList), CpuHasGigabytePages());
  EFI_PHYSICAL_ADDRESS tables = 0;
  EFI_STATUS status = (*PeiServices)->AllocatePages(PeiServices, EfiACPIMemoryNVS, layout.TotalPages, &tables);
  if (EfiError(status)) return status;
  BuildPageTables(&layout, HobAt(tables));

  hw::WriteCr3(UINTN(tables));
  hw::WriteCr4(hw::ReadCr4() | kCr4Pae | kCr4Osfxsr | kCr4Osxmmexcpt);
  // The 64-bit code runs on the current stack from here up; nothing below this frame is needed again.
  volatile UINT32 stackMark = 0;
  hw::JumpToLongMode(EntryPoint, UINT64(UINTN(HobList)), UINT64(UINTN(&stackMark)), kLongModeCodeSelector);
}
