// SPDX-License-Identifier: MIT
// The item-list PPI: reads the platform's item source PPI afresh on every call.
#include "core/primitives.h"
#include "flash/recovery.h"
#include "pi/guids.h"

namespace {

constexpr ITEM_LIST_PPI kItemListPpi = {GetItemList};
constexpr EFI_PEI_PPI_DESCRIPTOR kItemListDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gItemListPpiGuid),
    const_cast<ITEM_LIST_PPI*>(&kItemListPpi)};

// Without a source the list is one item of zero bytes.
constexpr UINT8 kZeroItem[kItemSize] = {};

}  // namespace

EFI_STATUS EFIAPI GetItemList(CONST EFI_PEI_SERVICES** PeiServices, UINT64* Size, VOID* Buffer) {
  if (Size == NULL) return EFI_INVALID_PARAMETER;
  VOID* ppi = NULL;
  const UINT8* items = kZeroItem;
  UINT64 needed = kItemSize;
  if (!EfiError((*PeiServices)->LocatePpi(PeiServices, &gItemSourcePpiGuid, 0, NULL, &ppi)) && ppi != NULL) {
    const auto* source = static_cast<const ITEM_SOURCE_PPI*>(ppi);
    needed = UINT64(source->Count) * kItemSize;
    items = reinterpret_cast<const UINT8*>(source + 1);
  }
  if (*Size < needed) {
    *Size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A list larger than the address space cannot be copied, whatever size the caller claims.
  if (needed > UINTN(~UINTN(0))) return EFI_BAD_BUFFER_SIZE;
  if (Buffer == NULL && needed != 0) return EFI_INVALID_PARAMETER;
  *Size = needed;
  CopyMem(Buffer, const_cast<UINT8*>(items), UINTN(needed));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ItemListEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  (void)(*PeiServices)->InstallPpi(PeiServices, &kItemListDescriptor);
  return EFI_SUCCESS;
}
