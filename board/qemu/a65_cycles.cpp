// SPDX-License-Identifier: MIT
// Checks a capture of port 0xA65 for whole cycles of the foundation's fatal signal:
//   keel-a65-cycles CAPTURE N
// One cycle: twice { three times { 0x00 once, 0x03 500,000 times, 0x00 500,000 times }, 0x00 800,000
// times }, then 0x00 1,200,000 times. The signal starts at the single 0x00 in front of the first 0x03
// (whatever the board wrote to the port before stays ahead of it). Exit 0 when N whole cycles follow.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: keel-a65-cycles CAPTURE CYCLES\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long cycles = std::strtol(argv[2], nullptr, 10);

  std::vector<unsigned char> want;
  auto emit = [&](unsigned char b, size_t n) { want.insert(want.end(), n, b); };
  for (long c = 0; c < cycles; ++c) {
    for (int g = 0; g < 2; ++g) {
      for (int burst = 0; burst < 3; ++burst) {
        emit(0x00, 1);
        emit(0x03, 500000);
        emit(0x00, 500000);
      }
      emit(0x00, 800000);
    }
    emit(0x00, 1200000);
  }

  size_t first3 = 0;
  while (first3 < bytes.size() && bytes[first3] != 0x03) ++first3;
  if (first3 == bytes.size() || first3 == 0 || bytes[first3 - 1] != 0x00) {
    std::fprintf(stderr, "keel-a65-cycles: no start of the signal in %zu bytes\n", bytes.size());
    return 1;
  }
  size_t start = first3 - 1;
  if (bytes.size() - start < want.size()) {
    std::fprintf(stderr, "keel-a65-cycles: %zu bytes after the start, %zu needed\n", bytes.size() - start, want.size());
    return 1;
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (bytes[start + i] != want[i]) {
      std::fprintf(stderr, "keel-a65-cycles: byte %zu of the signal is 0x%02x, expected 0x%02x\n", i, bytes[start + i],
                   want[i]);
      return 1;
    }
  }
  std::printf("keel-a65-cycles: %ld whole cycles from byte %zu\n", cycles, start);
  return 0;
}
