// SPDX-License-Identifier: MIT
// The hosted boot's report: its sections in order, the end in the fatal signal with a non-zero exit
// status, and a HOB dump that stops at a damaged HOB.
#include "sim/boot/hosted_boot.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/hob.h"
#include "tests/support/core_record.h"

namespace {

TEST(HostedBootTest, ReportSectionsInOrderAndTheFatalEnd) {
  std::string report;
  EXPECT_EQ(sim::boot::RunHostedBoot(&report), 1);
  const char* expected[] = {"== COM1 ==",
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
                            "fatal signal on port 0xA65: 2 whole cycles"};
  size_t at = 0;
  for (const char* text : expected) {
    size_t found = report.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << report;
    at = found;
  }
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
