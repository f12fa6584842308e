// SPDX-License-Identifier: MIT
// keel-image: image conversion for the firmware build.
//   keel-image elf2pe [--subsystem N] [--align N] [--base ADDRESS] IN.elf OUT    PE32 (i386) or PE32+ (x86-64)
//   keel-image pe2te [--base ADDRESS] IN OUT                                       TE from PE32 / PE32+
//   keel-image rebase IN OUT ADDRESS                                               relocate for ADDRESS
//   keel-image info IN                                                             headers, sections, relocations
// ADDRESS is where the file's first byte will lie: the MS-DOS header of a PE image, the TE header of a
// TE image. The same input always gives the same output bytes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/image/pe_lib.h"

namespace {

using peimage::Bytes;

int Usage() {
  std::cerr << "usage: keel-image elf2pe [--subsystem N] [--align N] [--base ADDRESS] IN.elf OUT\n"
               "       keel-image pe2te [--base ADDRESS] IN OUT\n"
               "       keel-image rebase IN OUT ADDRESS\n"
               "       keel-image info IN\n";
  return 2;
}

int Fail(const std::string& why) {
  std::cerr << "keel-image: " << why << "\n";
  return 1;
}

bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string cmd = args[0];
  std::vector<std::string> pos;
  peimage::ElfOptions elfOptions;
  bool haveBase = false;
  uint64_t base = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--subsystem" || a == "--align" || a == "--base") {
      uint64_t v;
      if (i + 1 >= args.size() || !ParseNumber(args[i + 1], &v)) return Fail(a + " needs a number");
      if (a == "--subsystem") {
        if (v > 0xFFFF) return Fail("subsystem out of range");
        elfOptions.subsystem = uint16_t(v);
      } else if (a == "--align") {
        if (v > 0xFFFFFFFF) return Fail("alignment out of range");
        elfOptions.alignment = uint32_t(v);
      } else {
        haveBase = true;
        base = v;
      }
      ++i;
    } else if (a.size() > 1 && a[0] == '-') {
      return Fail("unknown option " + a);
    } else {
      pos.push_back(a);
    }
  }

  Bytes in, out;
  if (cmd == "info") {
    if (pos.size() != 1) return Usage();
    if (!ReadFile(pos[0], &in)) return Fail("cannot read " + pos[0]);
    peimage::ImageSummary s;
    if (auto st = peimage::Decode(in, &s); !st) return Fail(pos[0] + ": " + st.error);
    std::cout << peimage::FormatSummary(s);
    return 0;
  }
  if (cmd == "rebase") {
    if (pos.size() != 3 || !ParseNumber(pos[2], &base)) return Usage();
    haveBase = true;
  } else if (cmd != "elf2pe" && cmd != "pe2te") {
    return Usage();
  } else if (pos.size() != 2) {
    return Usage();
  }
  if (!ReadFile(pos[0], &in)) return Fail("cannot read " + pos[0]);
  peimage::Status st;
  if (cmd == "elf2pe") {
    st = peimage::ElfToPe(in, elfOptions, &out);
  } else if (cmd == "pe2te") {
    st = peimage::PeToTe(in, &out);
  } else {
    out = in;
  }
  if (st && haveBase) st = peimage::Rebase(out, base);
  if (!st) return Fail(pos[0] + ": " + st.error);
  if (!WriteFile(pos[1], out)) return Fail("cannot write " + pos[1]);
  return 0;
}
