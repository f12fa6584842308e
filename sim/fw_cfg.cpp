// SPDX-License-Identifier: MIT
// The simulated firmware configuration interface (see FwCfg in machine.h).
#include "sim/machine.h"

namespace sim {

uint32_t FwCfg::Read(uint16_t port, int width) {
  if (!present || port != kDataPort) return 0xFFFFFFFFu >> (32 - 8 * width);
  std::vector<uint8_t> bytes;
  if (auto it = items.find(selected); it != items.end()) {
    bytes = it->second;
  } else if (selected == 0x0000) {
    bytes = {'Q', 'E', 'M', 'U'};
  } else if (selected == 0x0003) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(ramSize >> (8 * i)));
  }
  // The data port is byte wide: a wider read gets one byte, as from QEMU's port.
  uint8_t b = position < bytes.size() ? bytes[position] : 0;
  ++position;
  return b;
}

void FwCfg::Write(uint16_t port, int width, uint32_t value) {
  if (!present || port != kSelectorPort) return;
  selected = uint16_t(value);
  position = 0;
  ++selections;
}

}  // namespace sim
