// SPDX-License-Identifier: MIT
// keel-ffs: makes one FFS file from section files, a pad file, or the apriori file.
#include <cstdio>
#include <sstream>

#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// Turns a command line into one FFS file built in memory, then writes it out. Main gathers the
// options first and, once the loop is over, takes one of three routes: a pad file of a given size,
// an apriori file from a list of GUIDs, or a file made from its inputs. Each route checks the
// options it uses and hands the rest to a Build function. All three leave their outcome in one
// result, so a failed build is reported in one place and the output path is not touched before the
// build has succeeded.
const char kUsage[] =
    "usage: keel-ffs -o OUT --name GUID --type TYPE [options] SECTION-FILE...\n"
    "       keel-ffs -o OUT --name GUID --type raw DATA-FILE     (raw and pad files hold data, not sections)\n"
    "       keel-ffs -o OUT --pad SIZE\n"
    "       keel-ffs -o OUT --apriori GUID [--apriori GUID...] [--apriori-file FILE]\n"
    "  --type       raw, freeform, sec, pei-core, dxe-core, peim, driver, combined-peim-driver,\n"
    "               application, fv-image, pad, or a number\n"
    "  --align N    data alignment: 8, 16, 128, 512, 1K, 4K, 32K or 64K; PE32 and TE data is aligned too\n"
    "  --fixed      set the fixed-placement attribute\n"
    "  --checksum   compute the file checksum (otherwise the fixed value 0xAA)\n"
    "  --top        file for the top of a volume: named gEfiFirmwareVolumeTopFileGuid unless --name is\n"
    "               given, size made a multiple of 8\n"
    "  --erase-polarity 0|1   how the state byte is stored (default 1; keel-fv re-stores it anyway)\n"
    "  --guid-names FILE      more GUID names\n";

}  // namespace

int Main(const Cli& cli, int argc, char** argv) {
  Args args(argc, argv);
  std::string out, nameText, typeText = "freeform", alignText, padText, polarityText = "1", v;
  std::vector<std::string> inputs, apriori;
  bool fixed = false, checksum = false, top = false, aprioriMode = false;
  GuidNames names;
  while (!args.Done()) {
    // The || chain stops at the first match, so one pass takes at most one option. A repeated
    // option overwrites its earlier value.
    if (args.Option("-o", out) || args.Option("--name", nameText) || args.Option("--type", typeText) ||
        args.Option("--align", alignText) || args.Option("--pad", padText) ||
        args.Option("--erase-polarity", polarityText))
      continue;
    if (args.Option("--apriori", v)) {
      // Kept as text and resolved after the loop, so a --guid-names further along the command line
      // still counts. Words from --apriori-file join the same list, in command-line order.
      apriori.push_back(v);
      aprioriMode = true;
      continue;
    }
    if (args.Option("--apriori-file", v)) {
      auto text = ReadFile(v);
      if (!text) return cli.Fail(text.error());
      std::istringstream in(std::string(text->begin(), text->end()));
      std::string line;
      while (std::getline(in, line)) {
        // Drops a comment before the line is split at white space: "A B # C" adds A and B.
        if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
        std::istringstream w(line);
        std::string word;
        while (w >> word) apriori.push_back(word);
      }
      // Set even when the file held no words, so an empty list still takes the apriori route.
      aprioriMode = true;
      continue;
    }
    if (args.Option("--guid-names", v)) {
      if (auto s = names.AddFromFile(v); !s) return cli.Fail(s.error());
      continue;
    }
    if (args.Flag("--fixed")) fixed = true;
    else if (args.Flag("--checksum")) checksum = true;
    else if (args.Flag("--top")) top = true;
    else if (args.Flag("-h") || args.Flag("--help")) {
      return cli.Help();
    } else if (args.Positional(v)) inputs.push_back(v);
    else {
      return cli.BadArgument(args);
    }
  }
  if (out.empty()) {
    return cli.Usage("-o OUT is required");
  }
  if (polarityText != "0" && polarityText != "1") return cli.Usage("--erase-polarity must be 0 or 1");
  int polarity = polarityText == "1";

  // Placeholder value: each branch below either assigns the result or returns.
  Result<Bytes> file = fwtool::Fail("nothing to build");
  if (!padText.empty()) {
    if (!inputs.empty() || aprioriMode) return cli.Usage("--pad takes no inputs");
    auto size = ParseNumber(padText);
    // The failed parse must be tested first, because *size may be read only after it; the range is
    // checked before the cast to 32 bits. 20 is refused (20 % 8 is 4), 24 passes.
    if (!size || *size > kMax24 || *size % 8) return cli.Usage("--pad needs a size that is a multiple of 8, up to 16M");
    file = BuildPadFile(uint32_t(*size), polarity);
  } else if (aprioriMode) {
    if (!inputs.empty()) return cli.Usage("--apriori takes no section files");
    std::vector<EFI_GUID> list;
    for (const auto& a : apriori) {
      auto g = names.Resolve(a);
      if (!g) return cli.Fail(g.error());
      list.push_back(*g);
    }
    file = BuildAprioriFile(list, polarity);
  } else {
    FfsFileSpec spec;
    if (nameText.empty() && top) spec.name = kVolumeTopFileGuid;
    else if (nameText.empty()) return cli.Usage("--name GUID is required");
    else {
      auto g = names.Resolve(nameText);
      if (!g) return cli.Fail(g.error());
      spec.name = *g;
    }
    auto t = ParseFileType(typeText);
    if (!t) return cli.Usage(t.error());
    spec.type = *t;
    spec.fixed = fixed;
    spec.fileChecksum = checksum;
    spec.topOfVolume = top;
    spec.erasePolarity = polarity;
    if (!alignText.empty()) {
      auto a = ParseNumber(alignText);
      // 64K parses to 65536 and just passes; the limit also keeps the narrowing to 32 bits
      // lossless.
      if (!a || *a > 65536) return cli.Usage("bad --align " + alignText);
      spec.alignment = uint32_t(*a);
    }
    if (spec.type == EFI_FV_FILETYPE_RAW || spec.type == EFI_FV_FILETYPE_FFS_PAD) {
      if (fixed || checksum || top || !alignText.empty())
        return cli.Usage("raw and pad files take no --align, --fixed, --checksum or --top");
      Bytes data;
      for (const auto& path : inputs) {
        auto d = ReadFile(path);
        if (!d) return cli.Fail(d.error());
        // Inputs are joined back to back without padding: files of 3 and 5 bytes give 8 bytes of
        // data. ReadFile is used here, so an empty input is accepted and adds nothing.
        Append(data, *d);
      }
      file = BuildRawFfsFile(spec.name, spec.type, data, polarity);
    } else {
      for (const auto& path : inputs) {
        auto d = ReadInputFile(path);
        if (!d) return cli.Fail(d.error());
        // The split serves purely as a check that the input parses as sections; its spans are
        // dropped and the whole input goes into the spec as one entry.
        if (auto spans = SplitSections(*d); !spans) return cli.Fail(path + ": " + spans.error());
        spec.sections.push_back(std::move(*d));
      }
      file = BuildFfsFile(spec);
    }
  }
  if (!file) return cli.Fail(file.error());
  if (auto s = WriteFile(out, *file); !s) return cli.Fail(s.error());
  return 0;
}

int main(int argc, char** argv) { return Cli("keel-ffs", kUsage).Run(Main, argc, argv); }
