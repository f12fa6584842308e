// SPDX-License-Identifier: MIT
// Fixtures for tests of the foundation's services: a private record as the first steps of CoreMain
// leave it, PPIs and notifications whose calls are recorded, and a Status Code PPI that records codes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/private.h"

namespace coretest {

// A record with the services template, the PPI indexes of a fresh record, the services pointer in the
// cell below a simulated IDT, and a HOB list over a buffer of the given size (or at a given address).
// Nothing is installed and no performance record exists.
class CoreRecord {
 public:
  explicit CoreRecord(uint32_t hobBytes = 0x4000);
  CoreRecord(void* hobBase, uint32_t hobBytes);
  ~CoreRecord();
  CoreRecord(const CoreRecord&) = delete;
  CoreRecord& operator=(const CoreRecord&) = delete;

  CORE_PRIVATE_DATA& Priv() { return *priv_; }
  const EFI_PEI_SERVICES** Services() { return ServicesOf(priv_.get()); }
  EFI_HOB_HANDOFF_INFO_TABLE* Phit() { return priv_->HobList; }
  const EFI_PEI_SERVICES* Table() { return &priv_->ServiceTable; }

 private:
  void Init(void* hobBase, uint32_t hobBytes);
  std::unique_ptr<CORE_PRIVATE_DATA> priv_;
  std::vector<uint64_t> hobs_;
  std::vector<uint8_t> idt_;
};

// One call of a notify function.
struct NotifyCall {
  int notify;  // which Notifications entry
  const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
  void* ppi;
};

// PPI and notify descriptors that stay in place, with a log of every notify call. Notify functions run
// `onNotify` (if set) after logging, so a test can install or register from inside a notification.
class PpiBench {
 public:
  // A PPI descriptor (flags default: PPI, end of list) for GUID g with interface ppi.
  EFI_PEI_PPI_DESCRIPTOR* Ppi(const EFI_GUID& g, void* ppi = nullptr,
                              UINT32 flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  // A contiguous list of n PPI descriptors for the GUIDs, the last one terminating it.
  EFI_PEI_PPI_DESCRIPTOR* PpiList(const std::vector<EFI_GUID>& guids);
  // A notify descriptor on g; its index in `calls` entries is the returned id.
  EFI_PEI_NOTIFY_DESCRIPTOR* Notify(const EFI_GUID& g, UINT32 flags, int* id = nullptr);
  // A contiguous notify list: one descriptor per (GUID, flags), the terminator added to the last.
  EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList(const std::vector<std::pair<EFI_GUID, UINT32>>& entries);

  // The id of a notify descriptor made here, or -1.
  int IdOf(const EFI_PEI_NOTIFY_DESCRIPTOR* d) const;

  std::vector<NotifyCall> calls;
  std::function<void(const EFI_PEI_SERVICES**, const NotifyCall&)> onNotify;

  static PpiBench* current;
  PpiBench() { current = this; }
  ~PpiBench() {
    if (current == this) current = nullptr;
  }

 private:
  static EFI_STATUS EFIAPI Record(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR* d, VOID* ppi);
  EFI_GUID* Keep(const EFI_GUID& g);
  std::deque<EFI_GUID> guids_;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR[]>> ppis_;
  std::vector<std::unique_ptr<EFI_PEI_NOTIFY_DESCRIPTOR[]>> notifies_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> ids_;
};

// A GUID made from a small number, distinct for every n.
EFI_GUID TestGuid(uint32_t n);

// One code as the Status Code PPI received it.
struct StatusCode {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  const EFI_GUID* callerId;
  const EFI_STATUS_CODE_DATA* data;
};

// A Status Code PPI that records every code and may run test code on it (inside the boot, with the
// services pointer of the caller).
class StatusCodeProbe {
 public:
  StatusCodeProbe();
  ~StatusCodeProbe();
  void* Ppi() { return &ppi_; }
  EFI_PEI_PPI_DESCRIPTOR* Descriptor() { return &descriptor_; }

  std::vector<StatusCode> codes;
  std::function<void(const EFI_PEI_SERVICES**, const StatusCode&)> onCode;
  EFI_STATUS result = EFI_SUCCESS;

 private:
  struct Ppi_ {
    EFI_PEI_REPORT_STATUS_CODE report;
  };
  static EFI_STATUS EFIAPI Report(CONST EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE type,
                                  EFI_STATUS_CODE_VALUE value, UINT32 instance, CONST EFI_GUID* callerId,
                                  CONST EFI_STATUS_CODE_DATA* data);
  static StatusCodeProbe* current_;
  Ppi_ ppi_;
  EFI_PEI_PPI_DESCRIPTOR descriptor_;
};

// Bytes of the HOB list from its PHIT to its end HOB (inclusive), as (type, length) pairs.
std::vector<std::pair<uint16_t, uint16_t>> HobShape(const EFI_HOB_HANDOFF_INFO_TABLE* phit);

}  // namespace coretest
