// SPDX-License-Identifier: MIT
// The test DXE core's check of the HOB list it is handed: plain freestanding C++ with no state, built
// into the 64-bit DXE core and, unchanged, into a 32-bit hosted test. It reads only inside ranges it has
// established first (the list itself as the hand-off table bounds it, then volumes inside described
// memory or the flash window), so a damaged list gives a reason, never a stray read.
#pragma once

#include "pi/base.h"
#include "pi/cmos_manager.h"
#include "pi/hob.h"

namespace dxecore {

// The performance HOB's layout as DXE reads it.
constexpr UINT32 kPerfRecordCount = 60;
constexpr UINT32 kPerfRecordSize = 48;
constexpr UINT32 kPerfDataSize = 8 + kPerfRecordCount * kPerfRecordSize + 12;
struct PERF_RECORD_VIEW {
  UINT64 StartTimestamp;
  UINT64 EndTimestamp;
  EFI_GUID Handle;
  CHAR16 Token[8];
};
static_assert(sizeof(PERF_RECORD_VIEW) == kPerfRecordSize);

struct HOB_CHECK_INPUT {
  const VOID* HobList;
  UINT64 EntryPoint;          // where the DXE core was entered
  EFI_GUID CoreFileName;      // the name of the DXE core's file
  UINT64 FlashBase;           // a window besides described memory where volumes may lie
  UINT64 FlashSize;
};

struct HOB_CHECK_REPORT {
  BOOLEAN Valid;
  const char* Reason;  // why the list is invalid; NULL when valid
  UINT64 Where;        // address of the HOB (or field) the reason is about, 0 when none

  const EFI_HOB_HANDOFF_INFO_TABLE* Phit;
  UINT32 HobCount;  // HOBs before the end HOB
  UINT32 AllocationCount;
  UINT32 ResourceCount;
  UINT32 VolumeCount;  // FV and FV2 HOBs
  UINT32 GuidCount;
  const EFI_HOB_MEMORY_ALLOCATION_MODULE* Module;
  const EFI_HOB_GENERIC_HEADER* CoreVolume;  // the FV or FV2 HOB of the volume holding the core's file
  UINT32 MemoryTypeEntries;                  // entries before the type-14 entry
  const UINT8* PerfData;                     // the performance HOB's data
  UINT32 PerfRecords;
  UINT32 LayoutEntries;  // flash layout entries before the terminator
  UINT64 AcpiNvsBytes;   // memory allocated as EfiACPIMemoryNVS (the long-mode page tables among it)
  const CMOS_MANAGER_HOB* CmosHob;  // the CMOS manager HOB, when there is one
  UINT64 CmosRecord;  // the pool block holding the manager record that names that HOB, 0 when none
  UINT32 PendingErrors;  // pending error HOBs: codes logged before the numbered-variable service existed
  UINT32 PendingErrorsStored;  // of them, those a flush stored in the log
};

// Checks, in this order, stopping at the first failure: the hand-off information table first and
// consistent; the list walkable to the end HOB the table names; every HOB long enough for its type;
// every memory allocation inside the table's memory or a system-memory resource; one module HOB with
// the entry point, named after the core's file, whose image holds the entry and whose pages no other
// allocation covers; every FV and FV2 HOB on a volume header of its length, one of them holding the
// core's file; one memory type information HOB whose list readers ending at type 14, 15 and 16 each
// read to their end; the performance HOB with a closed "DXEIPL" record (unless full); the
// flash layout HOB holding a table ended by a zero-size entry; at most one CMOS manager HOB, 720 bytes,
// whose counts fit its tables; pending error HOBs at least as long as their record.
BOOLEAN CheckHobList(const HOB_CHECK_INPUT* input, HOB_CHECK_REPORT* report);

}  // namespace dxecore
