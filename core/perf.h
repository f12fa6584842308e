// SPDX-License-Identifier: MIT
// Performance records: pairs of time-stamp-counter readings with a short token and an optional GUID,
// kept in a GUID HOB that is found again through a PPI whose descriptor lives inside that HOB.
#pragma once

#include "core/private.h"

constexpr UINT32 kPerfRecordCapacity = 60;
constexpr UINT32 kPerfTokenChars = 8;  // 7 characters and a terminating 0

struct PERF_RECORD {
  UINT64 StartTimestamp;
  UINT64 EndTimestamp;  // 0 while open
  EFI_GUID Handle;      // zero when the mark had no handle
  CHAR16 Token[kPerfTokenChars];
};

// Payload of the performance GUID HOB, right after its 24-byte header.
struct PERF_HOB_DATA {
  UINT32 NumberOfEntries;
  UINT32 Reserved;  // never written
  PERF_RECORD Records[kPerfRecordCapacity];
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
};

// The length asked of CreateHob for the performance HOB (which rounds it to a multiple of 8).
constexpr UINT16 kPerfHobLength = sizeof(EFI_HOB_GUID_TYPE) + KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor) +
                                  sizeof(EFI_PEI_PPI_DESCRIPTOR);

static_assert(sizeof(PERF_RECORD) == 48);
static_assert(KEEL_OFFSET_OF(PERF_RECORD, EndTimestamp) == 8);
static_assert(KEEL_OFFSET_OF(PERF_RECORD, Handle) == 16);
static_assert(KEEL_OFFSET_OF(PERF_RECORD, Token) == 32);
static_assert(KEEL_OFFSET_OF(PERF_HOB_DATA, Records) == 8);
#if defined(__i386__)
static_assert(KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor) == 2888);
static_assert(kPerfHobLength == 2924);
#endif

// Start (end FALSE) or end (end TRUE) mark. A ticker of 0 means "now"; for an end mark "now" is read
// before anything else. A start takes the next free record; an end closes the newest record with the
// token (and the handle, when one is given). Once 60 records exist, marks change nothing; an end mark
// that matches no record changes nothing.
VOID PerfMark(const EFI_PEI_SERVICES** services, const CHAR16* token, const VOID* handle, BOOLEAN end,
              UINT64 ticker);
