// SPDX-License-Identifier: MIT
// keel-inspect: prints the volumes, files, sections and images of a volume or a flash image.
#include <cstdio>

#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// Turns the command line into an input path, an InspectOptions and a GuidNames table, hands the
// input's bytes to InspectImage and prints the report it returns. Option values are checked while
// the arguments are read, so a bad one ends the run before the input is opened. One report feeds
// both output forms, and its problem count alone decides the exit status once it exists.
const char kUsage[] =
    "usage: keel-inspect [--json] [--base ADDRESS] [--scan-step N] [--guid-names FILE] INPUT\n"
    "  Finds every firmware volume of INPUT (a volume, a whole flash image, or a lone FFS file or\n"
    "  section file) and prints its files, sections and images as a tree, or as JSON with --json.\n"
    "  Problems are printed as '! OFFSET: reason', images that cannot run where they sit in an\n"
    "  in-place volume as 'warning OFFSET: reason'.\n"
    "  --base ADDRESS  flash address of INPUT's first byte (default for a flash image: 4 GiB - its size)\n"
    "  Exit status: 0 when nothing is wrong (warnings included), 1 when a problem was found or INPUT\n"
    "  cannot be read, 2 for a usage error. INPUT may be up to 256 MiB.\n";

}  // namespace

int Main(const Cli& cli, int argc, char** argv) {
  Args args(argc, argv);
  bool json = false;
  std::string input, v;
  GuidNames names;
  InspectOptions options;
  while (!args.Done()) {
    if (args.Flag("--json")) {
      json = true;
    } else if (args.Option("--guid-names", v)) {
      if (auto s = names.AddFromFile(v); !s) return cli.Fail(s.error());
    } else if (args.Option("--base", v)) {
      auto n = ParseNumber(v);
      if (!n || *n > 0xFFFFFFFFull) return cli.Usage("--base needs an address below 4 GiB");
      options.base = *n;
    } else if (args.Option("--scan-step", v)) {
      auto n = ParseNumber(v);
      // Zero is refused apart from the remainder test, since 0 % 4 is 0 and would pass it; 6 fails
      // with remainder 2, and 0x10000 itself is accepted.
      if (!n || *n == 0 || *n > 0x10000 || *n % 4) return cli.Usage("--scan-step must be a multiple of 4 up to 64K");
      options.scanStep = uint32_t(*n);
    } else if (args.Flag("-h") || args.Flag("--help")) {
      return cli.Help();
    } else if (input.empty() && args.Positional(v)) {
      input = v;
    } else {
      return cli.BadArgument(args);
    }
  }
  if (input.empty()) {
    return cli.Usage("INPUT is required");
  }
  auto data = ReadInputFile(input);
  if (!data) return cli.Fail(data.error());
  // The options hold a pointer, not a copy, so names must outlive the InspectImage call.
  options.names = &names;
  InspectReport report = InspectImage(data->data(), data->size(), options);
  std::string text = json ? FormatJson(report, names) : FormatTree(report, names);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Reduced to 0 or 1 because POSIX keeps just the low eight bits of an exit status: 256 problems
  // would read as success.
  return report.ProblemCount() ? 1 : 0;
}

int main(int argc, char** argv) { return Cli("keel-inspect", kUsage).Run(Main, argc, argv); }
