// SPDX-License-Identifier: MIT
// A minimal services table for running a board PEIM on the simulated machine: HOBs go into a local
// buffer, InstallPeiMemory, NotifyPpi and InstallPpi calls are recorded, status codes are refused (so
// the PEIMs fall back to COM1, as before the status-code service exists).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pi/hob.h"
#include "pi/pei_services.h"

namespace fake {

struct Calls {
  std::vector<uint8_t> hobs = std::vector<uint8_t>(4096);
  size_t hobUsed = 0;
  size_t hobLimit = 4096;
  int installMemoryCalls = 0;
  uint64_t memoryBase = 0, memoryLength = 0;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> installed;
  int shadowRequests = 0;
};

inline Calls& C() {
  static Calls calls;
  return calls;
}

inline EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES**, UINT16 type, UINT16 length, VOID** hob) {
  Calls& c = C();
  if (c.hobUsed + length > c.hobLimit) return EFI_OUT_OF_RESOURCES;
  auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(c.hobs.data() + c.hobUsed);
  std::memset(h, 0xCC, length);  // a builder must write every field
  h->HobType = type;
  h->HobLength = length;
  h->Reserved = 0;
  c.hobUsed += length;
  *hob = h;
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  C().installMemoryCalls++;
  C().memoryBase = base;
  C().memoryLength = length;
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_NOTIFY_DESCRIPTOR* n) {
  C().notifies.push_back(n);
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* d) {
  C().installed.push_back(d);
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES**, CONST EFI_GUID* guid, UINTN, EFI_PEI_PPI_DESCRIPTOR** d,
                                   VOID** ppi) {
  for (auto* p : C().installed)
    if (std::memcmp(p->Guid, guid, 16) == 0) {
      if (d) *d = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(p);
      if (ppi) *ppi = p->Ppi;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

inline EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) {
  C().shadowRequests++;
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES**, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32,
                                          CONST EFI_GUID*, CONST EFI_STATUS_CODE_DATA*) {
  return EFI_NOT_AVAILABLE_YET;
}

// A services table with the fakes above; the pointer to its pointer is the services pointer.
struct Services {
  EFI_PEI_SERVICES table{};
  EFI_PEI_SERVICES* pointer = &table;
  Services() {
    C() = Calls{};
    table.CreateHob = CreateHob;
    table.InstallPeiMemory = InstallPeiMemory;
    table.NotifyPpi = NotifyPpi;
    table.InstallPpi = InstallPpi;
    table.LocatePpi = LocatePpi;
    table.RegisterForShadow = RegisterForShadow;
    table.ReportStatusCode = ReportStatusCode;
  }
  const EFI_PEI_SERVICES** Get() { return const_cast<const EFI_PEI_SERVICES**>(&pointer); }
};

// The HOBs created so far, of one type.
template <typename T>
std::vector<const T*> HobsOfType(UINT16 type) {
  std::vector<const T*> r;
  for (size_t at = 0; at < C().hobUsed;) {
    auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(C().hobs.data() + at);
    if (h->HobType == type) r.push_back(reinterpret_cast<const T*>(h));
    at += h->HobLength;
  }
  return r;
}

}  // namespace fake
