// SPDX-License-Identifier: MIT
// A CMOS manager on the simulated RTC for tests: a fresh machine, a foundation record with its HOB
// list, the registers as the device holds them, and helpers for the PPIs the manager looks for.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pi/guids.h"
#include "pi/read_only_variable.h"
#include "platform/cmos/cmos_manager.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"
#include "variable/guid_hob.h"

namespace cmostest {

// A read-only variable PPI that holds "MonotonicCounter" or not.
struct VariableStore {
  static inline bool hasCounter = false;
  static EFI_STATUS EFIAPI Get(CONST EFI_PEI_SERVICES**, CONST CHAR16* name, CONST EFI_GUID* guid, UINT32*,
                               UINTN* size, VOID* data) {
    static const CHAR16 kName[] = u"MonotonicCounter";
    if (!hasCounter || std::memcmp(name, kName, sizeof(kName)) != 0 ||
        std::memcmp(guid, &gEfiGlobalVariableGuid, sizeof(EFI_GUID)) != 0)
      return EFI_NOT_FOUND;
    if (*size < 8) {
      *size = 8;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(data, 0x11, 8);
    *size = 8;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Next(CONST EFI_PEI_SERVICES**, UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_FOUND; }
  EFI_PEI_READ_ONLY_VARIABLE_PPI ppi{Get, Next};
};

class CmosTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    VariableStore::hasCounter = false;
  }

  const EFI_PEI_SERVICES** Services() { return core.Services(); }

  // A register as the device holds it: 0x00-0x7F in the RTC bank, 0x80-0xFF in the upper bank.
  static uint8_t& Reg(unsigned r) { return r < 0x80 ? sim::M().cmos.bank[0][r] : sim::M().cmos.bank[1][r - 0x80]; }
  static void FillManaged(uint8_t v) {
    for (unsigned r = 0x40; r <= 0xBF; ++r) Reg(r) = v;
  }

  // Installs the read-only variable PPI: a boot after the first one when it holds the counter.
  void InstallVariables(bool hasCounter) {
    VariableStore::hasCounter = hasCounter;
    ASSERT_EQ((*Services())->InstallPpi(Services(), bench.Ppi(gEfiPeiReadOnlyVariablePpiGuid, &store.ppi)),
              EFI_SUCCESS);
  }

  CMOS_MANAGER* Installed() {
    VOID* ppi = nullptr;
    if (EfiError((*Services())->LocatePpi(Services(), &gCmosManagerPpiGuid, 0, nullptr, &ppi))) return nullptr;
    return static_cast<CMOS_MANAGER*>(ppi);
  }

  CMOS_MANAGER_HOB* ManagerHob() {
    EFI_HOB_GENERIC_HEADER* hob = nullptr;
    if (LocateGuidHob(Services(), &gCmosManagerHobGuid, &hob) == nullptr) return nullptr;
    return reinterpret_cast<CMOS_MANAGER_HOB*>(hob);
  }

  // Writes to the RTC data port at the given register (index written with the NMI bit).
  static std::vector<uint8_t> RtcWritesTo(uint8_t reg) {
    std::vector<uint8_t> out;
    const auto& log = sim::M().ioLog;
    uint8_t index = 0xFF;
    for (const auto& a : log) {
      if (!a.write) continue;
      if (a.port == 0x70) index = uint8_t(a.value & 0x7F);
      if (a.port == 0x71 && index == reg) out.push_back(uint8_t(a.value));
    }
    return out;
  }
  // Every register written through either bank, in order.
  static std::vector<unsigned> RegistersWritten() {
    std::vector<unsigned> out;
    unsigned index[2] = {0, 0};
    for (const auto& a : sim::M().ioLog) {
      if (!a.write) continue;
      if (a.port == 0x70) index[0] = a.value & 0x7F;
      if (a.port == 0x72) index[1] = a.value;
      if (a.port == 0x71) out.push_back(index[0]);
      if (a.port == 0x73) out.push_back(index[1]);
    }
    return out;
  }

  coretest::CoreRecord core{0x4000};
  coretest::PpiBench bench;
  VariableStore store;
};

}  // namespace cmostest
