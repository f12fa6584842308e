// SPDX-License-Identifier: MIT
// The dispatcher on real images: the hosted boot runs the dispatch PEIMs' TE images in place from its
// boot volume, apriori PEIM first and the consumer in the second pass, each at the entry point the
// image tools laid out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/boot/hosted_boot.h"

#if __has_include("keel/dispatch_volume.h")
#include "keel/dispatch_volume.h"
#endif

namespace {

#ifdef KEEL_DISPATCH_VOLUME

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

TEST(DispatcherBoot, ReportShowsOrderAndEntryPoints) {
  std::map<std::string, std::string> entry = Entries();
  ASSERT_EQ(entry.size(), 4u);
  std::string report;
  EXPECT_EQ(sim::boot::RunHostedBoot(&report), 1);  // no PEIM installs memory: the fatal end
  size_t section = report.find("== PEIM dispatch ==");
  ASSERT_NE(section, std::string::npos) << report;
  std::string dispatch = report.substr(section, report.find("== ", section + 3) - section);
  // Volume order is consumer, producer, shadow, apriori; the apriori PEIM runs first despite a depex
  // nobody satisfies, and the consumer waits for the producer's PPI until the second pass.
  const char* order[][2] = {{" 1. ", "apriori"}, {" 2. ", "producer"}, {" 3. ", "shadow"}, {" 4. ", "consumer"}};
  size_t at = 0;
  for (const auto& [number, name] : order) {
    size_t line = dispatch.find(std::string(number), at);
    ASSERT_NE(line, std::string::npos) << dispatch;
    size_t next = dispatch.find("\n", dispatch.find("\n", line) + 1);
    std::string lines = dispatch.substr(line, next - line);
    EXPECT_NE(lines.find(std::string("(") + name + ":"), std::string::npos) << lines;
    EXPECT_NE(lines.find("entry point " + entry[name]), std::string::npos) << lines << " want " << entry[name];
    at = next;
  }
  EXPECT_EQ(dispatch.find(" 5. "), std::string::npos) << dispatch;
  EXPECT_NE(dispatch.find("RegisterForShadow 0x00000000"), std::string::npos) << dispatch;
}

#endif

}  // namespace
