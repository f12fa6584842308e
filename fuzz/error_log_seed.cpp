// SPDX-License-Identifier: MIT
// Writes a starting corpus for the error_log fuzz target: codes reported before and after the
// numbered-variable service exists, flushes, a full log, failures of Set and Get, and stored values
// of odd sizes.
#include <cstdint>
#include <vector>

#include "fuzz/seed_corpus.h"

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  // Byte 0 bit 0: the flush registered first. Opcodes (mod 6): 0/1 report (value index; bit 7: the
  // direct form 0x038081xx with the next byte, bit 6: a progress code), 2 failures (Set, Get bit
  // masks), 3 install the service, 4 flush, 5 a stored value (slot or overflow, size, bytes).
  const std::vector<std::vector<uint8_t>> inputs = {
      {1, 0, 0, 0, 1, 3, 0, 2},
      {0, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7},
      {1, 0x80, 0x48, 0x80, 0x11, 3, 4, 4},
      {0, 3, 2, 0x05, 0x00, 0, 0, 0, 1, 2, 0x00, 0x04, 0, 2, 4},
      {1, 0, 0, 5, 0, 3, 0x44, 0, 0x55, 3, 0, 1},
      {0, 0x40, 0, 3, 0xC0, 0x55, 4},
  };
  for (const auto& input : inputs) corpus.Add(input);
  return corpus.Status();
}
