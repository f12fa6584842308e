// SPDX-License-Identifier: MIT
// The hosted boot of the tests.
#include "tests/support/hosted_boot.h"

#include "core/main.h"
#include "core/primitives.h"
#include "sim/machine.h"

namespace boottest {

// Resets the simulated machine, creates the hosted SEC on it and gathers the PPIs a test wants SEC
// to offer. The list reaches SEC only when Boot or RunFirstInstance starts, so additions have to
// come before.
HostedBoot::HostedBoot(int fatalCycles, sim::HostedSec::Options options) {
  sim::Reset();
  sim::M().portA65.stopAfterCycles = fatalCycles;
  sec_ = std::make_unique<sim::HostedSec>(std::move(options));
}

HostedBoot::~HostedBoot() = default;

void HostedBoot::AddSecPpi(const EFI_GUID& guid, void* ppi) {
  guids_.push_back(guid);
  list_.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &guids_.back(), ppi});
}

coretest::StatusCodeProbe& HostedBoot::StatusCodes() {
  if (!probe_) {
    probe_ = std::make_unique<coretest::StatusCodeProbe>();
    list_.push_back(*probe_->Descriptor());
  }
  return *probe_;
}

void HostedBoot::BuildList() {
  if (list_.empty()) return;
  // Copied descriptors may carry the terminate flag, which would end the list early, so it is
  // cleared everywhere and set on the last entry.
  for (auto& d : list_) d.Flags &= ~EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  list_.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  sec_->SetPpiList(list_.data());
}

std::string HostedBoot::Boot() {
  BuildList();
  return sec_->Boot();
}

// The record lives on the temporary stack, so body must not keep its pointer.
std::string HostedBoot::RunFirstInstance(const std::function<void(CORE_PRIVATE_DATA*)>& body) {
  BuildList();
  return sec_->RunOnTemporaryStack([&] {
    CORE_PRIVATE_DATA priv;
    if (EfiError(StartFirstInstance(&priv, sec_->HandOff(), sec_->PpiList(), ReadTsc()))) sim::Halt("no first instance");
    body(&priv);
  });
}

}  // namespace boottest
