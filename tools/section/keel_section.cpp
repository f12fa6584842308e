// SPDX-License-Identifier: MIT
// keel-section: makes one section, or wraps section files in an encapsulation section.
#include <cstdio>
#include <optional>

#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// Builds one section in memory from the options and inputs, then writes it to the output file.
// Main gathers all arguments before it acts on any type, so their order on the command line is
// free. Each type's branch leaves either a finished section or an error in one shared Result,
// which is tested once at the end. Encapsulating types get their content from JoinInputs, which
// checks and joins whole section files; single-file types go through the lambda that insists on
// exactly one input.
const char kUsage[] =
    "usage: keel-section -t TYPE -o OUT [options] [INPUT...]\n"
    "  -t pe32 IMAGE              PE32 section around a PE/COFF image\n"
    "  -t pic IMAGE               PIC section (position-independent PE/COFF image)\n"
    "  -t te IMAGE                TE section around a TE image\n"
    "  -t raw FILE...             RAW section of the files' bytes, back to back\n"
    "  -t compatibility16 FILE    COMPATIBILITY16 section (a 16-bit legacy image)\n"
    "  -t ui --name TEXT          USER_INTERFACE section\n"
    "  -t version --name TEXT [--build N]\n"
    "  -t depex --expr TEXT       PEI_DEPEX section compiled from an expression (or --expr-file FILE);\n"
    "                             also pei-depex, dxe-depex and mm-depex (DXE and MM ones take\n"
    "                             BEFORE G, AFTER G and SOR EXPR too)\n"
    "  -t freeform --guid G FILE  FREEFORM_SUBTYPE_GUID section\n"
    "  -t fv-image VOLUME         FIRMWARE_VOLUME_IMAGE section\n"
    "  -t guid --guid G [--attributes processing,auth|N] [--header FILE] SECTION-FILE...\n"
    "  -t compression [--compression none|efi|tiano|lzma] SECTION-FILE...  (default none; efi is\n"
    "                             the UEFI form of type 1, tiano its 5-bit variant)\n"
    "  --guid-names FILE          more GUID names (NAME GUID per line)\n"
    "  --list-names               print the GUID name table and exit\n";

// The inputs back to back; as sections, each input is checked and the next starts 4-byte aligned.
Result<Bytes> JoinInputs(const std::vector<std::string>& inputs, bool asSections) {
  // Just one of the two is filled: parts keeps section files separate so that JoinSections can
  // align them, while all collects raw bytes with no padding. Without inputs the raw form gives an
  // empty buffer, not an error.
  std::vector<Bytes> parts;
  Bytes all;
  for (const auto& path : inputs) {
    auto data = asSections ? ReadInputFile(path) : ReadFile(path);
    if (!data) return data.TakeError();
    if (asSections) {
      // Splitting serves purely as a check here; the spans are dropped before the data is moved
      // into parts.
      if (auto spans = SplitSections(*data); !spans) return Error{path + ": " + spans.error()};
      parts.push_back(std::move(*data));
    } else {
      Append(all, *data);
    }
  }
  if (asSections) return JoinSections(parts);
  return all;
}

// Accepts a number or a comma-separated word list; empty text means no attributes.
Result<uint16_t> ParseGuidAttributes(const std::string& text) {
  if (text.empty()) return uint16_t(0);
  // A number above 0xFFFF is not truncated: it falls through to the word loop and is refused there
  // as an unknown attribute.
  if (auto n = ParseNumber(text); n && *n <= 0xFFFF) return uint16_t(*n);
  uint16_t bits = 0;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    // For "processing,auth" the first comma is at 10, so the first word is characters 0 to 9 and
    // the next starts at 11. A trailing comma leaves an empty word, which is refused.
    std::string w = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (w == "processing") bits |= EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
    else if (w == "auth") bits |= EFI_GUIDED_SECTION_AUTH_STATUS_VALID;
    else return fwtool::Fail("unknown GUID-defined attribute '" + w + "' (processing, auth or a number)");
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return bits;
}

}  // namespace

int Main(const Cli& cli, int argc, char** argv) {
  Args args(argc, argv);
  std::string type, out, name, expr, exprFile, guidText, attrText, headerFile, compression = "none", buildText, v;
  std::vector<std::string> inputs;
  GuidNames names;
  bool listNames = false;
  while (!args.Done()) {
    // The chain stops at the first option that matches, and the value lands directly in its
    // variable; checking waits until the type is known.
    if (args.Option("-t", type) || args.Option("--type", type) || args.Option("-o", out) ||
        args.Option("--name", name) || args.Option("--expr", expr) || args.Option("--expr-file", exprFile) ||
        args.Option("--guid", guidText) || args.Option("--attributes", attrText) ||
        args.Option("--header", headerFile) || args.Option("--compression", compression) ||
        args.Option("--build", buildText))
      continue;
    if (args.Option("--guid-names", v)) {
      if (auto s = names.AddFromFile(v); !s) return cli.Fail(s.error());
      continue;
    }
    if (args.Flag("--list-names")) {
      listNames = true;
      continue;
    }
    if (args.Flag("-h") || args.Flag("--help")) return cli.Help();
    if (args.Positional(v)) {
      inputs.push_back(v);
      continue;
    }
    return cli.BadArgument(args);
  }
  // Handled after the loop so that names from any --guid-names file are listed too, and before the
  // -t and -o check because listing needs neither.
  if (listNames) {
    for (const auto& e : names.entries()) std::printf("%-40s %s\n", e.name.c_str(), FormatGuid(e.guid).c_str());
    return 0;
  }
  if (type.empty() || out.empty()) {
    return cli.Usage("-t TYPE and -o OUT are required");
  }
  // Both a wrong input count and a read failure come back as a Result, so callers can pass the
  // error on to the common check at the end.
  auto one = [&](const char* what) -> Result<Bytes> {
    if (inputs.size() != 1) return fwtool::Fail(std::string("-t ") + what + " takes exactly one input file");
    return ReadInputFile(inputs[0]);
  };
  // Dependency sections by name; "depex" is the PEI one.
  const struct {
    const char* name;
    uint8_t type;
  } kDepexTypes[] = {{"depex", EFI_SECTION_PEI_DEPEX},
                     {"pei-depex", EFI_SECTION_PEI_DEPEX},
                     {"dxe-depex", EFI_SECTION_DXE_DEPEX},
                     {"mm-depex", kSectionMmDepex},
                     {"smm-depex", kSectionMmDepex}};
  // Stays empty for any type that is not a dependency section, so it doubles as the test that
  // selects that branch below.
  std::optional<uint8_t> depexType;
  for (const auto& d : kDepexTypes)
    if (type == d.name) depexType = d.type;
  // These types take their content from options, so an input file would otherwise be ignored
  // without a word.
  if ((type == "ui" || type == "version" || depexType) && !inputs.empty())
    return cli.Usage("-t " + type + " takes no input file");

  // Starts as a failure: a type that matches no branch leaves it in place, and the final check
  // reports it.
  Result<Bytes> section = fwtool::Fail("unknown section type '" + type + "'");
  if (type == "pe32" || type == "te" || type == "pic") {
    auto img = one(type.c_str());
    uint8_t t = type == "pe32" ? EFI_SECTION_PE32 : type == "pic" ? EFI_SECTION_PIC : EFI_SECTION_TE;
    // When the read failed, its own error replaces the unknown-type one.
    section = img ? MakeImageSection(t, *img) : img;
  } else if (type == "compatibility16") {
    auto data = one("compatibility16");
    section = data ? MakeSection(EFI_SECTION_COMPATIBILITY16, *data) : data;
  } else if (type == "raw") {
    auto data = JoinInputs(inputs, false);
    section = data ? MakeSection(EFI_SECTION_RAW, *data) : data;
  } else if (type == "ui") {
    if (name.empty()) return cli.Usage("-t ui needs --name");
    section = MakeUserInterfaceSection(name);
  } else if (type == "version") {
    uint64_t build = 0;
    if (!buildText.empty()) {
      auto b = ParseNumber(buildText);
      if (!b || *b > 0xFFFF) return cli.Usage("--build must be a number up to 65535");
      build = *b;
    }
    // The version text has the same encoding as a user interface string, so that section is built
    // first and its text reused.
    auto ui = MakeUserInterfaceSection(name);
    if (!ui) return cli.Fail(ui.error());
    Bytes payload;
    // The 4-byte section header goes and a 2-byte build number comes, hence 2 less: a 12-byte
    // section gives a 10-byte payload.
    payload.reserve(ui->size() - 2);
    // Low byte first: build 300 (0x012C) is stored as 2C 01.
    payload.push_back(uint8_t(build));
    payload.push_back(uint8_t(build >> 8));
    // Starts at 4 to skip the section header, since MakeSection puts a new one in front.
    for (size_t i = 4; i < ui->size(); ++i) payload.push_back((*ui)[i]);
    section = MakeSection(EFI_SECTION_VERSION, payload);
  } else if (depexType) {
    if (!exprFile.empty()) {
      auto text = ReadFile(exprFile);
      if (!text) return cli.Fail(text.error());
      // The file's text replaces whatever --expr gave, so with both options the file wins.
      expr.assign(text->begin(), text->end());
    }
    // Tested after the file is loaded, so an empty expression file is refused as well.
    if (expr.empty()) return cli.Usage("-t " + type + " needs --expr or --expr-file");
    section = MakeDepexSection(expr, names, *depexType);
  } else if (type == "freeform" || type == "guid") {
    if (guidText.empty()) return cli.Usage("-t " + type + " needs --guid");
    // Resolved once for both types, after the loop has loaded every extra name file.
    auto g = names.Resolve(guidText);
    if (!g) return cli.Fail(g.error());
    if (type == "freeform") {
      auto data = one("freeform");
      section = data ? MakeFreeformSubtypeSection(*g, *data) : data;
    } else {
      auto attrs = ParseGuidAttributes(attrText);
      if (!attrs) return cli.Usage(attrs.error());
      // Stays empty without --header, so the section then gets no extra header bytes.
      Bytes header;
      if (!headerFile.empty()) {
        auto h = ReadFile(headerFile);
        if (!h) return cli.Fail(h.error());
        header = *h;
      }
      auto content = JoinInputs(inputs, true);
      section = content ? MakeGuidDefinedSection(*g, *attrs, header, *content) : content;
    }
  } else if (type == "fv-image") {
    auto fv = one("fv-image");
    // The size test comes first so that the four signature bytes at offset 40 are inside the file.
    // A failed read skips this check and is reported at the end.
    if (fv && (fv->size() < 56 || Get32(fv->data() + 40) != EFI_FVH_SIGNATURE))
      return cli.Fail(inputs[0] + ": not a firmware volume (no \"_FVH\")");
    section = fv ? MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, *fv) : fv;
  } else if (type == "compression") {
    const CompressionMethod* m = FindCompressionMethod(compression);
    if (!m) {
      std::string known;
      for (const auto& c : CompressionMethods()) known += std::string(known.empty() ? "" : ", ") + c.name;
      return cli.Usage("unknown compression '" + compression + "' (this build knows: " + known + ")");
    }
    auto content = JoinInputs(inputs, true);
    section = content ? MakeCompressionSection(*m, *content) : content;
  }
  if (!section) return cli.Fail(section.error());
  // The output is touched only now, so an earlier failure leaves an existing file as it was.
  if (auto s = WriteFile(out, *section); !s) return cli.Fail(s.error());
  return 0;
}

int main(int argc, char** argv) { return Cli("keel-section", kUsage).Run(Main, argc, argv); }
