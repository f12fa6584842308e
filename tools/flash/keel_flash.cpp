// SPDX-License-Identifier: MIT
// keel-flash: composes a flash image from a layout description and the volumes it names.
#include <cstdio>
#include <filesystem>
#include <map>

#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// Composes a flash image from a layout file and the files its items name. Main parses the layout,
// checks each --set against the items, and passes ComposeFlash a loader that turns an item into
// bytes, so path rules live here and placement lives in the library. The image is written first
// and the optional map after it, so a failure on the map leaves the finished image behind.
const char kUsage[] =
    "usage: keel-flash -o OUT [--set NAME=FILE]... [--map FILE] LAYOUT\n"
    "  LAYOUT lists the flash window, the regions kept erased and the volumes and raw blobs with\n"
    "  their addresses (see README, Tools). Files are relative to the layout's folder.\n"
    "  --set NAME=FILE  take item NAME from FILE instead of the layout's file=\n"
    "  --map FILE       write the address, size, kind, name and attributes of every item\n";

}  // namespace

int Main(const Cli& cli, int argc, char** argv) {
  Args args(argc, argv);
  std::string out, mapPath, layoutPath, v;
  std::map<std::string, std::string> overrides;
  while (!args.Done()) {
    if (args.Option("-o", out) || args.Option("--map", mapPath)) continue;
    if (args.Option("--set", v)) {
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return cli.Usage("--set needs NAME=FILE");
      // Splits at the first '=', so "A=b=c" takes item A from file "b=c". A later --set for the
      // same name replaces the earlier one.
      overrides[v.substr(0, eq)] = v.substr(eq + 1);
      continue;
    }
    if (args.Flag("-h") || args.Flag("--help")) return cli.Help();
    if (layoutPath.empty() && args.Positional(v)) {
      layoutPath = v;
      continue;
    }
    return cli.BadArgument(args);
  }
  if (out.empty() || layoutPath.empty()) {
    return cli.Usage("-o OUT and LAYOUT are required");
  }
  auto text = ReadInputFile(layoutPath);
  if (!text) return cli.Fail(text.error());
  auto layout = ParseFlashLayout(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), layoutPath);
  if (!layout) return cli.Fail(layout.error());
  for (const auto& o : overrides) {
    bool known = false;
    // Reserved regions do not count as a match, so naming one in --set is refused like an unknown
    // name.
    for (const auto& item : layout->items) known |= item.name == o.first && item.kind != "reserve";
    if (!known) return cli.Fail("--set " + o.first + ": no volume or raw item of that name");
  }
  const std::filesystem::path dir = std::filesystem::path(layoutPath).parent_path();
  auto load = [&](const FlashItem& item) -> Result<Bytes> {
    auto o = overrides.find(item.name);
    std::filesystem::path p = o != overrides.end() ? std::filesystem::path(o->second) : std::filesystem::path(item.file);
    // A path from the layout is relative to the layout's folder, one from --set to the current
    // directory. With layout board/flash.txt, file=a.fv reads board/a.fv, while --set X=a.fv reads
    // a.fv.
    if (o == overrides.end() && p.is_relative()) p = dir / p;
    return ReadInputFile(p.string());
  };
  auto flash = ComposeFlash(*layout, load);
  if (!flash) return cli.Fail(flash.error());
  if (auto s = WriteFile(out, flash->image); !s) return cli.Fail(s.error());
  if (!mapPath.empty()) {
    std::string map = FlashMap(*flash);
    if (auto s = WriteFile(mapPath, Bytes(map.begin(), map.end())); !s) return cli.Fail(s.error());
  }
  return 0;
}

int main(int argc, char** argv) { return Cli("keel-flash", kUsage).Run(Main, argc, argv); }
