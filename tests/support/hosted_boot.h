// SPDX-License-Identifier: MIT
// A hosted boot for one test: a fresh simulated machine, the hosted SEC, and SEC PPIs through which the
// test's own code runs inside the boot (a Status Code PPI sees every code the foundation reports).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/private.h"
#include "sim/sec.h"
#include "tests/support/core_record.h"

namespace boottest {

class HostedBoot {
 public:
  // fatalCycles: whole cycles of the fatal signal after which the simulation stops the boot.
  explicit HostedBoot(int fatalCycles = 1, sim::HostedSec::Options options = {});
  ~HostedBoot();

  sim::HostedSec& Sec() { return *sec_; }

  // Adds a PPI to SEC's list (in order; the last one added ends the list).
  void AddSecPpi(const EFI_GUID& guid, void* ppi);
  // Adds the status-code probe to SEC's list, so every ReportStatusCode reaches it.
  coretest::StatusCodeProbe& StatusCodes();

  // CoreEntry with the SEC list built from the PPIs added so far.
  std::string Boot();
  // The first entry of CoreMain up to the Load File PPI (StartFirstInstance) on the temporary-RAM
  // stack, then body with the record, still on that stack. Halting inside body ends the run.
  std::string RunFirstInstance(const std::function<void(CORE_PRIVATE_DATA*)>& body);

  // The record whose services pointer is in the cell (readable after a halt).
  CORE_PRIVATE_DATA* Private() {
    const EFI_PEI_SERVICES** services = sec_->ServicesPointer();
    return services == nullptr ? nullptr : PrivateFromServices(services);
  }

 private:
  void BuildList();
  std::unique_ptr<sim::HostedSec> sec_;
  std::deque<EFI_GUID> guids_;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> list_;
  std::unique_ptr<coretest::StatusCodeProbe> probe_;
};

}  // namespace boottest
