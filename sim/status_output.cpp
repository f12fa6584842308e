// SPDX-License-Identifier: MIT
// The status output of a simulated run as one timeline: checkpoints, tags and COM1 text decoded from
// the machine's port log.
#include "sim/status_output.h"

#include "sim/machine.h"
#include "tools/trace/trace_decode.h"

namespace sim {

std::string StatusOutputTimeline() {
  keeltrace::Timeline timeline;
  const Machine& m = M();
  for (const IoAccess& a : m.ioLog)
    if (a.write) timeline.PortWrite(a.port, a.width, a.value);
  timeline.Finish();
  std::string text = timeline.Render();
  if (text.empty()) text = "(nothing)\n";
  if (m.ioLog.size() >= m.ioLogLimit) text += "(the port log is full: later output is not shown)\n";
  return text;
}

}  // namespace sim
