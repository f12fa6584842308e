// SPDX-License-Identifier: MIT
// PerfMark and the performance HOB.
#include "core/perf.h"

#include "core/hob.h"
#include "core/ppi.h"
#include "core/primitives.h"
#include "pi/guids.h"

namespace {

constexpr UINTN kDescriptorOffset = sizeof(EFI_HOB_GUID_TYPE) + KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor);

// The record array behind the located descriptor, or NULL unless the descriptor really is the one at
// the end of a performance HOB inside the HOB list: anything else installed under the GUID would make
// the data lie at an arbitrary address.
PERF_HOB_DATA* DataOf(const EFI_PEI_SERVICES** services, const EFI_PEI_PPI_DESCRIPTOR* descriptor) {
  EFI_HOB_HANDOFF_INFO_TABLE* phit = Phit(services);
  UINT64 at = AddressOf(descriptor);
  if (at < AddressOf(phit) + kDescriptorOffset || at + sizeof(EFI_PEI_PPI_DESCRIPTOR) > phit->EfiEndOfHobList)
    return nullptr;
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(HobAt(at - kDescriptorOffset));
  if (hob->Header.HobType != EFI_HOB_TYPE_GUID_EXTENSION || hob->Header.HobLength < kPerfHobLength ||
      !CompareGuid(&hob->Name, &gPerformanceHobGuid))
    return nullptr;
  return reinterpret_cast<PERF_HOB_DATA*>(hob + 1);
}

// The performance HOB found by walking the list. Its descriptor is not installed when the PPI table was
// full as the HOB was created; the HOB still goes to DXE, so later marks fill it rather than each
// creating another one.
PERF_HOB_DATA* FindPerfHob(const EFI_PEI_SERVICES** services) {
  VOID* at = Phit(services);
  while (!EfiError(NextGuidHob(&gPerformanceHobGuid, &at))) {
    auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(at);
    if (hob->Header.HobLength >= kPerfHobLength) return reinterpret_cast<PERF_HOB_DATA*>(hob + 1);
  }
  return nullptr;
}

// Creates the HOB and installs the descriptor at its end. NULL when the HOB area is full.
PERF_HOB_DATA* CreatePerfHob(const EFI_PEI_SERVICES** services) {
  VOID* at;
  if (EfiError(CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, kPerfHobLength, &at))) return nullptr;
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(at);
  CopyRecord(&hob->Name, &gPerformanceHobGuid);
  auto* data = reinterpret_cast<PERF_HOB_DATA*>(hob + 1);
  data->NumberOfEntries = 0;
  data->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  data->Descriptor.Guid = GuidPtr(gPerformanceHobGuid);
  data->Descriptor.Ppi = nullptr;
  InstallPpi(services, &data->Descriptor);
  return data;
}

// The record's token is the given one, compared up to the record's terminating 0; the given token may
// go on after that point.
BOOLEAN TokenMatches(const PERF_RECORD* record, const CHAR16* token) {
  for (UINT32 i = 0; i < kPerfTokenChars && record->Token[i] != 0; ++i)
    if (token[i] != record->Token[i]) return FALSE;
  return TRUE;
}

}  // namespace

VOID PerfMark(const EFI_PEI_SERVICES** services, const CHAR16* token, const VOID* handle, BOOLEAN end,
              UINT64 ticker) {
  // The end time is taken before the lookup so that the lookup is not measured.
  UINT64 now = end ? ReadTsc() : 0;
  if (token == nullptr) return;
  EFI_PEI_PPI_DESCRIPTOR* descriptor;
  PERF_HOB_DATA* data;
  if (EfiError(LocatePpi(services, &gPerformanceHobGuid, 0, &descriptor, nullptr))) {
    data = FindPerfHob(services);
    if (data == nullptr) data = CreatePerfHob(services);
  } else
    data = DataOf(services, descriptor);
  if (data == nullptr || data->NumberOfEntries >= kPerfRecordCapacity) return;

  if (!end) {
    PERF_RECORD* record = &data->Records[data->NumberOfEntries];
    ZeroMem(record, sizeof(PERF_RECORD));
    if (handle != nullptr) CopyMem(&record->Handle, const_cast<VOID*>(handle), sizeof(EFI_GUID));
    // At most 7 characters, never read past the token's own terminator.
    for (UINT32 i = 0; i + 1 < kPerfTokenChars && token[i] != 0; ++i) record->Token[i] = token[i];
    now = ReadTsc();
    record->StartTimestamp = ticker != 0 ? ticker : now;
    record->EndTimestamp = 0;
    ++data->NumberOfEntries;
    return;
  }

  for (UINT32 n = data->NumberOfEntries; n > 0; --n) {
    PERF_RECORD* record = &data->Records[n - 1];
    if (!TokenMatches(record, token)) continue;
    if (handle != nullptr && CompareMem(&record->Handle, handle, sizeof(EFI_GUID)) != 0) continue;
    record->EndTimestamp = ticker != 0 ? ticker : now;
    return;
  }
}
