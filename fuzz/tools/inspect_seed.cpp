// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_tools_inspect: small volumes made by the tools (both erase polarities, named
// and not, with nested encapsulations, an apriori file and a top file).
#include <cstdio>
#include <string>

#include "tools/fw/fwtool.h"

using namespace fwtool;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_tools_inspect DIR\n");
    return 2;
  }
  GuidNames names;
  int n = 0;
  for (int polarity = 0; polarity < 2; ++polarity) {
    for (int named = 0; named < 2; ++named) {
      Bytes pe(0x80, 0);
      pe[0] = 'M', pe[1] = 'Z';
      FfsFileSpec peim;
      peim.name = EfiGuid(0x5EED0001, 0, 0, 1);
      peim.type = EFI_FV_FILETYPE_PEIM;
      peim.alignment = 16;
      Bytes inner = JoinSections({*MakeImageSection(EFI_SECTION_PE32, pe), *MakeUserInterfaceSection("Seed")});
      peim.sections = {*MakeDepexSection("gEfiPeiMemoryDiscoveredPpiGuid AND NOT gEfiPeiStallPpiGuid", names),
                       *MakeCompressionSection(*FindCompressionMethod("none"), inner),
                       *MakeGuidDefinedSection(kCrc32SectionGuid, 0, {}, *MakeSection(EFI_SECTION_RAW, {1, 2, 3}))};
      FfsFileSpec top;
      top.name = kVolumeTopFileGuid;
      top.type = EFI_FV_FILETYPE_SECURITY_CORE;
      top.topOfVolume = true;
      top.sections = {*MakeSection(EFI_SECTION_RAW, Bytes(16, 0x90))};
      FvSpec spec;
      spec.blockSize = 0x200;
      spec.size = 0x800;
      spec.erasePolarity = polarity;
      if (named) spec.name = EfiGuid(0x5EED00FF, 0, 0, 2);
      auto fv = BuildVolume(spec, {{*BuildAprioriFile({peim.name}, polarity), "apriori", 0},
                                   {*BuildFfsFile(peim), "peim", 0},
                                   {*BuildFfsFile(top), "top", 0}});
      if (!fv) {
        std::fprintf(stderr, "seed_tools_inspect: %s\n", fv.error().c_str());
        return 1;
      }
      std::string path = std::string(argv[1]) + "/volume" + std::to_string(n++);
      if (auto s = WriteFile(path, fv->image); !s) {
        std::fprintf(stderr, "seed_tools_inspect: %s\n", s.error().c_str());
        return 1;
      }
    }
  }
  return 0;
}
