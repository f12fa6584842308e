// SPDX-License-Identifier: MIT
// The dispatcher on real images: the hosted boot runs the dispatch PEIMs' TE images in place from its
// boot volume, apriori PEIM first, each at the entry point the image tools laid out; after the memory
// PEIM, the shadow PEIM again and the compressed and the waiting PEIMs from copies in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/boot/hosted_boot.h"

#include "keel/dispatch_volume.h"

namespace {

// NAME ENTRY per line, as the volume build wrote them.
std::map<std::string, std::string> Entries() {
  std::map<std::string, std::string> entries;
  std::ifstream in(std::string(KEEL_DISPATCH_VOLUME) + ".images");
  std::string name, entry;
  while (in >> name >> entry) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", std::stoul(entry, nullptr, 16));
    entries[name] = buf;
  }
  return entries;
}

// The "PEIM dispatch" section of the report: one entry of two lines per PEIM run.
std::vector<std::string> DispatchEntries(const std::string& report) {
  std::vector<std::string> entries;
  size_t section = report.find("== PEIM dispatch ==");
  if (section == std::string::npos) return entries;
  std::istringstream in(report.substr(section, report.find("== ", section + 3) - section));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.rfind("      ", 0) == 0 && !entries.empty())
      entries.back() += "\n" + line;
    else
      entries.push_back(line);
  }
  return entries;
}

TEST(DispatcherBoot, ReportShowsOrderAndEntryPoints) {
  std::map<std::string, std::string> entry = Entries();
  ASSERT_EQ(entry.size(), 7u);  // five TE images and the second toolchain's two PE32 images
  std::string report;
  EXPECT_EQ(sim::boot::RunHostedBoot(&report), 0) << report;
  std::vector<std::string> ran = DispatchEntries(report);
  // Volume order is consumer, producer, lld-xip, shadow, apriori, memory, compressed, lld-moved. The
  // apriori PEIM runs first despite a depex nobody satisfies; the memory PEIM runs once and the
  // foundation moves into memory; the second instance first runs the shadow PEIM again from memory (its
  // second request is refused), then resumes after the memory PEIM with the compressed one and
  // lld-moved, which only copies in memory can run; the consumer waits for the producer's PPI until the
  // second pass and by then runs from memory too.
  struct Expected {
    const char* name;
    const char* where;
    const char* shadowStatus;  // RegisterForShadow's result, for the shadow PEIM
  };
  // The PEIMs of the second toolchain leave no log record: where they ran is their own line on COM1.
  const Expected expected[] = {{"apriori", "in place", nullptr},
                               {"producer", "in place", nullptr},
                               {"lld-xip", nullptr, nullptr},
                               {"shadow", "in place", "0x00000000"},
                               {"memory", "in place", nullptr},
                               {"shadow", "from memory", "0x80000014"},
                               {"compressed", "from memory", nullptr},
                               {"lld-moved", nullptr, nullptr},
                               {"consumer", "from memory", nullptr}};
  ASSERT_EQ(ran.size(), std::size(expected)) << report;
  for (size_t i = 0; i < ran.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(ran[i]);
    EXPECT_NE(ran[i].find(std::string("(") + e.name + ":"), std::string::npos);
    if (e.where == nullptr) continue;
    EXPECT_NE(ran[i].find(std::string("(") + e.where + ")"), std::string::npos);
    // What runs in place runs at the entry point the image tools laid out.
    if (std::string(e.where) == "in place") {
      EXPECT_NE(ran[i].find("entry point " + entry[e.name] + " "), std::string::npos);
    }
    if (e.shadowStatus != nullptr) {
      EXPECT_NE(ran[i].find(std::string("RegisterForShadow ") + e.shadowStatus), std::string::npos);
    }
  }
}

// The PEIMs of the second toolchain report where their image runs: the one rebased for its place in
// the volume in place (before memory, at the image base its file offsets allow), the one at lld-link's
// default file alignment from a copy in permanent memory.
TEST(DispatcherBoot, SecondToolchainPeimsRunInPlaceAndFromMemory) {
  std::string report;
  EXPECT_EQ(sim::boot::RunHostedBoot(&report), 0) << report;
  std::map<std::string, std::string> entry = Entries();
  // lld-link puts the entry point at RVA 0x1000.
  char inPlace[80];
  std::snprintf(inPlace, sizeof inPlace, "lld-link PEIM (file alignment 0x1000) running at 0x%08lX\n",
                std::stoul(entry["lld-xip"], nullptr, 16) - 0x1000);
  EXPECT_NE(report.find(inPlace), std::string::npos) << report;
  const std::string moved = "lld-link PEIM (file alignment 0x200) running at 0x";
  size_t at = report.find(moved);
  ASSERT_NE(at, std::string::npos) << report;
  unsigned long base = std::stoul(report.substr(at + moved.size(), 8), nullptr, 16);
  EXPECT_GE(base, 0x00100000ul);  // the simulated permanent memory
  EXPECT_LT(base, 0x04000000ul);
  EXPECT_EQ(base % 0x1000, 0u);
  EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
}

}  // namespace
