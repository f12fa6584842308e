// SPDX-License-Identifier: MIT
// The firmware-volume info PPIs: announce a volume to the foundation, which adds it to its lists. The
// second form adds the authentication status of the volume; both share the first five members.
#pragma once

#include "pi/base.h"

struct EFI_PEI_FIRMWARE_VOLUME_INFO_PPI {
  EFI_GUID FvFormat;         // file system of the volume (the header's FileSystemGuid)
  VOID* FvInfo;              // the volume header
  UINT32 FvInfoSize;         // bytes mapped at FvInfo
  EFI_GUID* ParentFvName;    // volume the file holding this one lives in, or NULL
  EFI_GUID* ParentFileName;  // file this volume was taken from, or NULL
};

struct EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI {
  EFI_GUID FvFormat;
  VOID* FvInfo;
  UINT32 FvInfoSize;
  EFI_GUID* ParentFvName;
  EFI_GUID* ParentFileName;
  UINT32 AuthenticationStatus;  // what the producer learned of the volume's authenticity
};

inline constexpr EFI_GUID gEfiPeiFirmwareVolumeInfo2PpiGuid =
    EfiGuid(0xEA7CA24B, 0xDED5, 0x4DAD, 0xA389BF827E8F9B38);

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 32);
static_assert(KEEL_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfo) == 16);
static_assert(KEEL_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfoSize) == 20);
static_assert(KEEL_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, ParentFileName) == 28);
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI) == 36);
static_assert(KEEL_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, AuthenticationStatus) == 32);
#endif
