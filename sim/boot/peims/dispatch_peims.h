// SPDX-License-Identifier: MIT
// The PEIMs of the hosted boot volume that show the dispatcher at work: what they install and the log
// record each leaves when it runs; shared by the PEIMs (freestanding) and the hosted boot's report.
#pragma once

#include "pi/base.h"
#include "pi/hob.h"

// Installed by the producer; the consumer's depex needs it.
inline constexpr EFI_GUID gKeelDispatchProducedPpiGuid = EfiGuid(0x3F5C2A81, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
// Needed by the apriori PEIM's depex and installed by nobody: it runs only because it is apriori.
inline constexpr EFI_GUID gKeelDispatchNeverInstalledPpiGuid = EfiGuid(0x3F5C2A82, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
// Name of the GUID HOB each of these PEIMs creates every time it runs.
inline constexpr EFI_GUID gKeelDispatchLogHobGuid = EfiGuid(0x3F5C2A80, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);

// File names of the PEIMs in the hosted boot volume.
inline constexpr EFI_GUID gKeelDispatchConsumerFileGuid = EfiGuid(0x3F5C2A90, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
inline constexpr EFI_GUID gKeelDispatchProducerFileGuid = EfiGuid(0x3F5C2A91, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
inline constexpr EFI_GUID gKeelDispatchShadowFileGuid = EfiGuid(0x3F5C2A92, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
inline constexpr EFI_GUID gKeelDispatchAprioriFileGuid = EfiGuid(0x3F5C2A93, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
inline constexpr EFI_GUID gKeelDispatchMemoryFileGuid = EfiGuid(0x3F5C2A94, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
inline constexpr EFI_GUID gKeelDispatchCompressedFileGuid = EfiGuid(0x3F5C2A95, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
// PEIMs of the second toolchain (tests/peims/lld_peim.c), which leave no log record: one rebased to run
// in place, one at lld-link's default file alignment that runs from memory.
inline constexpr EFI_GUID gKeelDispatchLldInPlaceFileGuid = EfiGuid(0x3F5C2A96, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);
inline constexpr EFI_GUID gKeelDispatchLldMovedFileGuid = EfiGuid(0x3F5C2A97, 0x77D0, 0x4B6E, 0x8C1F2E9A40B3D517);

// What the memory PEIM installs: the simulated machine's permanent memory (the hosted SEC maps it and
// checks these values against its own map), and the processor's physical address width for the CPU
// HOB (what the simulated CPUID reports in leaf 0x80000008).
constexpr UINT32 kDispatchPermanentMemoryBase = 0x00100000;
constexpr UINT32 kDispatchPermanentMemorySize = 0x03F00000;
constexpr UINT8 kDispatchAddressWidth = 40;

// Payload of the log HOB, right after its 24-byte header.
struct DISPATCH_LOG_RECORD {
  EFI_GUID FileName;       // copied from the file handle
  UINT32 EntryPoint;       // address of the entry point that ran
  UINT32 ShadowStatus;     // RegisterForShadow's status (shadow PEIM only; 0 otherwise)
};

static_assert(sizeof(DISPATCH_LOG_RECORD) == 24);
constexpr UINT16 kDispatchLogHobLength = sizeof(EFI_HOB_GUID_TYPE) + sizeof(DISPATCH_LOG_RECORD);
