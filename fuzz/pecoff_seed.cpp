// SPDX-License-Identifier: MIT
// Starting corpus for fuzz_pecoff: small hand-made PE32, PE32+ and TE images (relocations of every kind,
// CodeView records, an HII resource) and the project's real images where a build has made them: every
// .pe32 and .te file under out/*/firmware and out/*/tests/peims, and any file named on the command line.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/seed_corpus.h"
#include "tests/image/loader/pe_builder.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  auto save = [&](const peb::Bytes& v) { corpus.Add(v); };
  auto copyFile = [&](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    peb::Bytes v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!v.empty() && v.size() <= (1u << 20)) save(v);
  };

  for (bool plus : {false, true}) {
    for (bool dos : {true, false}) {
      peb::Options o;
      o.pe32Plus = plus;
      o.dosHeader = dos;
      o.machine = plus ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
      o.sections.push_back({".text", peb::Pattern(0x120, 1)});
      o.sections.push_back({".data", peb::Pattern(0x30, 2), 0x200, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA});
      uint32_t data = peb::BuildPe(o).sectionRva[1];
      if (plus) {
        o.relocs = {{data, IMAGE_REL_BASED_DIR64}, {data + 8, IMAGE_REL_BASED_DIR64}};
      } else {
        o.relocs = {{data, IMAGE_REL_BASED_HIGHLOW}, {data + 4, IMAGE_REL_BASED_HIGH}, {data + 6, IMAGE_REL_BASED_LOW}};
      }
      save(peb::BuildPe(o).bytes);
      o.codeView = true;
      o.debugEntriesBefore = 1;
      peb::Image withDebug = peb::BuildPe(o);
      save(withDebug.bytes);
      if (dos) save(peb::ToTe(withDebug).bytes);
      o.codeViewAfterSections = true;
      o.codeViewSignature = CODEVIEW_SIGNATURE_NB10;
      o.hii = true;
      save(peb::BuildPe(o).bytes);
    }
  }

  // out/fuzz/corpus/pecoff -> out
  fs::path out = fs::absolute(argv[1]).parent_path().parent_path().parent_path();
  std::error_code ec;
  for (const auto& build : fs::directory_iterator(out, ec)) {
    for (const char* sub : {"firmware", "tests/peims"}) {
      fs::path dir = build.path() / sub;
      if (!fs::is_directory(dir, ec)) continue;
      for (const auto& f : fs::directory_iterator(dir, ec)) {
        std::string ext = f.path().extension().string();
        if (ext == ".pe32" || ext == ".te") copyFile(f.path());
      }
    }
  }
  for (int i = 2; i < argc; ++i) copyFile(argv[i]);
  return corpus.Status();
}
