// SPDX-License-Identifier: MIT
// Writes a starting corpus for the cmos_manager fuzz target: CMOS as a fresh RTC holds it, with and
// without defaults, under each platform state, followed by operation sequences that reach every
// operation, buffer mode and the move into memory.
#include <cstdint>
#include <vector>

#include "fuzz/seed_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The two banks: the clock at 2024-12-31 23:59:58 (BCD), register D's battery bit, then `managed`
// in 0x40-0xBF.
Bytes Banks(uint8_t managed) {
  Bytes b(256, 0);
  const uint8_t clock[] = {0x58, 0, 0x59, 0, 0x23, 0, 0x02, 0x31, 0x12, 0x24, 0x26, 0x02, 0x00, 0x80};
  for (unsigned i = 0; i < sizeof(clock); ++i) b[i] = clock[i];
  b[0x32] = 0x20;
  for (unsigned r = 0x40; r <= 0xBF; ++r) b[r] = managed;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  // Opcodes (mod 16): 0 pre-memory entry, 1 read value, 2 write value, 3 buffer mode, 4 load defaults,
  // 5 checksum, 6 set status, 7 clear status, 8 GetTime, 9 SetTime, 10 manager dword, 11 reads,
  // 12 register access, 13 move and post-memory, 14 post-memory, 15 clock tick / battery.
  const Bytes sequences[] = {
      {0, 1, 0x78, 0x83, 2, 0x88, 0x82, 0x5D, 5, 8, 11, 0x40, 0},
      {0, 3, 4, 2, 0x88, 0x82, 0x5D, 1, 0x88, 0x82, 12, 0, 0xBF, 0, 0xFF, 0x11, 13, 1, 0x88, 0x82},
      {0, 6, 0x00, 0x20, 0, 0, 2, 0x78, 0x83, 0x3C, 7, 0x00, 0x20, 0, 0, 4, 14},
      {0, 9, 0xE8, 0x07, 2, 29, 12, 0, 0, 8, 15, 1, 8, 10, 0x78, 0x56, 0x34, 0x12},
      {0, 3, 8, 3, 4, 13, 2, 0x48, 0x84, 0x0A, 11, 0x48, 0},
  };
  const uint8_t flags[] = {0x01 | 0x04, 0x01 | 0x04 | 0x08 | 0x80, 0x04, 0x01 | 0x02 | 0x04, 0x01 | 0x10 | 0x20};
  for (uint8_t managed : {uint8_t(0x00), uint8_t(0xFF)})
    for (uint8_t f : flags)
      for (const Bytes& ops : sequences) {
        Bytes input = Banks(managed);
        input.push_back(f);
        input.insert(input.end(), ops.begin(), ops.end());
        corpus.Add(input);
      }
  return corpus.Status();
}
