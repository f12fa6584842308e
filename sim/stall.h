// SPDX-License-Identifier: MIT
// A Stall PPI for hosted runs: it waits no real time but advances the simulated clock
// (Machine::clockUs) and records each stall, so tests see exactly how long the firmware waited.
#pragma once

#include "pi/pei_services.h"

namespace sim {

// A descriptor (PPI, end of list) for the Stall PPI, to install with InstallPpi.
EFI_PEI_PPI_DESCRIPTOR* StallPpiDescriptor();

}  // namespace sim
