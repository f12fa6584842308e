// SPDX-License-Identifier: MIT
// Port accesses the firmware made, as recorded by the simulated machine, in a form tests compare.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/machine.h"

namespace peitest {

struct Io {
  bool write;
  uint16_t port;
  int width;
  uint32_t value;
  bool operator==(const Io&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Io& a) {
  return o << (a.write ? "out" : "in") << a.width * 8 << "(0x" << std::hex << a.port << ", 0x" << a.value << std::dec
           << ")";
}

inline Io Out(uint16_t port, uint32_t value, int width = 1) { return {true, port, width, value}; }
// A read; the value is not compared when matching with SameAccesses.
inline Io In(uint16_t port, int width = 1) { return {false, port, width, 0}; }

// Accesses to ports first..last, from position `from` of the machine's log.
inline std::vector<Io> IoBetween(uint16_t first, uint16_t last, size_t from = 0) {
  std::vector<Io> out;
  const auto& log = sim::M().ioLog;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].port >= first && log[i].port <= last)
      out.push_back({log[i].write, log[i].port, log[i].width, log[i].write ? log[i].value : 0});
  return out;
}

}  // namespace peitest
