// SPDX-License-Identifier: MIT
// The q35 Stall and Reset PEIMs on the simulated machine: the PM timer's conversion and wrap, the
// bounded wait on a timer that does not run, and the reset writes.
#include <gtest/gtest.h>

#include "board/peims/reset.cpp"
#include "board/peims/stall.cpp"
#include "sim/machine.h"
#include "tests/support/pei_double.h"

namespace {

// A PM timer that advances by `step` ticks on every read, starting at `start` (24 bits).
class SteppingTimer : public sim::PortDevice {
 public:
  SteppingTimer(uint32_t start, uint32_t step) : value_(start), step_(step) {}
  uint32_t Read(uint16_t, int) override {
    ++reads;
    uint32_t v = value_;
    value_ = (value_ + step_) & 0xFFFFFF;
    return v | 0xFF000000;  // the bits above the counter are not part of it
  }
  void Write(uint16_t, int, uint32_t) override {}
  uint32_t reads = 0;

 private:
  uint32_t value_, step_;
};

UINT16 OpenTimer() {
  EnablePmTimer();
  return TimerPort();
}

TEST(Q35Stall, OpensTheAcpiBlockWhenNobodyHas) {
  sim::Reset();
  EXPECT_EQ(OpenTimer(), 0x608);
  EXPECT_NE(hw::PciConfigRead8(0, 31, 0, 0x44) & 0x80, 0);
}

TEST(Q35Stall, WaitsTheTicksOfTheRequestedTimeAcrossTheCounterWrap) {
  struct Case {
    UINTN microseconds;
    uint64_t ticks;  // us * 3579545 / 10^6, rounded up
  };
  const Case cases[] = {{0, 0}, {1, 4}, {10, 36}, {1000, 3580}, {1000000, 3579545}};
  for (const auto& c : cases) EXPECT_EQ(TicksFor(c.microseconds), c.ticks) << c.microseconds;

  sim::Reset();
  UINT16 port = OpenTimer();
  SteppingTimer timer(0xFFFF00, 7);  // wraps after 37 reads
  sim::M().MapPorts(port, port + 3, &timer);
  EXPECT_EQ(Stall(nullptr, &kStallPpi, 1000), EFI_SUCCESS);
  // The first read is the start; 3580 ticks at 7 per read need 512 more reads.
  EXPECT_EQ(timer.reads, 1u + (3580 + 6) / 7);
}

TEST(Q35Stall, TimerThatDoesNotRunEndsTheWaitWithAnError) {
  sim::Reset();
  UINT16 port = OpenTimer();
  SteppingTimer stuck(0x123456, 0);
  sim::M().MapPorts(port, port + 3, &stuck);
  EXPECT_EQ(Stall(nullptr, &kStallPpi, 10), EFI_DEVICE_ERROR);
  EXPECT_LE(stuck.reads, 1000000u + 1);

  // Nor does the PEIM install a Stall PPI over such a timer.
  peitest::PeiDouble s;
  EXPECT_EQ(StallPeimEntry(nullptr, s.Services()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(s.Installed().empty());
}

TEST(Q35Stall, InstallsThePpiAndAsksToRunAgainFromMemory) {
  sim::Reset();
  UINT16 port = OpenTimer();
  SteppingTimer timer(0, 3);
  sim::M().MapPorts(port, port + 3, &timer);
  peitest::PeiDouble s;
  s.Inner().RegisterForShadow = peitest::Returns<EFI_SUCCESS>;  // as for the PEIM the dispatcher runs
  EXPECT_EQ(StallPeimEntry(nullptr, s.Services()), EFI_SUCCESS);
  ASSERT_EQ(s.Installed().size(), 1u);
  EXPECT_EQ(s.Installed()[0], &kStallDescriptor);
  EXPECT_EQ(s.shadowRequests, 1);
  EXPECT_EQ(kStallPpi.Resolution, 1u);
  EXPECT_NE(sim::M().com1.tx.find("shadow requested"), std::string::npos) << sim::M().com1.tx;
}

TEST(Q35Stall, AShadowRequestTheFoundationRefusesLeavesThePpiInFlash) {
  sim::Reset();
  UINT16 port = OpenTimer();
  SteppingTimer timer(0, 3);
  sim::M().MapPorts(port, port + 3, &timer);
  // Called outside the dispatcher, with no file handle: the foundation's RegisterForShadow refuses.
  peitest::PeiDouble s;
  EXPECT_EQ(StallPeimEntry(nullptr, s.Services()), EFI_SUCCESS);
  EXPECT_EQ(s.shadowRequests, 1);
  EXPECT_EQ(s.Installed().size(), 1u);
  EXPECT_NE(sim::M().com1.tx.find("shadow refused"), std::string::npos) << sim::M().com1.tx;
}

TEST(Q35Stall, WithoutTheShadowServiceTheStallPpiStaysInFlash) {
  sim::Reset();
  UINT16 port = OpenTimer();
  SteppingTimer timer(0, 3);
  sim::M().MapPorts(port, port + 3, &timer);
  peitest::PeiDouble s;
  s.Table().RegisterForShadow = nullptr;
  EXPECT_EQ(StallPeimEntry(nullptr, s.Services()), EFI_SUCCESS);
  EXPECT_EQ(s.Installed().size(), 1u);
  EXPECT_NE(sim::M().com1.tx.find("shadow refused"), std::string::npos) << sim::M().com1.tx;
}

TEST(Q35Reset, WritesSystemResetThenCpuResetToPortCf9AndReportsAPlatformThatIgnoresIt) {
  sim::Reset();
  peitest::PeiDouble s;
  EXPECT_EQ(ResetPeimEntry(nullptr, s.Services()), EFI_SUCCESS);
  ASSERT_EQ(s.Installed().size(), 1u);
  auto* ppi = static_cast<EFI_PEI_RESET_PPI*>(s.Installed()[0]->Ppi);
  sim::M().ioLog.clear();
  EXPECT_EQ(ppi->ResetSystem(s.Services()), EFI_DEVICE_ERROR);  // the simulated machine does not reset
  std::vector<uint32_t> writes;
  for (const auto& a : sim::M().ioLog)
    if (a.port == 0xCF9 && a.write) writes.push_back(a.value);
  EXPECT_EQ(writes, (std::vector<uint32_t>{0x02, 0x06}));
}

}  // namespace
