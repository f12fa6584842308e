// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_tools_inspect: small volumes made by the tools (both erase polarities, named
// and not, with nested encapsulations, an apriori file and a top file), the hand-built standard
// fixtures (other toolchains' layouts, FFS3, extended sizes, LZMA and CRC-32 sections, every depex),
// and a small flash image with a layout table.
#include <cstdio>
#include <string>

#include "tests/fixtures/standard_fixtures.h"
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
  for (const stdfix::Fixture& f : stdfix::Catalogue()) {
    std::string path = std::string(argv[1]) + "/" + f.fileName;
    stdfix::Bytes bytes = f.make();
    if (auto s = WriteFile(path, Bytes(bytes.begin(), bytes.end())); !s) {
      std::fprintf(stderr, "seed_tools_inspect: %s\n", s.error().c_str());
      return 1;
    }
  }
  // A 64 KiB flash whose top volume carries a layout table naming itself and a second volume.
  Bytes table(3 * 24, 0);
  Put64(&table[0], 0xFFFF0000), Put32(&table[12], 0x1000), Put32(&table[20], 0x02);
  Put64(&table[24], 0xFFFF8000), Put32(&table[32], 0x8000), Put32(&table[36], 0x1000), Put32(&table[44], 0x04);
  FfsFileSpec layout;
  layout.name = kFlashLayoutFileGuid;
  layout.sections = {*MakeFreeformSubtypeSection(kFlashLayoutFileGuid, table)};
  FvSpec boot;
  boot.size = 0x1000;
  FvSpec second;
  second.size = 0x1000;
  auto top = BuildVolume(boot, {{*BuildFfsFile(layout), "layout", 0}});
  auto other = BuildVolume(second, {});
  if (!top || !other) return 1;
  Bytes flash(0x10000, 0xFF);
  std::copy(top->image.begin(), top->image.end(), flash.begin());
  std::copy(other->image.begin(), other->image.end(), flash.begin() + 0x8000);
  if (auto s = WriteFile(std::string(argv[1]) + "/flash-with-layout", flash); !s) return 1;
  return 0;
}
