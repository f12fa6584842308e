// SPDX-License-Identifier: MIT
// GUIDs of the PPIs and HOBs the foundation itself installs or looks for.
#pragma once

#include "pi/base.h"

// Each GUID is a single constant in the image's read-only data.
inline constexpr EFI_GUID gEfiPeiLastLoadedImagePpiGuid = EfiGuid(0xA62A3FFF, 0x97F0, 0x4332, 0x8CFD1E343D3631F2);
inline constexpr EFI_GUID gEfiPeiStatusCodePpiGuid = EfiGuid(0x229832D3, 0x7A30, 0x4B36, 0xB827F40CB7D45436);
inline constexpr EFI_GUID gEfiPeiResetPpiGuid = EfiGuid(0xEF398D58, 0x9DFD, 0x4103, 0xBF9478C6F4FE712F);
inline constexpr EFI_GUID gEfiDxeIplPpiGuid = EfiGuid(0x0AE8CE5D, 0xE448, 0x4437, 0xA8D7EBF5F194F731);
inline constexpr EFI_GUID gEfiHobMemoryAllocModuleGuid = EfiGuid(0xF8E21975, 0x0899, 0x4F58, 0xA4BE5525A9C6D77A);
inline constexpr EFI_GUID gEfiHobMemoryAllocStackGuid = EfiGuid(0x4ED4BF27, 0x4092, 0x42E9, 0x807D527B1D00C9BD);
inline constexpr EFI_GUID gPerformanceHobGuid = EfiGuid(0x10F432DE, 0xDEEC, 0x4631, 0x80CD47F65D8F80BB);
inline constexpr EFI_GUID gEfiPeiLoadFilePpiGuid = EfiGuid(0xB9E0ABFE, 0x5979, 0x4914, 0x977F6DEE78C278A6);
inline constexpr EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = EfiGuid(0xF894643D, 0xC449, 0x42D1, 0x8EA885BDD8C65BDE);
inline constexpr EFI_GUID gEfiPeiSecurity2PpiGuid = EfiGuid(0xDCD0BE23, 0x9586, 0x40F4, 0xB64306522CED4EDE);
inline constexpr EFI_GUID gReinvokeRequestHobGuid = EfiGuid(0xEC9C36FD, 0x1642, 0x4B84, 0x91FA919C2D066FB4);
inline constexpr EFI_GUID gEfiPeiDecompressPpiGuid = EfiGuid(0x1A36E4E7, 0xFAB6, 0x476A, 0x8E75695A0576FDD7);
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = EfiGuid(0x8C8CE578, 0x8A3D, 0x4F1C, 0x9935896185C32DD3);
inline constexpr EFI_GUID gEfiFirmwareFileSystem3Guid = EfiGuid(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD6F1E9689E7349A);
inline constexpr EFI_GUID gEfiPeiAprioriFileNameGuid = EfiGuid(0x1B45CC0A, 0x156A, 0x428A, 0xAF6249864DA0E6E6);
inline constexpr EFI_GUID gEfiPeiFirmwareVolumeInfoPpiGuid = EfiGuid(0x49EDB1C1, 0xBF21, 0x4761, 0xBB12EB0031AABB39);
// Vendor GUID of the variables UEFI defines ("MonotonicCounter" among them).
inline constexpr EFI_GUID gEfiGlobalVariableGuid = EfiGuid(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA0D00E098032B8C);

// Descriptors hold non-const GUID pointers (the PI layout); the GUIDs themselves are never written.
constexpr EFI_GUID* GuidPtr(const EFI_GUID& g) { return const_cast<EFI_GUID*>(&g); }
