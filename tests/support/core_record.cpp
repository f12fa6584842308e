// SPDX-License-Identifier: MIT
// Fixtures for tests of the foundation's services.
#include "tests/support/core_record.h"

#include <cstring>

#include "core/hob.h"
#include "core/ppi.h"
#include "core/services.h"
#include "pi/guids.h"
#include "sim/machine.h"

namespace coretest {

// The count is rounded up to eight-byte units, 100 bytes giving 13, while Init is still told the
// exact size.
CoreRecord::CoreRecord(uint32_t hobBytes) : hobs_((hobBytes + 7) / 8) { Init(hobs_.data(), hobBytes); }

// The region stays the caller's: nothing here copies or frees it, and it must outlive the record.
CoreRecord::CoreRecord(void* hobBase, uint32_t hobBytes) { Init(hobBase, hobBytes); }

void CoreRecord::Init(void* hobBase, uint32_t hobBytes) {
  priv_ = std::make_unique<CORE_PRIVATE_DATA>();
  std::memset(priv_.get(), 0, sizeof(CORE_PRIVATE_DATA));
  CORE_PRIVATE_DATA& p = *priv_;
  std::memcpy(&p.ServiceTable, &kPeiServicesTemplate, sizeof(EFI_PEI_SERVICES));
  p.Signature = CORE_PRIVATE_SIGNATURE;
  p.PeiServices = &p.ServiceTable;
  p.NotifyFreeIndex = p.DispatchNotifyBase = p.DispatchBaseSeen = kPpiTopIndex;
  p.HobList = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobBase);
  // A constructor has no status to return, so a region that BuildPhit refuses ends the whole test
  // program.
  if (EfiError(BuildPhit(BOOT_WITH_FULL_CONFIGURATION, hobBase, hobBytes))) std::abort();
  // By the PI convention for IA-32 the services pointer lies in the word just below the IDT, so
  // one UINTN is reserved ahead of the 256 table bytes and Base points past it. The IDTR must be
  // set before WriteServicesPointer runs, or the pointer would not land in this table.
  idt_.assign(sizeof(UINTN) + 256, 0);
  IA32_DESCRIPTOR idtr{};
  idtr.Limit = 255;
  idtr.Base = reinterpret_cast<UINTN>(idt_.data() + sizeof(UINTN));
  sim::M().idtr = idtr;
  WriteServicesPointer(Services());
}

// Cleared only while it still points here: a later record may have set its own table, which must
// survive this one's end.
CoreRecord::~CoreRecord() {
  if (sim::M().idtr.Base == reinterpret_cast<UINTN>(idt_.data() + sizeof(UINTN))) sim::M().idtr = IA32_DESCRIPTOR{};
}

EFI_GUID TestGuid(uint32_t n) { return EfiGuid(0x7E570000 + n, 0x1234, 0x5678, 0x9ABCDEF000000000ULL + n); }

PpiBench* PpiBench::current = nullptr;

// Descriptors keep the returned address, so guids_ must be a container whose growth leaves its
// elements in place.
EFI_GUID* PpiBench::Keep(const EFI_GUID& g) {
  guids_.push_back(g);
  return &guids_.back();
}

// Flags go in unchanged. The array has one entry, so a caller that wants it walked as a list must
// include the terminate flag.
EFI_PEI_PPI_DESCRIPTOR* PpiBench::Ppi(const EFI_GUID& g, void* ppi, UINT32 flags) {
  ppis_.push_back(std::make_unique<EFI_PEI_PPI_DESCRIPTOR[]>(1));
  ppis_.back()[0] = {flags, Keep(g), ppi};
  return &ppis_.back()[0];
}

// Marks only the last entry as the end; an empty vector gives an array with no end mark, which
// must not be walked.
EFI_PEI_PPI_DESCRIPTOR* PpiBench::PpiList(const std::vector<EFI_GUID>& guids) {
  ppis_.push_back(std::make_unique<EFI_PEI_PPI_DESCRIPTOR[]>(guids.size()));
  EFI_PEI_PPI_DESCRIPTOR* list = ppis_.back().get();
  for (size_t i = 0; i < guids.size(); ++i) {
    UINT32 flags = EFI_PEI_PPI_DESCRIPTOR_PPI;
    if (i + 1 == guids.size()) flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    list[i] = {flags, Keep(guids[i]), nullptr};
  }
  return list;
}

EFI_PEI_NOTIFY_DESCRIPTOR* PpiBench::Notify(const EFI_GUID& g, UINT32 flags, int* id) {
  notifies_.push_back(std::make_unique<EFI_PEI_NOTIFY_DESCRIPTOR[]>(1));
  EFI_PEI_NOTIFY_DESCRIPTOR* d = &notifies_.back()[0];
  *d = {flags, Keep(g), Record};
  // Read before the push, so it is the index the descriptor is about to take: 0 for the first.
  if (id != nullptr) *id = int(ids_.size());
  ids_.push_back(d);
  return d;
}

EFI_PEI_NOTIFY_DESCRIPTOR* PpiBench::NotifyList(const std::vector<std::pair<EFI_GUID, UINT32>>& entries) {
  notifies_.push_back(std::make_unique<EFI_PEI_NOTIFY_DESCRIPTOR[]>(entries.size()));
  EFI_PEI_NOTIFY_DESCRIPTOR* list = notifies_.back().get();
  for (size_t i = 0; i < entries.size(); ++i) {
    UINT32 flags = entries[i].second;
    if (i + 1 == entries.size()) flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    list[i] = {flags, Keep(entries[i].first), Record};
    ids_.push_back(&list[i]);
  }
  return list;
}

int PpiBench::IdOf(const EFI_PEI_NOTIFY_DESCRIPTOR* d) const {
  for (size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == d) return int(i);
  return -1;
}

EFI_STATUS EFIAPI PpiBench::Record(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR* d, VOID* ppi) {
  PpiBench* self = current;
  NotifyCall call{self->IdOf(d), d, ppi};
  // Logged before the hook runs, so a notification that the hook itself causes is listed after
  // this one.
  self->calls.push_back(call);
  if (self->onNotify) self->onNotify(const_cast<const EFI_PEI_SERVICES**>(services), call);
  return EFI_SUCCESS;
}

StatusCodeProbe* StatusCodeProbe::current_ = nullptr;

StatusCodeProbe::StatusCodeProbe()
    : ppi_{Report},
      descriptor_{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                  GuidPtr(gEfiPeiStatusCodePpiGuid), &ppi_} {
  // The newest probe takes over the reports, as Report is static and gets no pointer to a probe.
  current_ = this;
}

StatusCodeProbe::~StatusCodeProbe() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS EFIAPI StatusCodeProbe::Report(CONST EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE type,
                                          EFI_STATUS_CODE_VALUE value, UINT32 instance, CONST EFI_GUID* callerId,
                                          CONST EFI_STATUS_CODE_DATA* data) {
  StatusCodeProbe* self = current_;
  StatusCode code{type, value, instance, callerId, data};
  self->codes.push_back(code);
  if (self->onCode) self->onCode(services, code);
  return self->result;
}

std::vector<std::pair<uint16_t, uint16_t>> HobShape(const EFI_HOB_HANDOFF_INFO_TABLE* phit) {
  std::vector<std::pair<uint16_t, uint16_t>> shape;
  auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(phit);
  for (int guard = 0; guard < 4096; ++guard) {
    shape.emplace_back(h->HobType, h->HobLength);
    // The end entry is recorded before the walk stops. A length below the 8-byte header stops it
    // too, since 0 would revisit the same entry; guard bounds a list with no end mark.
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < 8) break;
    h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(h) + h->HobLength);
  }
  return shape;
}

}  // namespace coretest
