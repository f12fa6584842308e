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

int Die(const std::string& msg) {
  std::fprintf(stderr, "keel-inspect: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  bool json = false;
  std::string input, v;
  GuidNames names;
  InspectOptions options;
  while (!args.Done()) {
    if (args.Flag("--json")) {
      json = true;
    } else if (args.Option("--guid-names", v)) {
      if (auto s = names.AddFromFile(v); !s) return Die(s.error());
    } else if (args.Option("--scan-step", v)) {
      auto n = ParseNumber(v);
      if (!n || *n == 0 || *n > 0x10000 || *n % 4) return Die("--scan-step must be a multiple of 4 up to 64K");
      options.scanStep = uint32_t(*n);
    } else if (args.Flag("-h") || args.Flag("--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (input.empty() && args.Positional(v)) {
      input = v;
    } else {
      if (args.failed()) return Die(args.error());
      std::fputs(kUsage, stderr);
      return Die("unexpected argument " + args.Current());
    }
  }
  if (input.empty()) {
    std::fputs(kUsage, stderr);
    return Die("INPUT is required");
  }
  auto data = ReadFile(input);
  if (!data) return Die(data.error());
  options.names = &names;
  InspectReport report = InspectImage(data->data(), data->size(), options);
  std::string text = json ? FormatJson(report, names) : FormatTree(report, names);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.ProblemCount() ? 1 : 0;
}
