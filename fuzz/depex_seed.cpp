// SPDX-License-Identifier: MIT
// Writes a starting corpus for the depex fuzz target into the folder it is given: typical programs
// (single PUSH, AND and OR chains, NOT, TRUE and FALSE), programs with forbidden opcodes, and one that
// fills the 256-entry stack. Byte 0 of each input says which GUIDs count as installed.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_corpus.h"
#include "pi/fv.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Push(uint8_t id) {
  Bytes b{EFI_DEP_PUSH, id};
  for (int i = 1; i < 16; ++i) b.push_back(uint8_t(0x40 + i));
  return b;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void Write(fuzzseed::Corpus& corpus, uint8_t installed, const Bytes& program) {
  Bytes input{installed};
  input.insert(input.end(), program.begin(), program.end());
  corpus.Add(input);
}

}  // namespace

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  const Bytes kAnd{EFI_DEP_AND}, kOr{EFI_DEP_OR}, kNot{EFI_DEP_NOT}, kEnd{EFI_DEP_END}, kTrue{EFI_DEP_TRUE},
      kFalse{EFI_DEP_FALSE}, kSor{EFI_DEP_SOR}, kBefore{EFI_DEP_BEFORE};
  Write(corpus, 0x01, Join({Push(0), kEnd}));
  Write(corpus, 0x03, Join({Push(0), Push(1), kAnd, kEnd}));
  Write(corpus, 0x02, Join({Push(0), Push(1), kOr, kEnd}));
  Write(corpus, 0x05, Join({Push(0), Push(1), kAnd, Push(2), kOr, kNot, kEnd}));
  Write(corpus, 0x00, Join({kTrue, kFalse, kOr, kEnd}));
  Write(corpus, 0xFF, Join({kSor, Push(3), kEnd}));
  Write(corpus, 0xFF, Join({kBefore, Push(3), kEnd}));
  Write(corpus, 0xFF, kEnd);
  Bytes full;
  for (int i = 0; i < 256; ++i) full = Join({full, Push(uint8_t(i))});
  for (int i = 0; i < 255; ++i) full.push_back(EFI_DEP_AND);
  full.push_back(EFI_DEP_END);
  Write(corpus, 0xFF, full);
  return corpus.Status();
}
