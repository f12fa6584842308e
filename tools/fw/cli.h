// SPDX-License-Identifier: MIT
// Small helpers the command-line front ends share: numbers with size suffixes and an argument walker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/fw/result.h"

namespace fwtool {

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
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  std::vector<std::string> args_;
  size_t i_ = 1;
  std::string error_;
};

}  // namespace fwtool
