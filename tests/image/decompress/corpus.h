// SPDX-License-Identifier: MIT
// Test data shared by the decompression and compression tests: a small corpus of typical and edge-size
// inputs, an MSB-first bit writer for hand-made EFI streams, and .lzma streams made by the xz command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

// The firmware build's PE32 and TE images (none in the fuzzing build).
#include "keel/test_images.h"

namespace corpus {

struct Sample {
  std::string name;
  std::vector<uint8_t> data;
};

inline std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed | 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 24);
  }
  return v;
}

// Word salad with a skewed word choice, like text.
inline std::vector<uint8_t> Text(size_t n, uint32_t seed = 7) {
  static const char* const kWords[] = {"the",   "volume", "section", "firmware", "memory", "of",   "and",
                                       "image", "PEIM",   "boot",    "decoder",  "table",  "a",    "is",
                                       "HOB",   "list",   "to",      "pages",    "in",     "LZMA", "\n"};
  std::vector<uint8_t> v;
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    uint32_t r = (x >> 16) % 441;
    size_t w = 0;
    while ((w + 1) * (w + 1) <= r) ++w;  // favours the later words of the list
    const char* s = kWords[20 - w];
    v.insert(v.end(), s, s + std::char_traits<char>::length(s));
    v.push_back(' ');
  }
  v.resize(n);
  return v;
}

inline std::vector<uint8_t> ReadFile(const std::string& path, size_t limit = SIZE_MAX) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (v.size() > limit) v.resize(limit);
  return v;
}

// The running test program is one of this project's own ELF images.
inline std::vector<uint8_t> OwnImage(size_t limit) { return ReadFile("/proc/self/exe", limit); }

inline std::vector<Sample> All() {
  std::vector<Sample> c;
  c.push_back({"empty", {}});
  c.push_back({"one_byte", {0x5A}});
  c.push_back({"text_4095", Text(4095)});
  c.push_back({"text_4096", Text(4096)});
  c.push_back({"text_4097", Text(4097)});
  c.push_back({"text_200k", Text(200000)});
  c.push_back({"zeros_64k", std::vector<uint8_t>(65536, 0)});
  c.push_back({"random_64k", Random(65536, 99)});
  c.push_back({"own_elf_256k", OwnImage(256 * 1024)});
#if KEEL_TEST_IMAGES_BUILT
  for (const Sample& image : {Sample{"pei_core_pe32", ReadFile(KEEL_PEI_CORE_PE32)},
                              Sample{"test_peim_te", ReadFile(KEEL_TEST_PEIM_TE)}}) {
    if (!image.data.empty()) c.push_back(image);
  }
#endif
  // About 1 MiB of mixed content: text, the program image, random and zero runs.
  std::vector<uint8_t> mix = Text(400000, 3);
  std::vector<uint8_t> elf = OwnImage(400000);
  mix.insert(mix.end(), elf.begin(), elf.end());
  std::vector<uint8_t> rnd = Random(100000, 5);
  mix.insert(mix.end(), rnd.begin(), rnd.end());
  mix.resize(1 << 20, 0);
  c.push_back({"mixed_1m", mix});
  return c;
}

// MSB-first bit writer for hand-made EFI streams.
class Bits {
 public:
  Bits& Put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      if (fill_ == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= uint8_t(0x80 >> fill_);
      fill_ = (fill_ + 1) & 7;
    }
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int fill_ = 0;
};

inline void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// CompSize (the bit stream's length unless given), OrigSize, bit stream.
inline std::vector<uint8_t> EfiStream(const Bits& bits, uint32_t origSize, int64_t compSize = -1) {
  std::vector<uint8_t> v(8);
  PutLe32(v, 0, compSize < 0 ? uint32_t(bits.Bytes().size()) : uint32_t(compSize));
  PutLe32(v, 4, origSize);
  v.insert(v.end(), bits.Bytes().begin(), bits.Bytes().end());
  return v;
}

// `xz --format=lzma` with the given --lzma1 option string. xz writes "size unknown" and an end marker;
// with realSize the header's size field is replaced by the real length.
inline std::vector<uint8_t> XzLzma(const std::vector<uint8_t>& data, const std::string& lzma1, bool realSize) {
  char in[] = "/tmp/keel-xz-XXXXXX";
  int fd = mkstemp(in);
  if (fd < 0) return {};
  if (!data.empty() && write(fd, data.data(), data.size()) != ssize_t(data.size())) return {};
  close(fd);
  std::string cmd = "xz --format=lzma --lzma1=" + lzma1 + " -c " + in;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<uint8_t> out;
  if (p != nullptr) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.insert(out.end(), buf, buf + n);
    if (pclose(p) != 0) out.clear();
  }
  unlink(in);
  if (realSize && out.size() >= 13) {
    uint64_t s = data.size();
    for (int i = 0; i < 8; ++i) out[5 + i] = uint8_t(s >> (8 * i));
  }
  return out;
}

}  // namespace corpus
