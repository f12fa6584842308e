// SPDX-License-Identifier: MIT
// The stand-in PEI services of the built-in modules' tests.
#include "tests/support/fake_pei.h"

#include <cstring>

#include "pi/guids.h"
#include "pi/status_code.h"

namespace peitest {

// Runs a small PEI services table over plain containers, so a module under test can install and
// find PPIs and build a HOB list. The constructor fills five service slots and lays out an empty
// list: the hand-off table first, the end HOB right behind it. The static services recover their
// object from the services pointer and work on its installed list or HOB buffer. ReportStatusCode
// goes through LocatePpi, so the Status Code PPI must be installed before codes can arrive.
FakePei::FakePei(size_t hobBytes) : cell_{&table_, this}, hobs_((hobBytes + 7) / 8, 0) {
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.Revision = PEI_SERVICES_REVISION;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = InstallPpi;
  table_.LocatePpi = LocatePpi;
  table_.GetHobList = GetHobList;
  table_.CreateHob = CreateHob;
  table_.ReportStatusCode = ReportStatusCode;
  auto* phit = HobList();
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  uintptr_t base = reinterpret_cast<uintptr_t>(hobs_.data());
  phit->EfiMemoryBottom = base;
  phit->EfiMemoryTop = base + hobs_.size() * 8;
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(phit + 1);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  phit->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
}

FakePei::~FakePei() = default;

// Services() hands out the address of cell_, whose first field is the table pointer, so the cast
// finds self right beside it. Only a pointer obtained that way may be passed in.
FakePei* FakePei::Of(CONST EFI_PEI_SERVICES** services) {
  return reinterpret_cast<const Cell*>(services)->self;
}

// The descriptor keeps the address of guid, not a copy, so guid must stay alive as long as lookups
// can reach it. installCalls does not count this.
void FakePei::AddPpi(const EFI_GUID& guid, void* ppi) {
  auto d = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>();
  d->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  d->Guid = const_cast<EFI_GUID*>(&guid);
  d->Ppi = ppi;
  installed.push_back(d.get());
  own_.push_back(std::move(d));
}

// Walks the caller's array up to the terminate flag and keeps pointers into it, so the list has to
// stay in place afterwards.
EFI_STATUS EFIAPI FakePei::InstallPpi(CONST EFI_PEI_SERVICES** s, CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  FakePei* self = Of(s);
  ++self->installCalls;
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  for (;; ++list) {
    if (!(list->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI)) return EFI_INVALID_PARAMETER;
    self->installed.push_back(list);
    if (list->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) return EFI_SUCCESS;
  }
}

EFI_STATUS EFIAPI FakePei::LocatePpi(CONST EFI_PEI_SERVICES** s, CONST EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  FakePei* self = Of(s);
  self->lookups.push_back(*guid);
  for (const EFI_PEI_PPI_DESCRIPTOR* d : self->installed) {
    if (std::memcmp(d->Guid, guid, sizeof(EFI_GUID)) != 0) continue;
    // Skips one match per requested instance: with instance 1 the first match lowers it to 0 and
    // the second match is returned.
    if (instance-- > 0) continue;
    if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
    if (ppi) *ppi = d->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakePei::GetHobList(CONST EFI_PEI_SERVICES** s, VOID** list) {
  *list = Of(s)->HobList();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakePei::CreateHob(CONST EFI_PEI_SERVICES** s, UINT16 type, UINT16 length, VOID** hob) {
  FakePei* self = Of(s);
  ++self->createCalls;
  auto* phit = self->HobList();
  uint32_t size = (uint32_t(length) + 7) & ~7u;
  // The new HOB starts on the old end HOB, and those 8 bytes make up for the new end HOB, so the
  // free range only has to cover size. A length of 20 rounds up to 24 and needs 24 free bytes.
  if (self->failCreateHob || phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom < size) return EFI_OUT_OF_RESOURCES;
  auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(uintptr_t(phit->EfiEndOfHobList));
  std::memset(h, 0, size);
  h->HobType = type;
  h->HobLength = uint16_t(size);
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(h) + size);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  phit->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  *hob = h;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakePei::ReportStatusCode(CONST EFI_PEI_SERVICES** s, EFI_STATUS_CODE_TYPE type,
                                            EFI_STATUS_CODE_VALUE value, UINT32 instance, CONST EFI_GUID* caller,
                                            CONST EFI_STATUS_CODE_DATA* data) {
  VOID* ppi = nullptr;
  // This lookup lands in lookups too, next to those the module makes itself.
  if (EfiError(LocatePpi(s, &gEfiPeiStatusCodePpiGuid, 0, nullptr, &ppi))) return EFI_NOT_AVAILABLE_YET;
  return static_cast<EFI_PEI_PROGRESS_CODE_PPI*>(ppi)->ReportStatusCode(s, type, value, instance, caller, data);
}

std::vector<EFI_HOB_GENERIC_HEADER*> FakePei::Hobs() {
  std::vector<EFI_HOB_GENERIC_HEADER*> out;
  auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(HobList() + 1);
  while (h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    out.push_back(h);
    h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(h) + h->HobLength);
  }
  return out;
}

}  // namespace peitest
