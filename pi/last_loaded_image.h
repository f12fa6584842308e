// SPDX-License-Identifier: MIT
// The last-loaded-image PPI: the record the foundation reinstalls under gEfiPeiLastLoadedImagePpiGuid
// after every image it loads, so that a callback on that GUID (a debugger's image log) sees each one.
#pragma once

#include "pi/base.h"

struct LAST_LOADED_IMAGE {
  EFI_PHYSICAL_ADDRESS ImageAddress;  // the image base of a copy in memory, the TE header for one in place
  UINT64 ImageSize;
  EFI_PEI_FILE_HANDLE FileHandle;     // the FFS file the image came from
};

#if defined(__i386__)
static_assert(sizeof(LAST_LOADED_IMAGE) == 24);
static_assert(KEEL_OFFSET_OF(LAST_LOADED_IMAGE, ImageAddress) == 0);
static_assert(KEEL_OFFSET_OF(LAST_LOADED_IMAGE, ImageSize) == 8);
static_assert(KEEL_OFFSET_OF(LAST_LOADED_IMAGE, FileHandle) == 16);
#endif
