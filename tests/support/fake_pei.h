// SPDX-License-Identifier: MIT
// A small stand-in for the PEI services of the built-in modules' tests: a PPI list (install, locate),
// a HOB list over a fixed buffer with a hand-off table (create, get), the Status Code PPI forwarding of
// ReportStatusCode, and the CpuIo/PciCfg slots.
#pragma once

#include <memory>
#include <vector>

#include "pi/hob.h"
#include "pi/pei_services.h"

namespace peitest {

class FakePei {
 public:
  explicit FakePei(size_t hobBytes = 16384);
  ~FakePei();
  FakePei(const FakePei&) = delete;
  FakePei& operator=(const FakePei&) = delete;

  const EFI_PEI_SERVICES** Services() { return const_cast<const EFI_PEI_SERVICES**>(&cell_.table); }
  EFI_PEI_SERVICES& Table() { return table_; }

  // Installs a PPI without going through a descriptor list of the caller's.
  void AddPpi(const EFI_GUID& guid, void* ppi);
  // Every descriptor installed, in order.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> installed;
  int installCalls = 0;
  // Every GUID LocatePpi was asked for.
  std::vector<EFI_GUID> lookups;

  EFI_HOB_HANDOFF_INFO_TABLE* HobList() { return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobs_.data()); }
  // The HOBs created so far (after the hand-off table), in order.
  std::vector<EFI_HOB_GENERIC_HEADER*> Hobs();
  int createCalls = 0;
  bool failCreateHob = false;

 private:
  static FakePei* Of(CONST EFI_PEI_SERVICES** services);
  static EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES** s, CONST EFI_PEI_PPI_DESCRIPTOR* list);
  static EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES** s, CONST EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi);
  static EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES** s, VOID** list);
  static EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES** s, UINT16 type, UINT16 length, VOID** hob);
  static EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES** s, EFI_STATUS_CODE_TYPE type,
                                            EFI_STATUS_CODE_VALUE value, UINT32 instance, CONST EFI_GUID* caller,
                                            CONST EFI_STATUS_CODE_DATA* data);

  struct Cell {
    EFI_PEI_SERVICES* table;
    FakePei* self;
  } cell_;
  EFI_PEI_SERVICES table_{};
  std::vector<uint64_t> hobs_;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> own_;
};

}  // namespace peitest
