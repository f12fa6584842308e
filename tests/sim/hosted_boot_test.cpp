// SPDX-License-Identifier: MIT
// The hosted boot's report: its sections in order, the boot from the hosted volume through permanent
// memory to the long-mode hand-off, the end in the fatal signal (a volume without a memory PEIM) with a
// non-zero exit status, and a HOB dump that stops at a damaged HOB.
#include "sim/boot/hosted_boot.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/hob.h"
#include "tests/support/core_record.h"

#include "keel/dispatch_volume.h"

namespace {

// Finds each text after the one before it.
void ExpectInOrder(const std::string& report, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& text : expected) {
    size_t found = report.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << report;
    at = found;
  }
}

TEST(HostedBootTest, BootsThroughPermanentMemoryToTheLongModeHandOff) {
  std::string report;
  EXPECT_EQ(sim::boot::RunHostedBoot(&report), 0) << report;
  // PEI core entry, hand-off, DXE core entry on port 0x80; the memory PEIM's resource and CPU HOBs in
  // the list that moved into permanent memory; the DXE core's module HOB; the phases in the records.
  ExpectInOrder(report, {"port 0x80: 10 ", " 4F 60\n", "== HOB list ==", "  0x002", "handoff",
                         "memory 0x00100000-0x04000000", "PreMem", "PostMem", "DisMem", "DXEIPL",
                         "resource descriptor length    48  0x00100000+0x3F00000 type 0",
                         "CPU                 length    16  memory space 40 bits, I/O space 16 bits",
                         "(stack)", "(module)", "module 3B1D0C55-7E0A-4C5E-9A41-D2C0E8F7B613, entry 0x",
                         "== end of boot ==", "DXE core entered in long mode at 0x"});
  // The hand-off went to the entry point the module HOB names.
  const std::string moduleText = "module 3B1D0C55-7E0A-4C5E-9A41-D2C0E8F7B613, entry 0x";
  const std::string jumpText = "DXE core entered in long mode at 0x";
  size_t entry = report.find(moduleText), jump = report.find(jumpText);
  ASSERT_NE(entry, std::string::npos);
  ASSERT_NE(jump, std::string::npos);
  EXPECT_EQ(std::stoul(report.substr(jump + jumpText.size(), 8), nullptr, 16),
            std::stoul(report.substr(entry + moduleText.size(), 8), nullptr, 16))
      << report;
  EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
}

TEST(HostedBootTest, ReportSectionsInOrderAndTheFatalEnd) {
  std::string report;
  // A boot volume without files: nothing installs memory.
  EXPECT_EQ(sim::boot::RunHostedBoot(&report, sim::HostedSec::Options{}), 1);
  ExpectInOrder(report, {"== COM1 ==",
                            "== ports ==",
                            "port 0x80: 10",
                            "port 0xE0: ",
                            "== HOB list ==",
                            "handoff",
                            "version 9, boot mode 0x00",
                            "(performance records)",
                            "PreMem",
                            "memory pool",
                            "end of list",
                            "== temporary RAM high-water mark ==",
                            "stack: ",
                            "HOB list: ",
                            "== end of boot ==",
                            "fatal signal on port 0xA65: 2 whole cycles"});
}

TEST(HostedBootTest, HobDumpStopsAtADamagedHob) {
  coretest::CoreRecord core(0x400);
  const EFI_PEI_SERVICES** s = core.Services();
  VOID* hob;
  ASSERT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_MEMORY_POOL, 16, &hob), EFI_SUCCESS);
  static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobLength = 0;
  std::string dump = sim::boot::DumpHobList(core.Phit());
  EXPECT_NE(dump.find("list damaged"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("end of list         length"), std::string::npos) << dump;
}

}  // namespace
