// SPDX-License-Identifier: MIT
// keel-fv: makes a firmware volume from FFS files.
#include <cstdio>
#include <functional>

#include "tools/fw/fwtool.h"
#include "tools/image/pe_lib.h"

using namespace fwtool;

namespace {

// Builds a firmware volume from FFS files, or edits the files inside an existing image when the
// first argument is a verb. Main picks between the two: the build path fills an FvSpec and a list
// of input files for BuildVolume, and the edit path inspects the image into a report, finds a file
// in it and changes the image bytes in memory. Both hand the library a callback that wraps
// peimage::Rebase, so code that places a file can adjust its images to their new address. Output
// is written after the work has succeeded.
const char kUsage[] =
    "usage: keel-fv -o OUT [options] [--align N] FFS-FILE...\n"
    "       keel-fv list|extract|remove|replace|add IMAGE ...   (keel-fv list --help)\n"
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

// The image-editing verbs: list, extract, remove, replace, add.
const char kEditUsage[] =
    "usage: keel-fv list IMAGE\n"
    "       keel-fv extract IMAGE FILE [--section TYPE [--section-index N] | --section-path S/S...] [--body] -o OUT\n"
    "       keel-fv remove IMAGE FILE [-o OUT]\n"
    "       keel-fv replace IMAGE FILE NEW.ffs [-o OUT]\n"
    "       keel-fv add IMAGE NEW.ffs [--volume N] [-o OUT]\n"
    "  IMAGE is a volume or a flash image; edits work on its top-level volumes and, without -o, rewrite\n"
    "  IMAGE in place. FILE chooses a file: --guid GUID (or a GUID name), --ui NAME (its user-interface\n"
    "  section), --type TYPE, each with --index N for the Nth match (from 0), or --path V/F as list\n"
    "  prints it. extract writes the FFS file, or with --section the section of that type (searched\n"
    "  through compressed and GUID-defined sections), with --body what the section carries.\n"
    "  A removed file becomes a pad file (erased space when it was the last); a replacement takes the\n"
    "  old place when it fits; an added file goes into the first pad file or free space with room. In\n"
    "  an in-place volume the images of a placed file are rebased for where they land (--base ADDR:\n"
    "  address of IMAGE's first byte; default for a flash image 4 GiB - its size).\n";

// Matters for the first argument alone, so an input file that is itself called "list" has to be
// given as ./list or come after an option.
bool IsEditVerb(const char* a) {
  const std::string v = a;
  return v == "list" || v == "extract" || v == "remove" || v == "replace" || v == "add";
}

// Runs one edit verb in four steps: collect options, check that they suit the verb, inspect the
// image, then act. list and extract return early without changing the image; add, remove and
// replace fall through to the shared write at the end. argv[1] must hold the verb, which
// IsEditVerb has checked.
int EditMain(const Cli& cli, int argc, char** argv) {
  const std::string verb = argv[1];
  // Shifted by one so that the verb stands where the program name would, and parsing starts at the
  // argument after it.
  Args args(argc - 1, argv + 1);
  std::string out, v, sectionText, sectionPath;
  std::vector<std::string> positional;
  FileSelector sel;
  SectionSelector ssel;
  bool body = false;
  size_t volume = 0;
  InspectOptions options;
  GuidNames names;
  std::string guidText, typeText;
  while (!args.Done()) {
    if (args.Flag("-h") || args.Flag("--help")) {
      std::fputs(kEditUsage, stdout);
      return kExitOk;
    }
    if (args.Option("-o", out) || args.Option("--guid", guidText) || args.Option("--ui", sel.uiName) ||
        args.Option("--type", typeText) || args.Option("--path", sel.path) || args.Option("--section", sectionText) ||
        args.Option("--section-path", ssel.path))
      continue;
    if (args.Flag("--body")) {
      body = true;
    } else if (args.Option("--guid-names", v)) {
      if (auto s = names.AddFromFile(v); !s) return cli.Fail(s.error());
    } else if (args.Option("--index", v) || args.Option("--section-index", v) || args.Option("--volume", v) ||
               args.Option("--base", v)) {
      auto n = ParseNumber(v);
      if (!n) return cli.Usage(n.error());
      // The four number options share one parse, and Last() tells which of them matched. All take
      // the forms ParseNumber knows, so --base 0xFF000000 and --base 4080M mean the same.
      if (args.Last() == "--index") sel.index = unsigned(*n);
      else if (args.Last() == "--section-index") ssel.index = unsigned(*n);
      else if (args.Last() == "--volume") volume = size_t(*n);
      else options.base = *n;
    } else if (args.Positional(v)) {
      positional.push_back(v);
    } else {
      return cli.BadArgument(args);
    }
  }
  // Positional arguments are counted exactly: replace and add need the image and an FFS file, the
  // other verbs just the image. positional[1] is read further down for those two verbs alone,
  // which this check makes valid.
  const size_t want = verb == "replace" || verb == "add" ? 2 : 1;
  if (positional.size() != want)
    return cli.Usage(verb + " takes " + (want == 2 ? "IMAGE and an FFS file" : "IMAGE") + ", not " +
                     std::to_string(positional.size()) + " argument(s)");
  // Names are resolved after the loop, so --guid-names works wherever it stands on the command
  // line.
  if (!guidText.empty()) {
    auto g = names.Resolve(guidText);
    if (!g) return cli.Usage(g.error());
    sel.guid = *g;
  }
  if (!typeText.empty()) {
    auto t = ParseFileType(typeText);
    if (!t) return cli.Usage(t.error());
    sel.type = *t;
  }
  if (!sectionText.empty()) {
    auto t = ParseSectionType(sectionText);
    if (!t) return cli.Usage(t.error());
    ssel.type = *t;
  }
  // Without this check an empty selector would reach FindFile; the verbs that act on one file must
  // say which.
  if ((verb == "extract" || verb == "remove" || verb == "replace") && sel.empty())
    return cli.Usage(verb + " needs a file: --guid, --ui, --type or --path");
  if (verb == "add" && !sel.empty()) return cli.Usage("add takes no file selection; --volume chooses the volume");
  if (verb == "extract" && out.empty()) return cli.Usage("extract needs -o OUT");
  // Refused rather than ignored, so that nobody expects remove or replace to work on a single
  // section.
  if (verb != "extract" && (ssel.type || !ssel.path.empty() || body))
    return cli.Usage("--section, --section-path and --body belong to extract");

  const std::string& imagePath = positional[0];
  auto image = ReadInputFile(imagePath);
  if (!image) return cli.Fail(image.error());
  options.names = &names;
  // The report's offsets index into the image as it is now. Only one edit is made per run, so they
  // still hold when it starts; a second edit would need a new inspection.
  InspectReport report = InspectImage(image->data(), image->size(), options);
  if (report.volumes.empty()) return cli.Fail(imagePath + ": holds no firmware volume");
  if (verb == "list") {
    std::fputs(ListFiles(report, names).c_str(), stdout);
    return kExitOk;
  }
  EditContext ctx;
  // Taken from the report rather than from the options, so an edit uses the same base address as
  // the inspection.
  ctx.base = report.base;
  // Adapts peimage::Status to the Status of this library; the error text is passed on unchanged.
  ctx.rebase = [](Bytes& img, uint64_t address) -> Status {
    peimage::Status st = peimage::Rebase(img, address);
    if (!st) return fwtool::Fail(st.error);
    return Success();
  };
  Status done = Success();
  if (verb == "add") {
    auto file = ReadInputFile(positional[1]);
    if (!file) return cli.Fail(file.error());
    done = AddFile(*image, report, volume, *file, ctx);
    if (!done) return cli.Fail(imagePath + ": cannot add " + positional[1] + ": " + done.error());
  } else {
    auto ref = FindFile(report, sel, names);
    if (!ref) return cli.Fail(imagePath + ": " + ref.error());
    // Refers into the report, not the image, so f.name can still be printed after an edit has
    // changed the image bytes.
    const FileNode& f = report.volumes[ref->volume].files[ref->file];
    if (verb == "extract") {
      Bytes file(image->begin() + long(f.offset), image->begin() + long(f.offset + f.size));
      // Starts as the whole file and is narrowed as asked. For a file of 512 bytes with a 24-byte
      // header, no option gives all 512, --body gives the 488 after the header, and a section
      // selector gives what ExtractSection finds, with --body passed on to it.
      Result<Bytes> piece = file;
      if (ssel.type || !ssel.path.empty()) piece = ExtractSection(file, f.headerSize, ssel, body);
      else if (body) piece = Bytes(file.begin() + f.headerSize, file.end());
      if (!piece) return cli.Fail(imagePath + ": file " + FormatGuid(f.name) + ": " + piece.error());
      if (auto s = WriteFile(out, *piece); !s) return cli.Fail(s.error());
      return kExitOk;
    }
    if (verb == "remove") {
      done = RemoveFile(*image, report, *ref);
    } else {
      auto file = ReadInputFile(positional[1]);
      if (!file) return cli.Fail(file.error());
      done = ReplaceFile(*image, report, *ref, *file, ctx);
    }
    if (!done) return cli.Fail(imagePath + ": " + verb + " " + FormatGuid(f.name) + ": " + done.error());
  }
  // Without -o this overwrites the input. A failed edit has returned by now, so the file on disk
  // then keeps its old content.
  if (auto s = WriteFile(out.empty() ? imagePath : out, *image); !s) return cli.Fail(s.error());
  return kExitOk;
}

}  // namespace

// Builds a volume unless the first argument is an edit verb. Files are read after the whole
// command line has been parsed and checked, so a usage error shows up before any FFS file is
// opened.
int Main(const Cli& cli, int argc, char** argv) {
  if (argc > 1 && IsEditVerb(argv[1])) return EditMain(cli, argc, argv);
  Args args(argc, argv);
  FvSpec spec;
  std::string out, mapPath, nameText, polarityText = "1", attrText, v;
  std::vector<std::string> paths;
  std::vector<uint32_t> aligns;
  // Alignment waiting for the next FFS file; 0 means that none was given.
  uint32_t nextAlign = 0;
  GuidNames names;
  bool rebase = true;
  // Options with a number; each fills its field.
  struct NumOpt {
    const char* name;
    std::function<Status(uint64_t)> set;
  };
  // The setters capture spec and nextAlign by reference and write straight into them. Values that
  // land in 32-bit fields are range-checked before the cast, which would otherwise drop the high
  // bits: a block size of 0x100001000 would turn into 0x1000.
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
      // Option also returns false when the value is missing. No later test accepts the argument
      // then, and BadArgument reports the stored error.
      if (!args.Option(o.name, v)) continue;
      auto n = ParseNumber(v);
      if (!n) return cli.Usage(std::string(o.name) + ": " + n.error());
      // A setter's own refusal is a usage error, the same as a number that does not parse.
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
      // paths and aligns grow together, so index i means the same file in both. Resetting
      // nextAlign limits --align to one file: "--align 4K a.ffs b.ffs" gives 4096 and 0.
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
    // Naming the erase-polarity bit while asking for polarity 0 is a contradiction and is refused.
    // Leaving the bit out with polarity 1 is accepted.
    if ((*a & EFI_FVB2_ERASE_POLARITY) && !spec.erasePolarity)
      return cli.Usage("--attributes names erase-polarity but --erase-polarity is 0");
    spec.attributes = *a;
  }
  std::vector<FvInputFile> files;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto d = ReadInputFile(paths[i]);
    if (!d) return cli.Fail(d.error());
    // Files keep their command-line order. The path goes along with the bytes and the alignment.
    files.push_back({std::move(*d), paths[i], aligns[i]});
  }
  if (rebase) {
    // With --no-rebase the callback is left unset in the spec.
    spec.rebaseImage = [](Bytes& image, uint64_t address) -> Status {
      peimage::Status st = peimage::Rebase(image, address);
      if (!st) return fwtool::Fail(st.error);
      return Success();
    };
  }
  auto fv = BuildVolume(spec, files);
  if (!fv) return cli.Fail(fv.error());
  // Warnings go to standard error and change neither the volume nor the exit status.
  for (const auto& w : fv->warnings) std::fprintf(stderr, "keel-fv: warning: %s\n", w.c_str());
  if (auto s = WriteFile(out, fv->image); !s) return cli.Fail(s.error());
  if (!mapPath.empty()) {
    std::string map = VolumeMap(*fv);
    if (auto s = WriteFile(mapPath, Bytes(map.begin(), map.end())); !s) return cli.Fail(s.error());
  }
  return 0;
}

int main(int argc, char** argv) { return Cli("keel-fv", kUsage).Run(Main, argc, argv); }
