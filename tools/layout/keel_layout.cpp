// SPDX-License-Identifier: MIT
// keel-layout: the flash layout table from the flash layout description keel-flash composes the image
// from. The table file goes into a FREEFORM_SUBTYPE_GUID section (keel-section -t freeform --guid
// gFlashLayoutFileGuid) of the FREEFORM file named gFlashLayoutFileGuid in the boot volume.
//
// A volume without size= takes the size --size gives or else the FvLength of its file (relative to the
// layout's folder, or the one --set gives); the volume that will hold the table itself is not built
// yet, so it needs size= or --size.
#include <cstdio>
#include <map>
#include <string>

#include "tools/fw/fwtool.h"
#include "tools/layout/layout.h"

using namespace fwtool;

namespace {

const char kUsage[] =
    "usage: keel-layout -o TABLE [--set NAME=FILE]... [--size NAME=N]... [--map] LAYOUT\n"
    "  Writes the flash layout table (one 24-byte entry per volume line of LAYOUT, then the zero entry).\n"
    "  --set NAME=FILE  take volume NAME's length from FILE instead of the layout's file=\n"
    "  --size NAME=N    volume NAME is N bytes (for the volume that will carry the table)\n"
    "  --map            print address, size, attributes and name of every entry\n";

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// NAME=VALUE of --set and --size.
bool SplitAssignment(const std::string& text, std::string* name, std::string* value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

int Main(const Cli& cli, int argc, char** argv) {
  Args args(argc, argv);
  std::string output, layoutPath, v, name, value;
  std::map<std::string, std::string> overrides;
  std::map<std::string, uint64_t> sizes;
  bool map = false;
  while (!args.Done()) {
    if (args.Option("-o", output)) continue;
    if (args.Option("--set", v)) {
      if (!SplitAssignment(v, &name, &value)) return cli.Usage("--set needs NAME=FILE, not '" + v + "'");
      overrides[name] = value;
    } else if (args.Option("--size", v)) {
      if (!SplitAssignment(v, &name, &value)) return cli.Usage("--size needs NAME=N, not '" + v + "'");
      auto n = ParseNumber(value);
      if (!n) return cli.Usage("--size " + name + ": " + n.error());
      sizes[name] = *n;
    } else if (args.Flag("--map")) {
      map = true;
    } else if (args.Flag("-h") || args.Flag("--help")) {
      return cli.Help();
    } else if (layoutPath.empty() && args.Positional(v)) {
      layoutPath = v;
    } else {
      return cli.BadArgument(args);
    }
  }
  if (layoutPath.empty() || output.empty()) return cli.Usage("-o TABLE and LAYOUT are required");
  auto text = ReadInputFile(layoutPath);
  if (!text) return cli.Fail(text.error());
  auto flash = ParseFlashLayout(std::string(text->begin(), text->end()), layoutPath);
  if (!flash) return cli.Fail(flash.error());
  // A name that is not a volume of the layout is a mistake (a typo would otherwise change nothing).
  auto isVolume = [&](const std::string& n) {
    for (const auto& item : flash->items)
      if (item.kind == "volume" && item.name == n) return true;
    return false;
  };
  for (const auto& [n, path] : overrides)
    if (!isVolume(n)) return cli.Fail("--set " + n + ": " + layoutPath + " has no volume of that name");
  for (const auto& [n, size] : sizes)
    if (!isVolume(n)) return cli.Fail("--size " + n + ": " + layoutPath + " has no volume of that name");
  const std::string folder = Folder(layoutPath);
  auto sizeOf = [&](const FlashItem& item) -> Result<uint64_t> {
    if (auto z = sizes.find(item.name); z != sizes.end()) return z->second;
    auto o = overrides.find(item.name);
    std::string path = item.file;
    if (o != overrides.end()) {
      path = o->second;
    } else if (path.empty()) {
      return fwtool::Fail("volume " + item.name + " has no size=, no file= and no --size");
    } else if (path[0] != '/') {
      path = folder + "/" + path;
    }
    auto image = ReadInputFile(path);
    if (!image) return fwtool::Fail("volume " + item.name + " has no size=: " + image.error());
    auto len = layout::VolumeLengthOf(*image);
    if (!len) return fwtool::Fail(path + ": " + len.error());
    return len;
  };
  auto entries = layout::PlaceVolumes(*flash, sizeOf);
  if (!entries) return cli.Fail(layoutPath + ": " + entries.error());
  std::vector<uint8_t> table = layout::TableBytes(*entries);
  if (auto s = WriteFile(output, table); !s) return cli.Fail(s.error());
  if (map) {
    std::vector<std::string> volumeNames;
    for (const auto& item : flash->items)
      if (item.kind == "volume") volumeNames.push_back(item.name);
    std::printf("%-10s  %-10s  %-10s  %-32s  %s\n", "ADDRESS", "OFFSET", "SIZE", "ATTRIBUTES", "NAME");
    for (size_t i = 0; i < entries->size(); ++i) {
      const auto& e = (*entries)[i];
      std::printf("0x%08llX  0x%08llX  0x%08X  %-32s  %s\n", static_cast<unsigned long long>(e.Address),
                  static_cast<unsigned long long>(e.Offset), e.Size, DescribeAreaAttributes(e.Attributes).c_str(),
                  i < volumeNames.size() ? volumeNames[i].c_str() : "-");
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return Cli("keel-layout", kUsage).Run(Main, argc, argv); }
