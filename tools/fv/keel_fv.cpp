// SPDX-License-Identifier: MIT
// keel-fv: makes a firmware volume from FFS files.
#include <cstdio>
#include <functional>

#include "tools/fw/fwtool.h"
#include "tools/image/pe_lib.h"

using namespace fwtool;

namespace {

const char kUsage[] =
    "usage: keel-fv -o OUT [options] [--align N] FFS-FILE...\n"
    "  --size N            total size (default: the smallest multiple of the block size that fits)\n"
    "  --block-size N      block size of the block map (default 4K)\n"
    "  --name GUID         volume name, kept in an extended header\n"
    "  --erase-polarity 0|1  value of erased flash bits (default 1: free space is 0xFF)\n"
    "  --attributes A      volume attributes, a number or names joined by commas (default\n"
    "                      read-enabled-cap,read-status,sticky-write,memory-mapped); the erase\n"
    "                      polarity and alignment bits are always set by the tool\n"
    "  --base ADDR | --end ADDR   address of the volume's first byte, or one past its last; the PE32\n"
    "                      and TE images of SEC, PEI core and PEIM files are then rebased for the\n"
    "                      address they land at, so they run in place\n"
    "  --no-rebase         keep the images as they are\n"
    "  --file-align N      least data alignment of every file (default 8)\n"
    "  --align N           data alignment of the next FFS file only (above its own attribute)\n"
    "  --map FILE          write where each file went\n"
    "  --guid-names FILE   more GUID names\n"
    "A file named gEfiFirmwareVolumeTopFileGuid ends at the last byte of the volume.\n";

}  // namespace

int Main(const Cli& cli, int argc, char** argv) {
  Args args(argc, argv);
  FvSpec spec;
  std::string out, mapPath, nameText, polarityText = "1", attrText, v;
  std::vector<std::string> paths;
  std::vector<uint32_t> aligns;
  uint32_t nextAlign = 0;
  GuidNames names;
  bool rebase = true;
  // Options with a number; each fills its field.
  struct NumOpt {
    const char* name;
    std::function<Status(uint64_t)> set;
  };
  const NumOpt numeric[] = {
      {"--size", [&](uint64_t n) { spec.size = n; return Success(); }},
      {"--block-size", [&](uint64_t n) -> Status {
         if (n > 0xFFFFFFFFull) return fwtool::Fail("--block-size too large");
         spec.blockSize = uint32_t(n);
         return Success();
       }},
      {"--base", [&](uint64_t n) { spec.base = n; return Success(); }},
      {"--end", [&](uint64_t n) { spec.end = n; return Success(); }},
      {"--file-align", [&](uint64_t n) -> Status {
         if (n > 65536) return fwtool::Fail("--file-align too large");
         spec.fileAlignment = uint32_t(n);
         return Success();
       }},
      {"--align", [&](uint64_t n) -> Status {
         if (n > 65536) return fwtool::Fail("--align too large");
         nextAlign = uint32_t(n);
         return Success();
       }},
  };
  while (!args.Done()) {
    if (args.Option("-o", out) || args.Option("--map", mapPath) || args.Option("--name", nameText) ||
        args.Option("--erase-polarity", polarityText) || args.Option("--attributes", attrText))
      continue;
    bool taken = false;
    for (const auto& o : numeric) {
      if (!args.Option(o.name, v)) continue;
      auto n = ParseNumber(v);
      if (!n) return cli.Usage(std::string(o.name) + ": " + n.error());
      if (auto s = o.set(*n); !s) return cli.Usage(s.error());
      taken = true;
      break;
    }
    if (taken) continue;
    if (args.Option("--guid-names", v)) {
      if (auto s = names.AddFromFile(v); !s) return cli.Fail(s.error());
      continue;
    }
    if (args.Flag("-h") || args.Flag("--help")) return cli.Help();
    if (args.Flag("--no-rebase")) {
      rebase = false;
      continue;
    }
    if (args.Positional(v)) {
      paths.push_back(v);
      aligns.push_back(nextAlign);
      nextAlign = 0;
      continue;
    }
    return cli.BadArgument(args);
  }
  if (out.empty()) {
    return cli.Usage("-o OUT is required");
  }
  if (polarityText != "0" && polarityText != "1") return cli.Usage("--erase-polarity must be 0 or 1");
  spec.erasePolarity = polarityText == "1";
  if (!nameText.empty()) {
    auto g = names.Resolve(nameText);
    if (!g) return cli.Fail(g.error());
    spec.name = *g;
  }
  if (!attrText.empty()) {
    auto a = ParseFvAttributes(attrText);
    if (!a) return cli.Usage(a.error());
    if ((*a & EFI_FVB2_ERASE_POLARITY) && !spec.erasePolarity)
      return cli.Usage("--attributes names erase-polarity but --erase-polarity is 0");
    spec.attributes = *a;
  }
  std::vector<FvInputFile> files;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto d = ReadInputFile(paths[i]);
    if (!d) return cli.Fail(d.error());
    files.push_back({std::move(*d), paths[i], aligns[i]});
  }
  if (rebase) {
    spec.rebaseImage = [](Bytes& image, uint64_t address) -> Status {
      peimage::Status st = peimage::Rebase(image, address);
      if (!st) return fwtool::Fail(st.error);
      return Success();
    };
  }
  auto fv = BuildVolume(spec, files);
  if (!fv) return cli.Fail(fv.error());
  for (const auto& w : fv->warnings) std::fprintf(stderr, "keel-fv: warning: %s\n", w.c_str());
  if (auto s = WriteFile(out, fv->image); !s) return cli.Fail(s.error());
  if (!mapPath.empty()) {
    std::string map = VolumeMap(*fv);
    if (auto s = WriteFile(mapPath, Bytes(map.begin(), map.end())); !s) return cli.Fail(s.error());
  }
  return 0;
}

int main(int argc, char** argv) { return Cli("keel-fv", kUsage).Run(Main, argc, argv); }
