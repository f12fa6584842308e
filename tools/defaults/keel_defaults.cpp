// SPDX-License-Identifier: MIT
// keel-defaults: the defaults database the firmware carries, from the board's description.
//
//   keel-defaults build -o TABLE DESCRIPTION              the binary table
//   keel-defaults source -o FILE.cpp [--symbol NAME] DESCRIPTION
//                                                        a C++ source defining the table
//   keel-defaults inspect [--json] TABLE                  what a table holds, and what is wrong with it
//
// A description that breaks a sort order or a size rule is refused with its line (status 1); so is a
// table with problems, each printed as "! OFFSET: reason".
#include <iostream>
#include <string>

#include "tools/defaults/defaults_db.h"
#include "tools/fw/cli.h"

namespace {

constexpr const char* kUsage =
    "usage: keel-defaults build -o TABLE DESCRIPTION\n"
    "       keel-defaults source -o FILE.cpp [--symbol NAME] DESCRIPTION\n"
    "       keel-defaults inspect [--json] TABLE\n";

int Main(const fwtool::Cli& cli, int argc, char** argv) {
  fwtool::Args args(argc, argv);
  std::string command, output, symbol = "kDefaultsDatabase", input;
  bool json = false, symbolGiven = false;
  while (!args.Done()) {
    std::string value;
    if (args.Flag("--help") || args.Flag("-h")) return cli.Help();
    if (args.Option("-o", output)) continue;
    if (args.Option("--symbol", symbol)) {
      symbolGiven = true;
      continue;
    }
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
  if (command != "build" && command != "source" && command != "inspect")
    return cli.Usage("unknown command '" + command + "'");
  if (input.empty()) return cli.Usage(command + " needs an input file");
  if (command == "inspect" && !output.empty()) return cli.Usage("inspect prints to standard output; no -o");
  if (command != "inspect" && output.empty()) return cli.Usage(command + " needs -o FILE");
  if (json && command != "inspect") return cli.Usage("--json goes with inspect");
  if (symbolGiven && command != "source") return cli.Usage("--symbol goes with source");

  auto bytes = fwtool::ReadInputFile(input);
  if (!bytes) return cli.Fail(bytes.error());
  if (command == "inspect") {
    defaults::Decoded d = defaults::Decode(*bytes);
    std::cout << (json ? defaults::FormatJson(d) : defaults::FormatTree(d));
    return d.problems.empty() ? fwtool::kExitOk : fwtool::kExitInput;
  }
  auto description = defaults::Parse(std::string(bytes->begin(), bytes->end()), input);
  if (!description) return cli.Fail(description.error());
  auto table = defaults::Build(*description);
  if (!table) return cli.Fail(table.error());
  fwtool::Bytes out = *table;
  if (command == "source") {
    std::string text = defaults::CppSource(*table, symbol, input);
    out.assign(text.begin(), text.end());
  }
  auto written = fwtool::WriteFile(output, out);
  if (!written) return cli.Fail(written.error());
  return fwtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return fwtool::Cli("keel-defaults", kUsage).Run(Main, argc, argv); }
