// SPDX-License-Identifier: MIT
// CoreMain, the two built-in init lists and the fatal signal.
#pragma once

#include "core/private.h"

// The image entry point SEC calls: POST code 0x10 on port 0x80, then CoreMain's first entry.
extern "C" EFI_STATUS EFIAPI CoreEntry(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList);

// Runs PEI. First entry (OldCoreData NULL): on the temporary RAM stack, builds the private record as a
// local and dispatches. Second entry: on the permanent-memory stack with the copy of the first record.
// Returns only on the failures of the end of PEI (no DXE IPL, or its Entry returning twice), or with
// EFI_INVALID_PARAMETER when the hand-off gives no usable temporary RAM.
EFI_STATUS EFIAPI CoreMain(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList,
                           CORE_PRIVATE_DATA* OldCoreData);

typedef EFI_STATUS(EFIAPI* CORE_MAIN_ENTRY)(const EFI_SEC_PEI_HAND_OFF* SecCoreData,
                                            const EFI_PEI_PPI_DESCRIPTOR* PpiList, CORE_PRIVATE_DATA* OldCoreData);

// Steps of the first entry up to and including the publication of the Load File PPI: the record is
// zeroed and filled, the HOB list built over the PEI temporary RAM, the services pointer written, the
// "PreMem" record opened at startTime, SEC's PPIs and the last-loaded-image PPI installed, the Security2
// notification registered, the volume lists entered. EFI_INVALID_PARAMETER, with the record unusable,
// when the hand-off gives no usable temporary RAM.
EFI_STATUS StartFirstInstance(CORE_PRIVATE_DATA* priv, const EFI_SEC_PEI_HAND_OFF* secCoreData,
                              const EFI_PEI_PPI_DESCRIPTOR* ppiList, UINT64 startTime);

// Init lists: built-in module entry points in PEIM form, NULL-terminated (core/init_lists.cpp).
extern const EFI_PEIM_ENTRY_POINT2 PreMemInitList[];
extern const EFI_PEIM_ENTRY_POINT2 PostMemInitList[];

// Calls every entry with (NULL file handle, services pointer) until the terminator; results ignored.
VOID RunInitList(const EFI_PEI_SERVICES** services, const EFI_PEIM_ENTRY_POINT2* list);

// The fatal signal on port 0xA65, forever: the write count is the timing. One cycle is two groups of
// three bursts (0x00 once, 0x03 500,000 times, 0x00 500,000 times), each group followed by 800,000
// zeros, then 1,200,000 zeros.
[[noreturn]] VOID FatalSignalLoop();

constexpr UINT16 kFatalSignalPort = 0xA65;
