// SPDX-License-Identifier: MIT
// keel-inspect: prints the volumes, files, sections and images of a volume or a flash image.
#include <cstdio>

#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

const char kUsage[] =
    "usage: keel-inspect [--json] [--scan-step N] [--guid-names FILE] INPUT\n"
    "  Finds every firmware volume of INPUT (a volume or a whole flash image) and prints its files,\n"
    "  sections and images as a tree, or as JSON with --json. Problems are printed with their offset.\n"
    "  Exit status: 0 when nothing is wrong, 1 when a problem was found, 2 when INPUT cannot be read.\n";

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
    } else if (args.Option("--scan-step", v)) {
      auto n = ParseNumber(v);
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
  options.names = &names;
  InspectReport report = InspectImage(data->data(), data->size(), options);
  std::string text = json ? FormatJson(report, names) : FormatTree(report, names);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.ProblemCount() ? 1 : 0;
}

int main(int argc, char** argv) { return Cli("keel-inspect", kUsage).Run(Main, argc, argv); }
