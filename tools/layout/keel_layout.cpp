// SPDX-License-Identifier: MIT
// keel-layout: the flash layout table from the flash layout description keel-flash composes the image
// from. The table file goes into a FREEFORM_SUBTYPE_GUID section (keel-section -t freeform --guid
// gFlashLayoutFileGuid) of the FREEFORM file named gFlashLayoutFileGuid in the boot volume.
//
//   keel-layout -o TABLE [--set NAME=FILE]... [--size NAME=N]... [--map] LAYOUT
//
// A volume without size= takes the size --size gives or else the FvLength of its file (relative to the
// layout's folder, or the one --set gives); the volume that will hold the table itself is not built
// yet, so it needs size= or --size.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tools/fw/cli.h"
#include "tools/layout/layout.h"

namespace {

int Usage() {
  std::cerr << "usage: keel-layout -o TABLE [--set NAME=FILE]... [--size NAME=N]... [--map] LAYOUT\n";
  return 2;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, layoutPath;
  std::map<std::string, std::string> overrides;
  std::map<std::string, uint64_t> sizes;
  bool map = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--set" && i + 1 < argc) {
      std::string s = argv[++i];
      size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      overrides[s.substr(0, eq)] = s.substr(eq + 1);
    } else if (a == "--size" && i + 1 < argc) {
      std::string s = argv[++i];
      size_t eq = s.find('=');
      auto n = eq == std::string::npos ? fwtool::Result<uint64_t>(fwtool::Fail("")) : fwtool::ParseNumber(s.substr(eq + 1));
      if (eq == 0 || !n) return Usage();
      sizes[s.substr(0, eq)] = *n;
    } else if (a == "--map") {
      map = true;
    } else if (!a.empty() && a[0] != '-' && layoutPath.empty()) {
      layoutPath = a;
    } else {
      return Usage();
    }
  }
  if (layoutPath.empty() || output.empty()) return Usage();
  std::vector<uint8_t> text;
  if (!ReadFile(layoutPath, &text)) {
    std::cerr << "keel-layout: cannot read " << layoutPath << "\n";
    return 1;
  }
  auto flash = fwtool::ParseFlashLayout(std::string(text.begin(), text.end()), layoutPath);
  if (!flash) {
    std::cerr << "keel-layout: " << flash.error() << "\n";
    return 1;
  }
  const std::string folder = Folder(layoutPath);
  auto sizeOf = [&](const fwtool::FlashItem& item) -> fwtool::Result<uint64_t> {
    if (auto z = sizes.find(item.name); z != sizes.end()) return z->second;
    auto o = overrides.find(item.name);
    std::string path = item.file;
    if (o != overrides.end()) {
      path = o->second;
    } else if (path.empty() || path[0] != '/') {
      path = folder + "/" + path;
    }
    std::vector<uint8_t> image;
    if (!ReadFile(path, &image)) return fwtool::Fail("no size= and cannot read " + path);
    return layout::VolumeLengthOf(image);
  };
  auto entries = layout::PlaceVolumes(*flash, sizeOf);
  if (!entries) {
    std::cerr << "keel-layout: " << layoutPath << ": " << entries.error() << "\n";
    return 1;
  }
  std::vector<uint8_t> table = layout::TableBytes(*entries);
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char*>(table.data()), std::streamsize(table.size()));
  if (!out) {
    std::cerr << "keel-layout: cannot write " << output << "\n";
    return 1;
  }
  if (map) {
    for (const auto& e : *entries)
      std::printf("0x%08llX 0x%08X %s\n", static_cast<unsigned long long>(e.Address), e.Size,
                  fwtool::DescribeAreaAttributes(e.Attributes).c_str());
  }
  return 0;
}
