// SPDX-License-Identifier: MIT
// keel-dvar: numbered-variable flash areas ("DVAR").
//
//   keel-dvar build -o AREA DESCRIPTION     an area from its description (board/q35/dvar.txt)
//   keel-dvar inspect [--json] AREA         the header, the records and the GUID numbers, with every
//                                           problem as "! OFFSET: reason"
//
// Exit status 0 when all went well, 1 for a refused description or an area with problems, 2 for a
// usage error.
#include <iostream>
#include <string>

#include "tools/dvar/dvar_area.h"
#include "tools/fw/cli.h"

namespace {

constexpr const char* kUsage =
    "usage: keel-dvar build -o AREA DESCRIPTION\n"
    "       keel-dvar inspect [--json] AREA\n";

int Main(const fwtool::Cli& cli, int argc, char** argv) {
  fwtool::Args args(argc, argv);
  std::string command, output, input;
  bool json = false;
  while (!args.Done()) {
    std::string value;
    if (args.Flag("--help") || args.Flag("-h")) return cli.Help();
    if (args.Option("-o", output)) continue;
    if (args.Flag("--json")) {
      json = true;
      continue;
    }
    if (args.Positional(value)) {
      if (command.empty()) command = value;
      else if (input.empty()) input = value;
      else return cli.Usage("unexpected argument '" + value + "'");
      continue;
    }
    return cli.BadArgument(args);
  }
  if (command.empty()) return cli.Usage("no command given");
  if (command != "build" && command != "inspect") return cli.Usage("unknown command '" + command + "'");
  if (input.empty()) return cli.Usage(command + " needs an input file");
  if (command == "build" && output.empty()) return cli.Usage("build needs -o AREA");
  if (command == "inspect" && !output.empty()) return cli.Usage("inspect prints to standard output; no -o");
  if (json && command != "inspect") return cli.Usage("--json goes with inspect");

  auto bytes = fwtool::ReadInputFile(input);
  if (!bytes) return cli.Fail(bytes.error());
  if (command == "inspect") {
    dvar::DecodedArea a = dvar::Decode(*bytes);
    std::cout << (json ? dvar::FormatJson(a) : dvar::FormatTree(a));
    return a.problems.empty() ? fwtool::kExitOk : fwtool::kExitInput;
  }
  auto spec = dvar::Parse(std::string(bytes->begin(), bytes->end()), input);
  if (!spec) return cli.Fail(spec.error());
  auto area = dvar::Build(*spec);
  if (!area) return cli.Fail(area.error());
  auto written = fwtool::WriteFile(output, *area);
  if (!written) return cli.Fail(written.error());
  return fwtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return fwtool::Cli("keel-dvar", kUsage).Run(Main, argc, argv); }
