// SPDX-License-Identifier: MIT
// The services table header, the services-pointer cell, and the status-code and reset services with and
// without their PPIs.
#include "core/services.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/ppi.h"
#include "pi/guids.h"
#include "pi/reset.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"

namespace {

using coretest::CoreRecord;
using coretest::StatusCodeProbe;

// Checks the constant services table, the pointer cell just below the interrupt descriptor table,
// and the status-code and reset services reached through the table. The service tests build a core
// record, install recording fakes as PPIs, call through the services pointer and then look at what
// the fakes saw. Without the matching PPI the status-code call and ResetSystem return an error,
// and both reset services also report a status code. The reset fakes are plain functions, so they
// leave their results in globals that tests read afterwards.
TEST(ServicesTemplateTest, HeaderAndUnsetSlots) {
  const EFI_PEI_SERVICES& t = kPeiServicesTemplate;
  EXPECT_EQ(t.Hdr.Signature, 0x5652455320494550ULL);  // "PEI SERV"
  EXPECT_EQ(t.Hdr.Revision, 0x00010046u);  // 1.70
  // The header takes 24 bytes and each slot is a 4-byte pointer: 24 + 28 * 4 = 136. The figure
  // therefore holds for 32-bit pointers.
  EXPECT_EQ(t.Hdr.HeaderSize, 136u);        // the header and 28 slots
  EXPECT_EQ(t.Hdr.CRC32, 0u);
  EXPECT_EQ(t.Hdr.Reserved, 0u);
  EXPECT_EQ(t.CpuIo, nullptr);
  EXPECT_EQ(t.PciCfg, nullptr);
}

TEST(ServicesPointerTest, CellBelowTheIdtBase) {
  sim::Reset();
  // The first 4 bytes are the cell and the next 64 stand for the descriptor table. Pointing the
  // base at idt + 4 puts the cell at idt + 0, where the test can read it directly.
  alignas(8) UINT8 idt[4 + 64] = {};
  IA32_DESCRIPTOR idtr{};
  // The limit is the table size minus one.
  idtr.Limit = 63;
  idtr.Base = reinterpret_cast<UINTN>(idt + 4);
  hw::WriteIdtr(&idtr);
  // An arbitrary address that is compared but not dereferenced.
  auto* services = reinterpret_cast<const EFI_PEI_SERVICES**>(0x1234560);
  WriteServicesPointer(services);
  EXPECT_EQ(ReadServicesPointer(), services);
  EXPECT_EQ(*reinterpret_cast<UINTN*>(idt), 0x1234560u);
  for (int i = 4; i < 68; ++i) ASSERT_EQ(idt[i], 0) << "the IDT itself is not written";
  // Without an IDT there is no cell.
  idtr.Base = 0;
  hw::WriteIdtr(&idtr);
  WriteServicesPointer(services);
  EXPECT_EQ(ReadServicesPointer(), nullptr);
}

class ReportTest : public ::testing::Test {
 protected:
  // Must be declared before s, whose initialiser calls core.Services(); members are initialised in
  // declaration order.
  CoreRecord core;
  const EFI_PEI_SERVICES** s = core.Services();
};

TEST_F(ReportTest, StatusCodeWithoutItsPpiIsNotAvailableYet) {
  EXPECT_EQ((*s)->ReportStatusCode(s, 1, 2, 3, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(EFI_NOT_AVAILABLE_YET, 0xA0000002u);
}

TEST_F(ReportTest, StatusCodeForwardsAllArgumentsAndTheResult) {
  StatusCodeProbe probe;
  // An error result shows that the service hands back the PPI's own status instead of a fixed
  // success.
  probe.result = EFI_DEVICE_ERROR;
  ASSERT_EQ((*s)->InstallPpi(s, probe.Descriptor()), EFI_SUCCESS);
  EFI_GUID caller = coretest::TestGuid(1);
  // A marker address: the test checks that the same pointer arrives and does not read through it.
  EFI_STATUS_CODE_DATA* data = reinterpret_cast<EFI_STATUS_CODE_DATA*>(0x4000);
  const EFI_PEI_SERVICES** seen = nullptr;
  probe.onCode = [&](const EFI_PEI_SERVICES** services, const coretest::StatusCode&) { seen = services; };
  EXPECT_EQ((*s)->ReportStatusCode(s, 0x80000002, 0x03028000, 7, &caller, data), EFI_DEVICE_ERROR);
  ASSERT_EQ(probe.codes.size(), 1u);
  EXPECT_EQ(probe.codes[0].type, 0x80000002u);
  EXPECT_EQ(probe.codes[0].value, 0x03028000u);
  EXPECT_EQ(probe.codes[0].instance, 7u);
  EXPECT_EQ(probe.codes[0].callerId, &caller);
  EXPECT_EQ(probe.codes[0].data, data);
  EXPECT_EQ(seen, s);
}

TEST_F(ReportTest, ResetWithoutItsPpiReportsAndIsNotAvailableYet) {
  StatusCodeProbe probe;
  // The status-code PPI is needed here so that the report made by the failing reset can be
  // observed.
  ASSERT_EQ((*s)->InstallPpi(s, probe.Descriptor()), EFI_SUCCESS);
  EXPECT_EQ((*s)->ResetSystem(s), EFI_NOT_AVAILABLE_YET);
  ASSERT_EQ(probe.codes.size(), 1u);
  EXPECT_EQ(probe.codes[0].type, 0x40000002u);
  EXPECT_EQ(probe.codes[0].value, 0x030F8001u);
}

const EFI_PEI_SERVICES** g_resetCaller = nullptr;
EFI_STATUS EFIAPI FakeReset(CONST EFI_PEI_SERVICES** services) {
  g_resetCaller = services;
  return EFI_ABORTED;
}

TEST_F(ReportTest, ResetCallsThePpiWithTheServicesPointer) {
  StatusCodeProbe probe;
  EFI_PEI_RESET_PPI reset{FakeReset};
  coretest::PpiBench bench;
  ASSERT_EQ((*s)->InstallPpi(s, probe.Descriptor()), EFI_SUCCESS);
  ASSERT_EQ((*s)->InstallPpi(s, bench.Ppi(gEfiPeiResetPpiGuid, &reset)), EFI_SUCCESS);
  EXPECT_EQ((*s)->ResetSystem(s), EFI_ABORTED);
  EXPECT_EQ(g_resetCaller, s);
  // With a reset PPI present the failure report must not be sent, even though the PPI returns an
  // error.
  EXPECT_TRUE(probe.codes.empty());
}

// ResetSystem2 takes no services pointer: it finds the PPIs through the cell below the IDT.
struct Reset2Call {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  UINTN dataSize;
  VOID* data;
};
std::vector<Reset2Call> g_reset2Calls;
// Returns to its caller, unlike a real reset, so the test goes on after ResetSystem2 and can
// inspect the recorded arguments.
VOID EFIAPI FakeReset2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, VOID* data) {
  g_reset2Calls.push_back({type, status, dataSize, data});
}
int g_resetCalls = 0;
EFI_STATUS EFIAPI CountedReset(CONST EFI_PEI_SERVICES** services) {
  g_resetCaller = services;
  ++g_resetCalls;
  return EFI_SUCCESS;
}

TEST_F(ReportTest, ResetSystem2GoesToTheReset2PpiElseTheResetPpiElseReports) {
  struct Case {
    const char* name;
    bool reset, reset2;
    EFI_RESET_TYPE type;
    // Expected counts per case: calls to the older reset PPI, calls to the Reset2 PPI, and status
    // codes reported.
    int resetCalls, reset2Calls, codes;
  } cases[] = {
      {"Reset2 PPI takes every type", true, true, 2, 0, 1, 0},
      {"Reset PPI only: a cold reset", true, false, 0, 1, 0, 0},
      {"Reset PPI only: a warm reset", true, false, 1, 1, 0, 0},
      {"Reset PPI only: platform-specific", true, false, 3, 1, 0, 0},
      {"Reset PPI only: a shutdown is not a reset", true, false, 2, 0, 0, 1},
      {"no PPI", false, false, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    // A new record per case keeps PPIs installed by an earlier case out of the lookup.
    CoreRecord fresh;
    const EFI_PEI_SERVICES** f = fresh.Services();
    StatusCodeProbe probe;
    coretest::PpiBench bench;
    EFI_PEI_RESET_PPI reset{CountedReset};
    EFI_PEI_RESET2_PPI reset2{FakeReset2};
    ASSERT_EQ((*f)->InstallPpi(f, probe.Descriptor()), EFI_SUCCESS);
    if (c.reset) {
      ASSERT_EQ((*f)->InstallPpi(f, bench.Ppi(gEfiPeiResetPpiGuid, &reset)), EFI_SUCCESS);
    }
    if (c.reset2) {
      const EFI_GUID reset2Guid = EfiGuid(0x6CC45765, 0xCCE4, 0x42FD, 0xBC56011AAAC6C9A8);
      ASSERT_EQ((*f)->InstallPpi(f, bench.Ppi(reset2Guid, &reset2)), EFI_SUCCESS);
    }
    // The globals outlive a case, so counts from the previous one would otherwise add up.
    g_reset2Calls.clear();
    g_resetCalls = 0;
    g_resetCaller = nullptr;
    UINT8 data[3] = {1, 2, 3};
    (*f)->ResetSystem2(c.type, EFI_DEVICE_ERROR, sizeof(data), data);
    EXPECT_EQ(g_resetCalls, c.resetCalls) << c.name;
    if (c.resetCalls != 0) {
      // The pointer has to be this case's f and not the fixture's s, which shows that the cell
      // leads to the current record.
      EXPECT_EQ(g_resetCaller, f) << c.name;
    }
    // Stops the test on a wrong count, so that the element access below cannot index an empty
    // vector.
    ASSERT_EQ(int(g_reset2Calls.size()), c.reset2Calls) << c.name;
    if (c.reset2Calls != 0) {
      EXPECT_EQ(g_reset2Calls[0].type, c.type) << c.name;
      EXPECT_EQ(g_reset2Calls[0].status, EFI_DEVICE_ERROR) << c.name;
      EXPECT_EQ(g_reset2Calls[0].dataSize, 3u) << c.name;
      EXPECT_EQ(g_reset2Calls[0].data, data) << c.name;
    }
    ASSERT_EQ(int(probe.codes.size()), c.codes) << c.name;
    if (c.codes != 0) {
      EXPECT_EQ(probe.codes[0].type, 0x40000002u) << c.name;
      EXPECT_EQ(probe.codes[0].value, 0x030F8001u) << c.name;
    }
  }
}

}  // namespace
