// SPDX-License-Identifier: MIT
// The hosted boot's status output: the built-in modules of the pre-memory list run on the q35-like
// machine (no Super I/O chip, no board controller), the fatal end and the hand-off to DXE are decoded in
// the timeline.
#include <gtest/gtest.h>

#include "sim/boot/hosted_boot.h"
#include "sim/machine.h"
#include "sim/status_output.h"

namespace {

TEST(StatusOutput, HostedBootDecodesTheFatalEnd) {
  std::string report;
  // A boot volume without files: nothing installs memory.
  EXPECT_EQ(sim::boot::RunHostedBoot(&report, sim::HostedSec::Options{}), 1);
  std::string timeline = sim::StatusOutputTimeline();
  EXPECT_NE(timeline.find("  80:10           progress 03021000  PEI core: entry point\n"), std::string::npos)
      << timeline;
  EXPECT_NE(timeline.find("  80:55           error    030F8002  PEI service: permanent memory never installed (fatal)\n"
                          "  COM1            ERROR: Type:2; Severity:80; Class:3; Subclass:F; Operation: 8002\n"),
            std::string::npos)
      << timeline;
  EXPECT_NE(report.find("== status output ==\n" + timeline), std::string::npos) << report;
}

TEST(StatusOutput, HostedBootDecodesTheHandOff) {
  std::string report;
  ASSERT_EQ(sim::boot::RunHostedBoot(&report), 0) << report;
  // In this order, with the lines the PEIMs print on COM1 in between.
  const std::string timeline = sim::StatusOutputTimeline();
  size_t at = 0;
  for (const char* line : {"  80:10           progress 03021000  PEI core: entry point\n",
                           "  COM1            lld-link PEIM (file alignment 0x1000) running at 0x",
                           "  COM1            lld-link PEIM (file alignment 0x200) running at 0x",
                           "  80:4F           progress 03021001  PEI core: hand-off to the next phase\n"
                           "  80:60           progress 03041000  DXE core: entry point\n"}) {
    at = timeline.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << timeline;
  }
}

TEST(StatusOutput, PreMemoryModulesLeaveTheirMarksOnTheMachine) {
  std::string report;
  sim::boot::RunHostedBoot(&report);
  // Board early init opened the mailbox range and wrote the board controller port; nothing answered.
  EXPECT_TRUE(sim::M().pci.LpcDecodes(0xA00));
  EXPECT_EQ(sim::M().portA65.prelude, std::vector<uint8_t>{0x0F});
  // COM1 was programmed for 115200 baud, 8 data bits, 2 stop bits.
  EXPECT_EQ(sim::M().com1.dll, 1);
  EXPECT_EQ(sim::M().com1.regs[3], 0x07);
  // The platform data HOBs are in the list.
  for (const char* guid : {"14EBD956-6D12-469D-9EDA-A35589FBB6EE", "4D3BFFC6-04E6-4839-81AF-433546264006",
                           "60DF2749-2D3D-47D6-9495-1E591BFE86E5"})
    EXPECT_NE(report.find(guid), std::string::npos) << guid;
}

}  // namespace
