// SPDX-License-Identifier: MIT
// keel-hosted-boot: boots the foundation on the simulated machine and prints what happened.
#include <cstdio>
#include <string>

#include "sim/boot/hosted_boot.h"

int main() {
  std::string report;
  int status = sim::boot::RunHostedBoot(&report);
  std::fputs(report.c_str(), stdout);
  return status;
}
