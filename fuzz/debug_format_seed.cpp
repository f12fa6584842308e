// SPDX-License-Identifier: MIT
// Writes a starting corpus for the debug_format fuzz target into the folder it is given: typical debug
// messages, assertion and string records, in both argument modes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_corpus.h"

namespace {

void Write(fuzzseed::Corpus& corpus, uint8_t mode, uint8_t room, const std::vector<uint32_t>& slots,
           const std::string& text) {
  std::vector<uint8_t> bytes{mode, room};
  for (size_t i = 0; i < 24; ++i) {
    uint32_t v = i < slots.size() ? slots[i] : 0;
    for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(v >> (8 * b)));
  }
  bytes.insert(bytes.end(), text.begin(), text.end());
  corpus.Add(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  // Plain formats, numbers only.
  Write(corpus, 0, 255, {16, 0x7F000}, "%d pages at %08x\n");
  Write(corpus, 0, 255, {0xFFFFFFFF, 0xFFFFFFFF, 5}, "%lX %ld %5d %05d %-5d %*d %c%c %%");
  Write(corpus, 0, 255, {0x8000000E, 0x20000001, 0xC0000000, 0xA0000002}, "%r %r %r %r");
  Write(corpus, 0, 8, {0xFFFFFFFF, 7}, "%*d%99d%2147483648d");
  Write(corpus, 0, 255, {1, 2, 3}, "%l%d %q %u %0 %12");
  // Pointer conversions.
  Write(corpus, 1, 255, {40, 80, 120, 200}, "%a: %s %S %g %G");
  Write(corpus, 1, 12, {3, 0}, "%G %s");
  // Records: debug message, assertion, string.
  Write(corpus, 2, 255, {16, 0x7F000}, "%d pages at %08x\n");
  Write(corpus, 3, 255, {1, 2}, std::string("pool.c\0Size > 0\0", 16));
  Write(corpus, 4, 255, {42, 7}, std::string(12, '\0') + "pool.c" + std::string(1, '\0') + "x");
  Write(corpus, 7, 255, {0x01, 0x10}, "");
  Write(corpus, 7, 255, {0x00, 0x20}, "");
  return corpus.Status();
}
