// SPDX-License-Identifier: MIT
// The status output of a simulated run, decoded like a captured one.
#pragma once

#include <string>

namespace sim {

// Checkpoints (port 0x80), tags (port 0xE0) and COM1 text of the run so far, grouped into the reports
// that made them, with code, tag and meaning; one entry per line.
std::string StatusOutputTimeline();

}  // namespace sim
