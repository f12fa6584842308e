// SPDX-License-Identifier: MIT
// The PEI-services test double: recorders in front of the foundation's own services.
#include "tests/support/pei_double.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "core/memory.h"
#include "core/services.h"

namespace peitest {

// Puts recorders in front of a real foundation record, so a module's calls through the replaced
// slots are noted and then answered by the service held in inner_. Init builds the record, saves
// the foundation's functions in inner_ and patches the live table with static functions; those
// find their double again through Of, which searches the list kept by Live. InstallPeiMemory also
// maps host memory at the requested address before passing the call on, and the destructor unmaps
// it.
const EFI_PEI_SERVICES& Foundation() { return kPeiServicesTemplate; }

// The buffer is made of 64-bit words to keep it 8-byte aligned, and the size is rounded up: 0x4001
// bytes become 0x801 words, and Init is told 0x4008.
PeiDouble::PeiDouble(uint32_t hobBytes) : hobs_((hobBytes + 7) / 8) {
  Init(hobs_.data(), uint32_t(hobs_.size() * sizeof(uint64_t)));
}

PeiDouble::PeiDouble(void* hobBase, uint32_t hobBytes) { Init(hobBase, hobBytes); }

void PeiDouble::Init(void* hobBase, uint32_t hobBytes) {
  // Must come before the record is built, because the record lays its HOB list in this same
  // buffer.
  std::memset(hobBase, 0xCC, hobBytes);
  core_ = std::make_unique<coretest::CoreRecord>(hobBase, hobBytes);
  // Copied from the template, not from the live table patched below: a recorder that found itself
  // in inner_ would call itself without end.
  std::memcpy(&inner_, &kPeiServicesTemplate, sizeof inner_);
  EFI_PEI_SERVICES& t = Table();
  t.InstallPpi = InstallPpi;
  t.LocatePpi = LocatePpi;
  t.NotifyPpi = NotifyPpi;
  t.CreateHob = CreateHob;
  t.InstallPeiMemory = InstallPeiMemory;
  t.RegisterForShadow = RegisterForShadow;
  Live().push_back(this);
}

PeiDouble::~PeiDouble() {
  auto& live = Live();
  // Init adds a double once, so the entry that slides into slot i after the erase needs no second
  // look.
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i] == this) live.erase(live.begin() + long(i));
  // The record goes before the mappings, since after InstallPeiMemory its HOB list may lie inside
  // them.
  core_.reset();
  for (auto& [address, length] : mapped_) munmap(address, length);
}

std::vector<PeiDouble*>& PeiDouble::Live() {
  static std::vector<PeiDouble*> live;
  return live;
}

PeiDouble* PeiDouble::Of(CONST EFI_PEI_SERVICES** services) {
  for (PeiDouble* d : Live())
    if (d->Services() == services) return d;
  // ADD_FAILURE only notes the failure, and there is no double whose inner_ could answer, so the
  // process stops here.
  ADD_FAILURE() << "a services pointer that belongs to no live test double";
  std::abort();
}

// The descriptor and its copy of the GUID sit in heap blocks of their own, so their addresses hold
// while the vectors grow. The PPI itself is not copied and must outlive its use. Calling the
// template directly skips both the counter and a failure injected through Inner().
void PeiDouble::AddPpi(const EFI_GUID& guid, void* ppi) {
  guids_.push_back(std::make_unique<EFI_GUID>(guid));
  auto d = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>();
  d->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  d->Guid = guids_.back().get();
  d->Ppi = ppi;
  EXPECT_EQ(kPeiServicesTemplate.InstallPpi(Services(), d.get()), EFI_SUCCESS);
  own_.push_back(std::move(d));
}

std::vector<const EFI_PEI_PPI_DESCRIPTOR*> PeiDouble::Installed() {
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> out;
  for (INT32 i = 0; i < Priv().PpiCount; ++i)
    out.push_back(static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(Priv().PpiEntries[i]));
  return out;
}

std::vector<EFI_HOB_GENERIC_HEADER*> PeiDouble::Hobs() {
  std::vector<EFI_HOB_GENERIC_HEADER*> out;
  auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(HobList() + 1);
  // A length below the 8-byte generic header ends the walk, as a length of 0 would leave h in
  // place; the guard bounds it on a list without an end marker.
  for (int guard = 0; guard < 65536 && h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && h->HobLength >= 8; ++guard) {
    out.push_back(h);
    h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(h) + h->HobLength);
  }
  return out;
}

EFI_STATUS EFIAPI PeiDouble::InstallPpi(CONST EFI_PEI_SERVICES** s, CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  PeiDouble* self = Of(s);
  // Counted before the call is passed on, so a refused install counts too.
  ++self->installCalls;
  return self->inner_.InstallPpi(s, list);
}

EFI_STATUS EFIAPI PeiDouble::LocatePpi(CONST EFI_PEI_SERVICES** s, CONST EFI_GUID* guid, UINTN instance,
                                       EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  PeiDouble* self = Of(s);
  // A null GUID cannot be recorded, but the call still goes on so that the module gets the
  // service's own answer.
  if (guid != nullptr) self->lookups.push_back(*guid);
  return self->inner_.LocatePpi(s, guid, instance, descriptor, ppi);
}

EFI_STATUS EFIAPI PeiDouble::NotifyPpi(CONST EFI_PEI_SERVICES** s, CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  PeiDouble* self = Of(s);
  // Keeps the pointer only: one entry per call, however many descriptors the list holds.
  self->notifications.push_back(list);
  return self->inner_.NotifyPpi(s, list);
}

EFI_STATUS EFIAPI PeiDouble::CreateHob(CONST EFI_PEI_SERVICES** s, UINT16 type, UINT16 length, VOID** hob) {
  PeiDouble* self = Of(s);
  ++self->createCalls;
  return self->inner_.CreateHob(s, type, length, hob);
}

// The foundation copies the HOB list into the range it is given and builds the stack HOB there, so
// the part it writes (the stack half, at most kMaxPermanentStackSize, then the list) is mapped first.
EFI_STATUS EFIAPI PeiDouble::InstallPeiMemory(CONST EFI_PEI_SERVICES** s, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  PeiDouble* self = Of(s);
  constexpr UINT64 kPage = 0x1000;
  const UINT64 list = self->HobList()->EfiFreeMemoryBottom - reinterpret_cast<uintptr_t>(self->HobList());
  const UINT64 span = kMaxPermanentStackSize + list + 2 * kPage;
  const UINT64 from = base & ~(kPage - 1);
  // Maps the smaller of length and span, widened to whole pages: base 0x100800 with length 0x1000
  // gives 0x100000 to 0x102000.
  const UINT64 to = ((length < span ? base + length : base + span) + kPage - 1) & ~(kPage - 1);
  // The subtraction avoids a wrap in base + length. A range that is empty or passes 4 GiB is not
  // mapped, yet the call still goes on below.
  if (length != 0 && base < 0x100000000ull && length <= 0x100000000ull - base && to <= 0x100000000ull) {
    void* p = mmap(reinterpret_cast<void*>(uintptr_t(from)), size_t(to - from), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
    // elsewhere; such a mapping is given back.
    if (p != MAP_FAILED && uintptr_t(p) == from) {
      self->mapped_.push_back({p, size_t(to - from)});
    } else if (p != MAP_FAILED) {
      munmap(p, size_t(to - from));
    }
  }
  EFI_STATUS status = self->inner_.InstallPeiMemory(s, base, length);
  // Recorded after the call, unlike in the other recorders, because the entry holds the resulting
  // status.
  self->memoryInstalls.push_back({base, length, status});
  return status;
}

// The only service without a services pointer: it belongs to the double whose pointer the cell below
// the IDT holds, as it does for the foundation.
EFI_STATUS EFIAPI PeiDouble::RegisterForShadow(EFI_PEI_FILE_HANDLE file) {
  PeiDouble* self = Of(ReadServicesPointer());
  ++self->shadowRequests;
  return self->inner_.RegisterForShadow(file);
}

}  // namespace peitest
