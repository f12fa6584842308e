// SPDX-License-Identifier: MIT
// The hosted boot's dispatch PEIMs: the boot volume that carries them and the report section that shows
// the order they ran in and the entry point each ran at.
#pragma once

#include <string>

#include "sim/boot/hosted_boot.h"

namespace sim::boot {

// SEC's options for the hosted boot: the volume of dispatch PEIMs the firmware build made, mapped at
// the address its images were laid out for; without that volume, SEC's minimal empty volume.
HostedSec::Options DispatchVolumeOptions();

// One line per "PEIM" performance record, in the order the dispatcher ran them: the file name, and the
// entry point and RegisterForShadow status the PEIM itself logged (dispatch log HOBs).
std::string DispatchSection(const BootOutcome& outcome);

}  // namespace sim::boot
