// SPDX-License-Identifier: MIT
// The test DXE core: a 64-bit image that stands in for a real DXE core at the end of the boot. It checks
// the HOB list it is handed, prints a report on COM1 and ends QEMU through the debug-exit port.
#pragma once

#include "pi/base.h"

namespace dxecore {

// Name of the DXE core's file; the image build gives the file this name.
inline constexpr EFI_GUID kDxeCoreFileName = EfiGuid(0x3B1D0C55, 0x7E0A, 0x4C5E, 0x9A41D2C0E8F7B613);

// Flash window volumes may lie in besides memory (the 6-MiB part below 4 GiB).
constexpr UINT64 kFlashBase = 0xFFA00000;
constexpr UINT64 kFlashSize = 0x600000;

// isa-debug-exit at 0xF4: writing v ends QEMU with exit status (v << 1) | 1.
constexpr UINT16 kDebugExitPort = 0xF4;
constexpr UINT8 kExitValid = 0x10;    // status 33
constexpr UINT8 kExitInvalid = 0x11;  // status 35

// First and last report lines.
constexpr const char* kEnteredLine = "DXE core entered: HOB list at ";
constexpr const char* kValidLine = "HOB list valid";
constexpr const char* kInvalidLine = "HOB list invalid: ";

}  // namespace dxecore
