// SPDX-License-Identifier: MIT
// The HOB list check of the test DXE core.
#include "board/dxecore/hob_check.h"

#include "core/base/bytes.h"
#include "core/base/guid.h"
#include "pi/dxe_ipl.h"
#include "pi/error_log.h"
#include "pi/flash_layout.h"
#include "pi/fv.h"
#include "pi/guids.h"

namespace dxecore {
namespace {

// Validates a HOB list in place and fills a report with the findings and, on failure, a reason and
// an address. CheckPhit establishes the list's bounds, then WalkList proves that every HOB's
// length stays inside them, counts HOBs and gathers the readable ranges. The later checks search
// the same list again through ForEach, which does no bounds checking of its own and so depends on
// that walk. All of them share one CHECK_STATE, and the first check that fails ends the run.
// Report fields filled before a failure stay set, so a caller can still print them for an invalid
// list.
constexpr UINT32 kFvhSignature = EFI_FVH_SIGNATURE;
constexpr UINT32 kMaxRanges = 64;

// Half-open range: Base is the first byte, and Base + Length is the first byte past it.
struct RANGE {
  UINT64 Base;
  UINT64 Length;
};

// Working state of one CheckHobList call. In and Out point at the caller's structures. Readable
// gets the flash window first, then the hand-off table's memory, then one range per resource HOB.
struct CHECK_STATE {
  const HOB_CHECK_INPUT* In;
  HOB_CHECK_REPORT* Out;
  RANGE Readable[kMaxRanges];  // memory and flash the check may read
  UINT32 ReadableCount;
};

// Returns FALSE so that a check can fail with "return Fail(...)", and a ForEach callback doing the
// same also stops the iteration. A later call overwrites the reason and address of an earlier one.
BOOLEAN Fail(CHECK_STATE* s, const char* reason, UINT64 where) {
  s->Out->Valid = FALSE;
  s->Out->Reason = reason;
  s->Out->Where = where;
  return FALSE;
}

UINT64 PointerValue(const VOID* p) { return UINT64(reinterpret_cast<UINTN>(p)); }

// A pointer to length bytes at address, or NULL when they do not fit this build's address space.
const UINT8* Bytes(UINT64 address, UINT64 length) {
  // The largest address a pointer can hold in this build. With 32-bit pointers, address 0xFFFFF000
  // leaves room for 0xFFFFFFFF - 0xFFFFF000 + 1 = 0x1000 bytes, so a length of 0x1000 fits and
  // 0x1001 does not.
  const UINT64 limit = UINT64(UINTN(~UINTN(0)));
  if (address > limit || length > limit - address + 1) return NULL;
  return reinterpret_cast<const UINT8*>(UINTN(address));
}

// [base, base + length) lies inside [outerBase, outerBase + outerLength), with no sum wrapping.
BOOLEAN Inside(UINT64 base, UINT64 length, UINT64 outerBase, UINT64 outerLength) {
  // This test must come first, because the subtraction below would wrap for a base under the outer
  // one.
  if (base < outerBase) return FALSE;
  // Comparing offsets and remainders avoids computing an end address. For 0x400000 bytes at
  // 0xFFC00000 in a 0x600000-byte window at 0xFFA00000, the offset is 0x200000 and 0x400000 bytes
  // remain, so the range just fits.
  UINT64 offset = base - outerBase;
  return offset <= outerLength && length <= outerLength - offset;
}

// The whole range has to lie in a single recorded entry; neighbouring entries are not joined. It
// must also be addressable by a pointer of this build.
BOOLEAN Readable(const CHECK_STATE* s, UINT64 base, UINT64 length) {
  for (UINT32 i = 0; i < s->ReadableCount; ++i)
    if (Inside(base, length, s->Readable[i].Base, s->Readable[i].Length)) return Bytes(base, length) != NULL;
  return FALSE;
}

VOID AddReadable(CHECK_STATE* s, UINT64 base, UINT64 length) {
  // Once the table is full, further ranges are dropped without an error. A volume covered only by
  // a dropped range is then reported as lying outside memory and flash.
  if (s->ReadableCount < kMaxRanges) s->Readable[s->ReadableCount++] = RANGE{base, length};
}

UINT16 TypeOf(const EFI_HOB_GENERIC_HEADER* h) { return h->HobType; }
// Advances by HobLength alone, so a length of 0 would never move on. WalkList rejects lengths
// below the header size before it steps.
const EFI_HOB_GENERIC_HEADER* NextOf(const EFI_HOB_GENERIC_HEADER* h) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(h) + h->HobLength);
}

// Shortest HobLength each type needs for the fields read here.
UINT16 MinimumLength(UINT16 type) {
  // WalkList enforces these minimums, which lets later checks cast a HOB to its type and read the
  // fixed fields without testing the length again. Types not listed are only guaranteed a generic
  // header, so code reading their data must check the length itself.
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF: return sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: return sizeof(EFI_HOB_MEMORY_ALLOCATION);
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: return sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
    case EFI_HOB_TYPE_GUID_EXTENSION: return sizeof(EFI_HOB_GUID_TYPE);
    case EFI_HOB_TYPE_FV: return sizeof(EFI_HOB_FIRMWARE_VOLUME);
    case EFI_HOB_TYPE_CPU: return sizeof(EFI_HOB_CPU);
    case EFI_HOB_TYPE_FV2: return sizeof(EFI_HOB_FIRMWARE_VOLUME2);
    default: return sizeof(EFI_HOB_GENERIC_HEADER);
  }
}

// The type is tested before the GUID comparison because the Name field exists only in a memory
// allocation HOB. A match does not prove that the HOB is long enough for the module fields;
// CheckAllocations tests that.
BOOLEAN IsModuleHob(const EFI_HOB_GENERIC_HEADER* h) {
  const auto* m = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h);
  return TypeOf(h) == EFI_HOB_TYPE_MEMORY_ALLOCATION && GuidEqual(&m->AllocDescriptor.Name, &gEfiHobMemoryAllocModuleGuid);
}

// Checks the first HOB and the addresses it states, which bound every later read of the list.
BOOLEAN CheckPhit(CHECK_STATE* s) {
  const UINT64 list = PointerValue(s->In->HobList);
  if (s->In->HobList == NULL || (list & 7) != 0) return Fail(s, "HOB list pointer is NULL or not 8-byte aligned", list);
  const auto* phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(s->In->HobList);
  if (phit->Header.HobType != EFI_HOB_TYPE_HANDOFF || phit->Header.HobLength < sizeof(*phit) ||
      phit->Version != EFI_HOB_HANDOFF_TABLE_VERSION)
    return Fail(s, "first HOB is not the hand-off information table", list);
  // Recorded before the bounds are judged, so the report can show the table's values even when
  // they are inconsistent. ForEach and WalkList also take the end of the list from here.
  s->Out->Phit = phit;
  const UINT64 bottom = phit->EfiMemoryBottom, top = phit->EfiMemoryTop;
  const UINT64 end = phit->EfiEndOfHobList;
  // Free memory must begin right after the 8-byte end HOB: with the end HOB at 0x1000F8,
  // EfiFreeMemoryBottom has to be 0x100100. Together with the upper bounds, this also puts the end
  // HOB below the memory top.
  if (!(bottom <= list && list < top && phit->EfiFreeMemoryBottom <= phit->EfiFreeMemoryTop &&
        phit->EfiFreeMemoryTop <= top && (end & 7) == 0 && end >= list + sizeof(*phit) &&
        phit->EfiFreeMemoryBottom == end + sizeof(EFI_HOB_GENERIC_HEADER)))
    return Fail(s, "hand-off information table bounds are inconsistent", list);
  // The span runs from the first HOB through the end HOB's header, so every later pointer into the
  // list can be represented.
  if (Bytes(list, end + sizeof(EFI_HOB_GENERIC_HEADER) - list) == NULL)
    return Fail(s, "HOB list does not fit the address space", list);
  AddReadable(s, bottom, top - bottom);
  return TRUE;
}

// Steps through every HOB up to the end HOB; every step is checked against the table's end first.
BOOLEAN WalkList(CHECK_STATE* s) {
  const UINT64 end = s->Out->Phit->EfiEndOfHobList;
  const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(s->In->HobList);
  for (;;) {
    const UINT64 at = PointerValue(h);
    // Tested before any length is used. The end address and all steps are multiples of 8 and no
    // step may pass the end, so the walk either lands exactly here or fails.
    if (at == end) {
      if (TypeOf(h) != EFI_HOB_TYPE_END_OF_HOB_LIST) return Fail(s, "no end HOB where the table says the list ends", at);
      return TRUE;
    }
    if (TypeOf(h) == EFI_HOB_TYPE_END_OF_HOB_LIST) return Fail(s, "end HOB before the end the table names", at);
    const UINT16 length = h->HobLength;
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || (length & 7) != 0)
      return Fail(s, "HOB length below 8 or not a multiple of 8", at);
    // Cannot underflow, since the walk is still below the end at this point. A HOB may reach
    // exactly up to the end HOB.
    if (length > end - at) return Fail(s, "HOB runs past the end of the list", at);
    if (length < MinimumLength(TypeOf(h))) return Fail(s, "HOB too short for its type", at);
    // The hand-off table is allowed only as the first HOB; the address comparison exempts that
    // one.
    if (at != PointerValue(s->In->HobList) && TypeOf(h) == EFI_HOB_TYPE_HANDOFF)
      return Fail(s, "second hand-off information table", at);
    ++s->Out->HobCount;
    switch (TypeOf(h)) {
      case EFI_HOB_TYPE_MEMORY_ALLOCATION: ++s->Out->AllocationCount; break;
      case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
        ++s->Out->ResourceCount;
        const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
        // Volumes may be described by HOBs that come before the resource HOB covering them, so
        // CheckVolumes waits until the walk has collected all ranges.
        AddReadable(s, r->PhysicalStart, r->ResourceLength);
        break;
      }
      case EFI_HOB_TYPE_FV:
      case EFI_HOB_TYPE_FV2: ++s->Out->VolumeCount; break;
      case EFI_HOB_TYPE_GUID_EXTENSION: ++s->Out->GuidCount; break;
      default: break;
    }
    h = NextOf(h);
  }
}

// Calls fn for each HOB of one type in list order and stops at the first FALSE, which it also
// returns. Callers that only search ignore the result and pass their findings out through captured
// variables. WalkList must have succeeded first, as the loop ends only on meeting the end address
// exactly.
template <typename Fn>
BOOLEAN ForEach(const CHECK_STATE* s, UINT16 type, Fn fn) {
  const UINT64 end = s->Out->Phit->EfiEndOfHobList;
  for (const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(s->In->HobList); PointerValue(h) != end;
       h = NextOf(h)) {
    if (TypeOf(h) == type && !fn(h)) return FALSE;
  }
  return TRUE;
}

// Accepts a range that lies wholly in the hand-off table's memory or in one system-memory
// resource. Other resource types do not count here, although WalkList adds them to the readable
// ranges.
BOOLEAN InDescribedMemory(const CHECK_STATE* s, UINT64 base, UINT64 length) {
  const EFI_HOB_HANDOFF_INFO_TABLE* phit = s->Out->Phit;
  if (Inside(base, length, phit->EfiMemoryBottom, phit->EfiMemoryTop - phit->EfiMemoryBottom)) return TRUE;
  BOOLEAN found = FALSE;
  ForEach(s, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
    if (r->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && Inside(base, length, r->PhysicalStart, r->ResourceLength))
      found = TRUE;
    // Returning FALSE once a match is found ends the search early; it does not signal an error.
    return !found;
  });
  return found;
}

// Must run before CheckModule, which reads the module name and entry point that only a full-length
// module HOB contains.
BOOLEAN CheckAllocations(CHECK_STATE* s) {
  return ForEach(s, EFI_HOB_TYPE_MEMORY_ALLOCATION, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const auto* a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h);
    if (!InDescribedMemory(s, a->AllocDescriptor.MemoryBaseAddress, a->AllocDescriptor.MemoryLength))
      return Fail(s, "memory allocation outside described memory", PointerValue(h));
    if (IsModuleHob(h) && h->HobLength < sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE))
      return Fail(s, "module HOB too short", PointerValue(h));
    // Adds up bytes over all NVS allocations; the report printer divides the total by 4096 to show
    // pages.
    if (a->AllocDescriptor.MemoryType == EfiACPIMemoryNVS) s->Out->AcpiNvsBytes += a->AllocDescriptor.MemoryLength;
    return TRUE;
  });
}

// Identifies this core's module HOB by its entry point rather than its file name, so a wrong name
// gets its own failure reason. A second pass then looks for other allocations over the same pages.
BOOLEAN CheckModule(CHECK_STATE* s) {
  const EFI_HOB_MEMORY_ALLOCATION_MODULE* found = NULL;
  BOOLEAN twice = FALSE;
  ForEach(s, EFI_HOB_TYPE_MEMORY_ALLOCATION, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const auto* m = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION_MODULE*>(h);
    if (IsModuleHob(h) && m->EntryPoint == s->In->EntryPoint) {
      if (found != NULL) twice = TRUE;
      found = m;
    }
    // Keeps going after a match so that a duplicate is noticed; stopping here would hide it.
    return TRUE;
  });
  if (found == NULL) return Fail(s, "no module HOB with this DXE core's entry point", s->In->EntryPoint);
  if (twice) return Fail(s, "two module HOBs with this DXE core's entry point", PointerValue(found));
  s->Out->Module = found;
  if (!GuidEqual(&found->ModuleName, &s->In->CoreFileName)) return Fail(s, "module HOB names another file", PointerValue(found));
  const EFI_HOB_MEMORY_ALLOCATION_HEADER& d = found->MemoryAllocationHeader;
  // A length of 1 asks whether the entry point's first byte is in the image, which excludes an
  // address exactly at the image's end.
  if (!Inside(found->EntryPoint, 1, d.MemoryBaseAddress, d.MemoryLength))
    return Fail(s, "entry point outside the module's image", PointerValue(found));
  if (d.MemoryType != EfiBootServicesCode) return Fail(s, "module image is not boot services code", PointerValue(found));
  // The image's pages are described once: a second allocation over them (as data, say) would make a
  // core that protects data pages fault in its own code.
  const EFI_HOB_GENERIC_HEADER* twiceOver = NULL;
  ForEach(s, EFI_HOB_TYPE_MEMORY_ALLOCATION, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const auto* a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h);
    const EFI_HOB_MEMORY_ALLOCATION_HEADER& o = a->AllocDescriptor;
    // Two half-open ranges overlap when each starts before the other ends, so an allocation that
    // merely touches the image is accepted. The module's own HOB is skipped by address, and empty
    // allocations are ignored.
    if (reinterpret_cast<const VOID*>(h) != found && o.MemoryLength != 0 &&
        o.MemoryBaseAddress < d.MemoryBaseAddress + d.MemoryLength &&
        d.MemoryBaseAddress < o.MemoryBaseAddress + o.MemoryLength)
      twiceOver = h;
    return TRUE;
  });
  if (twiceOver != NULL) return Fail(s, "another allocation covers the module's pages", PointerValue(twiceOver));
  return TRUE;
}

// TRUE when the volume at base holds a DXE core file with the given name. The walk stays inside the
// volume's length and stops at the first header that does not describe a file.
BOOLEAN VolumeHoldsFile(const UINT8* fv, UINT64 length, const EFI_GUID& name) {
  // Files start after the volume header, or after the extended header if that ends later. The
  // caller has already checked that a full volume header is readable.
  UINT64 offset = Get16(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  const UINT16 ext = Get16(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  if (ext != 0 && UINT64(ext) + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) <= length) {
    UINT64 extEnd = UINT64(ext) + Get32(fv + ext + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    if (extEnd > offset) offset = extEnd;
  }
  for (;;) {
    // File headers are aligned to 8 bytes from the volume's start: a file ending at offset 0x4D
    // puts the next header at 0x50.
    offset = (offset + 7) & ~UINT64(7);
    // The first comparison guards the subtraction in the second, since rounding up can carry the
    // offset past the volume's end.
    if (offset > length || length - offset < sizeof(EFI_FFS_FILE_HEADER)) return FALSE;
    const UINT8* f = fv + offset;
    const UINT32 size = Size24(f + KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Size));
    // The lower limit also guarantees progress, because each accepted file moves the offset by at
    // least one header.
    if (size < sizeof(EFI_FFS_FILE_HEADER) || size > length - offset) return FALSE;
    // The file's name is the first field of its header, so the header's address serves as the
    // GUID's address.
    if (f[KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Type)] == EFI_FV_FILETYPE_DXE_CORE && GuidEqual(f, &name)) return TRUE;
    offset += size;
  }
}

BOOLEAN CheckVolumes(CHECK_STATE* s) {
  if (s->Out->VolumeCount == 0) return Fail(s, "no firmware volume HOB", 0);
  auto check = [&](const EFI_HOB_GENERIC_HEADER* h) {
    // This one view serves both volume HOB types, as they share the leading base address and
    // length fields.
    const auto* v = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(h);
    if (v->Length < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || !Readable(s, v->BaseAddress, v->Length))
      return Fail(s, "firmware volume HOB outside memory and flash", PointerValue(h));
    const UINT8* fv = Bytes(v->BaseAddress, v->Length);
    if (Get32(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != kFvhSignature ||
        Get64(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength)) != v->Length)
      return Fail(s, "firmware volume HOB does not describe a volume of its length", PointerValue(h));
    // Keeps the first volume that holds the file. FV HOBs are all searched before FV2 HOBs, so a
    // volume described by both is reported through its FV HOB.
    if (s->Out->CoreVolume == NULL && VolumeHoldsFile(fv, v->Length, s->In->CoreFileName)) s->Out->CoreVolume = h;
    return TRUE;
  };
  if (!ForEach(s, EFI_HOB_TYPE_FV, check) || !ForEach(s, EFI_HOB_TYPE_FV2, check)) return FALSE;
  if (s->Out->CoreVolume == NULL) return Fail(s, "no firmware volume HOB holds the DXE core's file", 0);
  return TRUE;
}

// The single GUID HOB of a name; NULL with a failure recorded when there is none or more than one.
const EFI_HOB_GUID_TYPE* OnlyGuidHob(CHECK_STATE* s, const EFI_GUID& name, const char* missing, const char* twice) {
  // After the search this holds the last match, so the duplicate failure gives the address of the
  // last HOB with that name.
  const EFI_HOB_GUID_TYPE* found = NULL;
  BOOLEAN again = FALSE;
  ForEach(s, EFI_HOB_TYPE_GUID_EXTENSION, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (GuidEqual(&g->Name, &name)) {
      if (found != NULL) again = TRUE;
      found = g;
    }
    return TRUE;
  });
  if (found == NULL) Fail(s, missing, 0);
  if (again) Fail(s, twice, PointerValue(found));
  return again ? NULL : found;
}

// Cannot underflow, because WalkList rejects GUID HOBs shorter than their fixed part. The result
// includes any padding that rounds the HOB up to a multiple of 8.
UINT32 DataSize(const EFI_HOB_GUID_TYPE* g) { return g->Header.HobLength - UINT32(sizeof(EFI_HOB_GUID_TYPE)); }
const UINT8* DataOf(const EFI_HOB_GUID_TYPE* g) { return reinterpret_cast<const UINT8*>(g + 1); }

// A DXE core reads the list up to the first entry whose type is its own end type: 14, 15 or 16 by its
// age. The list must read right for each: that entry is there, and every entry before it is a type
// below it (a per-type table indexed by a larger one would be overrun).
BOOLEAN CheckMemoryTypeInformation(CHECK_STATE* s) {
  const EFI_HOB_GUID_TYPE* g = OnlyGuidHob(s, gEfiMemoryTypeInformationGuid, "no memory type information HOB",
                                           "more than one memory type information HOB");
  if (g == NULL) return FALSE;
  const UINT8* d = DataOf(g);
  const UINT32 entries = DataSize(g) / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  // With types 10, 9, 14, 15, 16 the three passes stop at indexes 2, 3 and 4 and the list is
  // accepted. If it stopped at 14, the pass for 15 would run out of entries and fail.
  for (UINT32 end = kMemoryTypeInformationOldEnd; end <= kMemoryTypeInformationEnd; ++end) {
    UINT32 i = 0;
    while (i < entries && Get32(d + i * sizeof(EFI_MEMORY_TYPE_INFORMATION)) < end) ++i;
    if (i == entries || Get32(d + i * sizeof(EFI_MEMORY_TYPE_INFORMATION)) != end)
      return Fail(s, "memory type information does not end at type 14, 15 and 16 alike", PointerValue(g));
    // Only the entries ahead of the oldest end type are counted, so the end markers are left out:
    // 2 in a list of 10, 9, 14, 15, 16.
    if (end == kMemoryTypeInformationOldEnd) s->Out->MemoryTypeEntries = i;
  }
  return TRUE;
}

// Compares a wide-character token with a plain string, including the terminator: "DXEIPL" does not
// match a record holding "DXEIPL2". The limit of 7 characters keeps the index inside the token.
BOOLEAN TokenIs(const PERF_RECORD_VIEW& r, const char* token) {
  UINT32 i = 0;
  for (; token[i] != 0; ++i)
    if (i >= 7 || r.Token[i] != CHAR16(token[i])) return FALSE;
  return r.Token[i] == 0;
}

BOOLEAN CheckPerformance(CHECK_STATE* s) {
  const EFI_HOB_GUID_TYPE* g = OnlyGuidHob(s, gPerformanceHobGuid, "no performance HOB", "more than one performance HOB");
  if (g == NULL) return FALSE;
  if (DataSize(g) < kPerfDataSize) return Fail(s, "performance HOB too short", PointerValue(g));
  const UINT8* d = DataOf(g);
  const UINT32 n = Get32(d);
  if (n > kPerfRecordCount) return Fail(s, "performance HOB counts more than 60 records", PointerValue(g));
  // Set only after the size and count checks, because the timeline printer walks these records
  // even when the list is judged invalid.
  s->Out->PerfData = d;
  s->Out->PerfRecords = n;
  const auto* records = reinterpret_cast<const PERF_RECORD_VIEW*>(d + 8);
  BOOLEAN ipl = FALSE;
  for (UINT32 i = 0; i < n; ++i) {
    // An end time of 0 marks a record that was not closed, so it is not compared with the start.
    if (records[i].EndTimestamp != 0 && records[i].EndTimestamp < records[i].StartTimestamp)
      return Fail(s, "performance record ends before it starts", PointerValue(&records[i]));
    if (TokenIs(records[i], "DXEIPL") && records[i].EndTimestamp != 0) ipl = TRUE;
  }
  // A full table is accepted without this record, since there may have been no slot left for it.
  if (!ipl && n < kPerfRecordCount) return Fail(s, "no closed DXEIPL performance record", PointerValue(g));
  return TRUE;
}

BOOLEAN CheckFlashLayout(CHECK_STATE* s) {
  const EFI_HOB_GUID_TYPE* g =
      OnlyGuidHob(s, gFlashLayoutHobGuid, "no flash layout HOB", "more than one flash layout HOB");
  if (g == NULL) return FALSE;
  const UINT32 size = DataSize(g);
  const UINT32 entries = size / sizeof(FLASH_AREA_ENTRY);
  if (entries == 0 || size % sizeof(FLASH_AREA_ENTRY) != 0)
    return Fail(s, "flash layout HOB is not a whole number of entries", PointerValue(g));
  const UINT8* d = DataOf(g);
  for (UINT32 i = 0; i < entries; ++i) {
    // Exactly one entry may have size 0, and it must be the last. Sizes 0x1000, 0x2000, 0 pass and
    // give a layout count of 2; a zero in the middle or a nonzero last entry fails.
    const BOOLEAN last = i + 1 == entries;
    const BOOLEAN zero = Get32(d + i * sizeof(FLASH_AREA_ENTRY) + KEEL_OFFSET_OF(FLASH_AREA_ENTRY, Size)) == 0;
    if (zero != last) return Fail(s, "flash layout HOB is not a table ended by its only zero-size entry", PointerValue(g));
  }
  s->Out->LayoutEntries = entries - 1;
  return TRUE;
}

// The manager record as other phases read it: the PPI GUID at 0x28 and the HOB's address at 0xAE.
constexpr UINT32 kCmosRecordSize = 186;
constexpr UINT32 kCmosRecordGuid = 0x28;
constexpr UINT32 kCmosRecordHob = 0xAE;

// The HOB is optional, but when present it must be unique, have its exact size and hold no count
// above its array's room. The record in a pool HOB is only reported; not finding one is no
// failure.
BOOLEAN CheckCmosManager(CHECK_STATE* s) {
  const EFI_HOB_GUID_TYPE* found = NULL;
  BOOLEAN again = FALSE;
  ForEach(s, EFI_HOB_TYPE_GUID_EXTENSION, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (GuidEqual(&g->Name, &gCmosManagerHobGuid)) {
      again = again || found != NULL;
      found = g;
    }
    return TRUE;
  });
  if (found == NULL) return TRUE;  // a board without the manager
  if (again) return Fail(s, "more than one CMOS manager HOB", PointerValue(found));
  if (found->Header.HobLength != sizeof(CMOS_MANAGER_HOB))
    return Fail(s, "CMOS manager HOB is not 720 bytes", PointerValue(found));
  const auto* hob = reinterpret_cast<const CMOS_MANAGER_HOB*>(found);
  if (hob->TokenCount > kCmosHobTokenRoom || hob->DefaultsCount > kCmosHobDefaultsRoom ||
      hob->UnsummedCount > kCmosHobUnsummedRoom || hob->NoDefaultCount > kCmosHobNoDefaultRoom)
    return Fail(s, "CMOS manager HOB counts more entries than it holds", PointerValue(found));
  // Published only after its counts are checked, since the report printer uses the HOB even when a
  // later check fails.
  s->Out->CmosHob = hob;
  // Pool HOBs carry no name, so the record is recognised by its contents: enough bytes, the
  // manager's PPI GUID and a 32-bit pointer back to the HOB found above. The size test comes first
  // because WalkList guarantees only a header for this type.
  ForEach(s, EFI_HOB_TYPE_MEMORY_POOL, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const UINT8* data = reinterpret_cast<const UINT8*>(h + 1);
    if (h->HobLength - sizeof(EFI_HOB_GENERIC_HEADER) >= kCmosRecordSize &&
        GuidEqual(data + kCmosRecordGuid, &gCmosManagerPpiGuid) &&
        Get32(data + kCmosRecordHob) == UINT32(PointerValue(found)))
      s->Out->CmosRecord = PointerValue(data);
    return TRUE;
  });
  return TRUE;
}

// Any number of these HOBs is valid, including none. Each is counted, and those marked as flushed
// are counted again as stored.
BOOLEAN CheckPendingErrors(CHECK_STATE* s) {
  const EFI_HOB_GUID_TYPE* shortHob = NULL;
  ForEach(s, EFI_HOB_TYPE_GUID_EXTENSION, [&](const EFI_HOB_GENERIC_HEADER* h) {
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (!GuidEqual(&g->Name, &gPendingErrorHobGuid)) return TRUE;
    if (DataSize(g) < sizeof(PENDING_ERROR)) {
      shortHob = g;
      // Stops the iteration; the failure itself is recorded after the loop from shortHob.
      return FALSE;
    }
    ++s->Out->PendingErrors;
    if (Get32(DataOf(g) + KEEL_OFFSET_OF(PENDING_ERROR, Flushed)) == kPendingErrorFlushed) ++s->Out->PendingErrorsStored;
    return TRUE;
  });
  if (shortHob != NULL) return Fail(s, "pending error HOB too short", PointerValue(shortHob));
  return TRUE;
}

}  // namespace

// The order matters: CheckPhit bounds the list, WalkList makes it traversable and collects the
// counts and ranges, and CheckAllocations precedes CheckModule. Evaluation stops at the first
// failure, so the report names that one, and Valid becomes TRUE only when every check has passed.
BOOLEAN CheckHobList(const HOB_CHECK_INPUT* input, HOB_CHECK_REPORT* report) {
  *report = HOB_CHECK_REPORT{};
  CHECK_STATE s{};
  s.In = input;
  s.Out = report;
  // A flash size of 0 means that there is no flash window. Adding the window first ensures that it
  // gets a slot however many resource HOBs follow.
  if (input->FlashSize != 0) AddReadable(&s, input->FlashBase, input->FlashSize);
  if (!CheckPhit(&s) || !WalkList(&s) || !CheckAllocations(&s) || !CheckModule(&s) || !CheckVolumes(&s) ||
      !CheckMemoryTypeInformation(&s) || !CheckPerformance(&s) || !CheckFlashLayout(&s) || !CheckCmosManager(&s) ||
      !CheckPendingErrors(&s))
    return FALSE;
  report->Valid = TRUE;
  return TRUE;
}

}  // namespace dxecore
