// SPDX-License-Identifier: MIT
// The hosted boot: the foundation booted by the hosted SEC on the simulated machine, and its report,
// made of sections printed in a fixed order.
#pragma once

#include <string>
#include <vector>

#include "sim/sec.h"

namespace sim::boot {

// What a report section is made from: the machine, SEC and how the boot ended.
struct BootOutcome {
  const HostedSec* sec;
  std::string haltReason;  // "" when CoreEntry returned
  int fatalCycles;         // whole cycles of the fatal signal seen on port 0xA65
};

// One section of the report: a title line and its text.
struct Section {
  const char* title;
  std::string (*render)(const BootOutcome& outcome);
};

// The report sections in print order.
const std::vector<Section>& ReportSections();

// The HOB list from its PHIT, one HOB per line (type, length, and its fields); bounded by the PHIT's
// end of list, so a damaged list ends the dump instead of running on.
std::string DumpHobList(const EFI_HOB_HANDOFF_INFO_TABLE* phit);

// A GUID in registry form, with the name of the ones the foundation knows.
std::string GuidText(const EFI_GUID& g);

// Whole fatal-signal cycles after which the hosted boot stops.
constexpr int kFatalCyclesToRecognise = 2;

// Boots from the volume the options give, writes the report to *out and returns the exit status: 0 when
// the boot reached DXE, 1 when it ended in the fatal signal, 2 for any other end.
int RunHostedBoot(std::string* out, HostedSec::Options options);
// The same from the hosted boot volume the firmware build made (DispatchVolumeOptions).
int RunHostedBoot(std::string* out);

}  // namespace sim::boot
