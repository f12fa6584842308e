// SPDX-License-Identifier: MIT
// The 8254 timer and port 0x61: counter programming and the tones the speaker made.
#include <cstdint>

#include "sim/machine.h"

namespace sim {

uint32_t PitSpeaker::Read(uint16_t port, int width) {
  if (port == 0x61) return portB;
  return 0;  // counter read-back is not modelled
}

void PitSpeaker::Write(uint16_t port, int width, uint32_t value) {
  uint8_t v = uint8_t(value);
  if (port == 0x61) {
    portB = v & 0x0F;  // bits 4-7 are status and read-only
    Update();
    return;
  }
  writes.push_back({port, v});
  if (port == 0x43) {
    unsigned select = v >> 6;
    if (select == 3) return;  // read-back command
    unsigned access = (v >> 4) & 3;
    if (access == 0) return;  // counter latch
    Counter& c = counter[select];
    c.access = uint8_t(access);
    c.mode = (v >> 1) & 7;
    if (c.mode > 5) c.mode &= 3;  // modes 6 and 7 are 2 and 3
    c.bcd = v & 1;
    c.loaded = false;
    c.highNext = false;
    Update();
    return;
  }
  Counter& c = counter[port - 0x40];
  switch (c.access) {
    case 1:
      c.reload = v;
      c.loaded = true;
      break;
    case 2:
      c.reload = uint16_t(v << 8);
      c.loaded = true;
      break;
    case 3:
      if (!c.highNext) {
        c.low = v;
        c.highNext = true;
      } else {
        c.reload = uint16_t(c.low | (v << 8));
        c.highNext = false;
        c.loaded = true;
      }
      break;
    default:
      break;  // no control word yet: the byte is lost
  }
  Update();
}

bool PitSpeaker::Sounding() const {
  const Counter& c = counter[2];
  return (portB & 3) == 3 && c.loaded && c.mode == 3;
}

void PitSpeaker::Update() {
  bool open = !tones.empty() && tones.back().offUs == UINT64_MAX;
  bool sounding = Sounding();
  uint16_t divisor = counter[2].reload;
  if (open && (!sounding || tones.back().divisor != divisor)) {
    tones.back().offUs = *clockUs_;
    open = false;
  }
  if (sounding && !open) tones.push_back({divisor, *clockUs_, UINT64_MAX});
}

}  // namespace sim
