// SPDX-License-Identifier: MIT
// The loader's operation record and how the foundation obtains it.
#include "image/loader/pecoff.h"

namespace {
constexpr PECOFF_LOADER kPeCoffLoader = {PeCoffImageInfo, PeCoffImageLoad, PeCoffImageRelocate, PeCoffImageUnload};
}  // namespace

EFI_STATUS EFIAPI PeCoffImageUnload(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext) {
  // Nothing to undo: the caller owns the memory, and the loader keeps no state.
  (void)This;
  (void)ImageContext;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPeCoffLoader(CONST EFI_PEI_SERVICES** PeiServices, PECOFF_LOADER** Loader, VOID* Reserved) {
  (void)PeiServices;
  (void)Reserved;
  if (Loader != nullptr) *Loader = const_cast<PECOFF_LOADER*>(&kPeCoffLoader);
  return EFI_SUCCESS;
}
