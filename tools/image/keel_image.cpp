// SPDX-License-Identifier: MIT
// keel-image: image conversion for the firmware build.
//   keel-image elf2pe [--subsystem N] [--align N] [--base ADDRESS] IN.elf OUT    PE32 (i386) or PE32+ (x86-64)
//   keel-image pe2te [--base ADDRESS] IN OUT                                       TE from PE32 / PE32+
//   keel-image rebase IN OUT ADDRESS                                               relocate for ADDRESS
//   keel-image info IN                                                             headers, sections, relocations
// ADDRESS is where the file's first byte will lie: the MS-DOS header of a PE image, the TE header of a
// TE image. The same input always gives the same output bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fw/cli.h"
#include "tools/image/pe_lib.h"

namespace {

using fwtool::Cli;
using peimage::Bytes;

const char kUsage[] =
    "usage: keel-image elf2pe [--subsystem N] [--align N] [--base ADDRESS] IN.elf OUT\n"
    "       keel-image pe2te [--base ADDRESS] IN OUT\n"
    "       keel-image rebase IN OUT ADDRESS\n"
    "       keel-image info IN\n"
    "  elf2pe  i386 PIE to PE32, x86-64 PIE to PE32+ (file offset = RVA, base relocations kept)\n"
    "  pe2te   PE32 or PE32+ to TE (RVAs kept); --base places it to run in place\n"
    "  rebase  applies the base relocations for the file's first byte to lie at ADDRESS\n"
    "  info    machine, entry point, image base, sections and relocations\n";

int Main(const Cli& cli, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return cli.Usage("no command given");
  const std::string cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return cli.Help();
  if (cmd != "elf2pe" && cmd != "pe2te" && cmd != "rebase" && cmd != "info")
    return cli.Usage("unknown command '" + cmd + "'");
  std::vector<std::string> pos;
  peimage::ElfOptions elfOptions;
  bool haveBase = false;
  uint64_t base = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return cli.Help();
    if (a == "--subsystem" || a == "--align" || a == "--base") {
      if (i + 1 >= args.size()) return cli.Usage(a + " needs a value");
      auto v = fwtool::ParseNumber(args[i + 1]);
      if (!v) return cli.Usage(a + ": " + v.error());
      if (a == "--subsystem") {
        if (*v > 0xFFFF) return cli.Usage("--subsystem out of range");
        elfOptions.subsystem = uint16_t(*v);
      } else if (a == "--align") {
        if (*v > 0xFFFFFFFF) return cli.Usage("--align out of range");
        elfOptions.alignment = uint32_t(*v);
      } else {
        haveBase = true;
        base = *v;
      }
      ++i;
    } else if (a.size() > 1 && a[0] == '-') {
      return cli.Usage("unknown option " + a);
    } else {
      pos.push_back(a);
    }
  }
  const size_t wanted = cmd == "info" ? 1 : cmd == "rebase" ? 3 : 2;
  if (pos.size() != wanted)
    return cli.Usage(cmd + " takes " + std::to_string(wanted) + " argument" + (wanted > 1 ? "s" : "") + ", not " +
                     std::to_string(pos.size()));
  if (cmd == "rebase") {
    auto v = fwtool::ParseNumber(pos[2]);
    if (!v) return cli.Usage("rebase ADDRESS: " + v.error());
    base = *v;
    haveBase = true;
  }
  auto in = fwtool::ReadInputFile(pos[0]);
  if (!in) return cli.Fail(in.error());
  if (cmd == "info") {
    peimage::ImageSummary s;
    if (auto st = peimage::Decode(*in, &s); !st) return cli.Fail(pos[0] + ": " + st.error);
    std::fputs(peimage::FormatSummary(s).c_str(), stdout);
    return fwtool::kExitOk;
  }
  Bytes out;
  peimage::Status st;
  if (cmd == "elf2pe") {
    st = peimage::ElfToPe(*in, elfOptions, &out);
  } else if (cmd == "pe2te") {
    st = peimage::PeToTe(*in, &out);
  } else {
    out = *in;
  }
  if (st && haveBase) st = peimage::Rebase(out, base);
  if (!st) return cli.Fail(pos[0] + ": " + st.error);
  if (auto w = fwtool::WriteFile(pos[1], out); !w) return cli.Fail(w.error());
  return fwtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return Cli("keel-image", kUsage).Run(Main, argc, argv); }
