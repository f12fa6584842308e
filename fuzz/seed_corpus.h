// SPDX-License-Identifier: MIT
// What the seed programs (fuzz/NAME_seed.cpp) share: the corpus folder named on their command line and
// the numbered seed files they write into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace fuzzseed {

class Corpus {
 public:
  // The folder is the first argument; without one the usage is printed and ok() is false.
  Corpus(int argc, char** argv) {
    if (argc >= 2)
      dir_ = argv[1];
    else
      std::fprintf(stderr, "usage: %s CORPUS_DIR [FILE...]\n", argv[0]);
  }
  bool ok() const { return !dir_.empty(); }

  // Writes the next seed file, seed-N.
  void Add(const std::vector<uint8_t>& input) {
    std::string path = dir_ + "/seed-" + std::to_string(next_++);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      failed_ = true;
    }
  }

  // The program's exit status: 2 without a folder, 1 when a seed could not be written.
  int Status() const { return !ok() ? 2 : failed_ ? 1 : 0; }

 private:
  std::string dir_;
  int next_ = 0;
  bool failed_ = false;
};

}  // namespace fuzzseed
