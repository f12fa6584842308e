// SPDX-License-Identifier: MIT
// The one test double for the PEI services of the built-in modules' and board PEIMs' tests. It is a
// real foundation record (coretest::CoreRecord): the PPI database, the HOB list with its hand-off
// table and the memory services are the foundation's own, so a module sees exactly the answers and
// refusals it gets in firmware. Every call passes a recorder first; a test injects a failure by
// replacing the service the recorder passes it on to:
//
//   peitest::PeiDouble pei;
//   pei.Inner().CreateHob = peitest::Returns<EFI_OUT_OF_RESOURCES>;
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/private.h"
#include "pi/hob.h"
#include "pi/pei_services.h"
#include "tests/support/core_record.h"

namespace peitest {

// A service that answers `status` whatever it is asked, for any slot of the table.
template <EFI_STATUS status, typename... Args>
EFI_STATUS EFIAPI Returns(Args...) {
  return status;
}

// The foundation's own services, to put one back: pei.Inner().CreateHob = Foundation().CreateHob.
const EFI_PEI_SERVICES& Foundation();

class PeiDouble {
 public:
  // The HOB list's temporary RAM is filled with 0xCC first, as uninitialised RAM would be, so a module
  // that leaves a field of its HOB unwritten is seen.
  explicit PeiDouble(uint32_t hobBytes = 0x4000);
  // The HOB list over a buffer of the test's, for a test that needs temporary RAM at an address.
  PeiDouble(void* hobBase, uint32_t hobBytes);
  ~PeiDouble();
  PeiDouble(const PeiDouble&) = delete;
  PeiDouble& operator=(const PeiDouble&) = delete;

  const EFI_PEI_SERVICES** Services() { return core_->Services(); }
  CORE_PRIVATE_DATA& Priv() { return core_->Priv(); }
  // The live services table (the CpuIo and PciCfg slots are data a test may fill).
  EFI_PEI_SERVICES& Table() { return Priv().ServiceTable; }
  // The services the recorders pass each call on to: the foundation's own until a test replaces one.
  EFI_PEI_SERVICES& Inner() { return inner_; }

  // Installs a PPI through the foundation's InstallPpi with a descriptor the double keeps; not
  // recorded as a call of the module under test.
  void AddPpi(const EFI_GUID& guid, void* ppi);
  // The PPI descriptors of the database, in installation order.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> Installed();
  EFI_HOB_HANDOFF_INFO_TABLE* HobList() { return Priv().HobList; }
  // The HOBs after the hand-off table, in order.
  std::vector<EFI_HOB_GENERIC_HEADER*> Hobs();
  // The HOBs of one type.
  template <typename T>
  std::vector<const T*> HobsOfType(UINT16 type) {
    std::vector<const T*> out;
    for (EFI_HOB_GENERIC_HEADER* h : Hobs())
      if (h->HobType == type) out.push_back(reinterpret_cast<const T*>(h));
    return out;
  }

  // Calls as the module made them.
  int installCalls = 0;
  int createCalls = 0;
  int shadowRequests = 0;
  std::vector<EFI_GUID> lookups;  // every GUID LocatePpi was asked for
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifications;
  struct MemoryInstall {
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length;
    EFI_STATUS status;
  };
  std::vector<MemoryInstall> memoryInstalls;

 private:
  void Init(void* hobBase, uint32_t hobBytes);
  // The double whose record a services pointer belongs to (several may live in one test).
  static PeiDouble* Of(CONST EFI_PEI_SERVICES** services);
  static std::vector<PeiDouble*>& Live();
  static EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES** s, CONST EFI_PEI_PPI_DESCRIPTOR* list);
  static EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES** s, CONST EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi);
  static EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES** s, CONST EFI_PEI_NOTIFY_DESCRIPTOR* list);
  static EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES** s, UINT16 type, UINT16 length, VOID** hob);
  static EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES** s, EFI_PHYSICAL_ADDRESS base, UINT64 length);
  static EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE file);

  std::vector<uint64_t> hobs_;
  std::unique_ptr<coretest::CoreRecord> core_;
  EFI_PEI_SERVICES inner_;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> own_;
  std::vector<std::unique_ptr<EFI_GUID>> guids_;
  // Permanent memory mapped for InstallPeiMemory, released with the double.
  std::vector<std::pair<void*, size_t>> mapped_;
};

}  // namespace peitest
