// SPDX-License-Identifier: MIT
// What every command-line tool shares: numbers with size suffixes, an argument walker, the exit
// statuses and messages, and bounded reading of input files.
//
// Exit statuses, the same for every tool:
//   0  done (or --help)
//   1  a problem in the input: a file that cannot be read, is a directory, is empty, is larger than
//      the tool's limit, or whose contents are wrong
//   2  a usage error: an unknown option, a missing argument, a bad option value; the message says which
//      and the usage text follows it
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fw/bytes.h"
#include "tools/fw/result.h"

namespace fwtool {

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;

// Decimal or 0x-hex, with an optional K, M or G suffix (binary multiples): "0x1000", "64K", "6M".
Result<uint64_t> ParseNumber(std::string_view text);

// Walks argv: options with a value ("--size 64K" or "--size=64K"), flags, and positional arguments.
class Args {
 public:
  Args(int argc, char** argv);
  bool Done() const { return i_ >= args_.size(); }
  // True when the current argument is this option; its value is taken into `value`.
  bool Option(const char* name, std::string& value);
  bool Flag(const char* name);
  // The current argument when it is not an option; "-" alone is positional.
  bool Positional(std::string& value);
  // The current argument, which matched nothing.
  std::string Current() const { return Done() ? "" : args_[i_]; }
  // The option or flag taken last, as written before any "=VALUE".
  const std::string& Last() const { return last_; }
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  std::vector<std::string> args_;
  size_t i_ = 1;
  std::string error_;
  std::string last_;
};

// A tool's messages and exit statuses. Every message starts with the tool's name.
class Cli {
 public:
  Cli(const char* tool, const char* usage) : tool_(tool), usage_(usage) {}
  const char* name() const { return tool_; }
  // --help: the usage text on stdout, status 0.
  int Help() const;
  // A usage error: the reason, then the usage text, on stderr; status 2.
  int Usage(const std::string& reason) const;
  // The argument the walker could not place: an option without its value, or an unknown one.
  int BadArgument(const Args& args) const;
  // A problem in the input: the message on stderr, status 1.
  int Fail(const std::string& message) const;
  void Warn(const std::string& message) const;
  // Runs the tool's body; anything that escapes it (memory exhausted, a library error) is reported as
  // a problem, never as an abort.
  int Run(int (*body)(const Cli&, int, char**), int argc, char** argv) const;

 private:
  const char* tool_;
  const char* usage_;
};

}  // namespace fwtool
