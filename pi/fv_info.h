// SPDX-License-Identifier: MIT
// The firmware-volume info PPI: announces a volume to the foundation, which adds it to its lists.
#pragma once

#include "pi/base.h"

struct EFI_PEI_FIRMWARE_VOLUME_INFO_PPI {
  EFI_GUID FvFormat;         // file system of the volume (the header's FileSystemGuid)
  VOID* FvInfo;              // the volume header
  UINT32 FvInfoSize;         // bytes mapped at FvInfo
  EFI_GUID* ParentFvName;    // volume the file holding this one lives in, or NULL
  EFI_GUID* ParentFileName;  // file this volume was taken from, or NULL
};

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 32);
static_assert(KEEL_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfo) == 16);
static_assert(KEEL_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfoSize) == 20);
static_assert(KEEL_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, ParentFileName) == 28);
#endif
