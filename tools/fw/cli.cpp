// SPDX-License-Identifier: MIT
// Command-line helpers.
#include "tools/fw/cli.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace fwtool {

// Parses numbers and command lines and gives the tools one way to report and exit. A tool calls
// Cli::Run, and its body tries Option, Flag and Positional on the current argument; a match moves
// on, and when nothing matches the body must return BadArgument, or its loop would never end.
// ParseNumber checks for overflow before each step: "4K" gives 4096, "0x10K" gives 16384, and "K"
// or "0x" alone is refused.
Result<uint64_t> ParseNumber(std::string_view text) {
  std::string_view s = text;
  auto bad = [&] { return Fail("bad number '" + std::string(text) + "'"); };
  uint64_t mult = 1;
  if (!s.empty()) {
    char last = s.back();
    if (last == 'K' || last == 'k') mult = 1ull << 10;
    if (last == 'M' || last == 'm') mult = 1ull << 20;
    if (last == 'G' || last == 'g') mult = 1ull << 30;
    if (mult != 1) s.remove_suffix(1);
  }
  // Decimal unless 0x: a leading zero is not octal.
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  if (s.empty()) return bad();
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return bad();
    if (v > (UINT64_MAX - d) / base) return Fail("number too large '" + std::string(text) + "'");
    v = v * base + d;
  }
  if (v > UINT64_MAX / mult) return Fail("number too large '" + std::string(text) + "'");
  return v * mult;
}

Args::Args(int argc, char** argv) : args_(argv, argv + argc) {}

// Accepts "--name value" and "--name=value". The '=' must follow the name directly, so "--section"
// does not match "--section-path=x". In the first form the next argument is taken whatever it
// looks like, even with a leading dash.
bool Args::Option(const char* name, std::string& value) {
  if (Done()) return false;
  const std::string& a = args_[i_];
  std::string n(name);
  if (a == n) {
    if (i_ + 1 >= args_.size()) {
      // The position stays on the option, so the caller's other tests fail too and BadArgument
      // finds this message.
      error_ = n + " needs a value";
      return false;
    }
    value = args_[i_ + 1];
    i_ += 2;
    last_ = n;
    return true;
  }
  if (a.size() > n.size() && a.compare(0, n.size(), n) == 0 && a[n.size()] == '=') {
    value = a.substr(n.size() + 1);
    ++i_;
    last_ = n;
    return true;
  }
  return false;
}

bool Args::Flag(const char* name) {
  if (Done() || args_[i_] != name) return false;
  ++i_;
  last_ = name;
  return true;
}

bool Args::Positional(std::string& value) {
  if (Done()) return false;
  const std::string& a = args_[i_];
  // A lone "-" and an empty argument count as positional; anything longer that starts with a dash
  // is left for BadArgument.
  if (a.size() > 1 && a[0] == '-') return false;
  value = a;
  ++i_;
  return true;
}

int Cli::Help() const {
  std::fputs(usage_, stdout);
  return kExitOk;
}

int Cli::Usage(const std::string& reason) const {
  std::fprintf(stderr, "%s: %s\n", tool_, reason.c_str());
  std::fputs(usage_, stderr);
  return kExitUsage;
}

int Cli::BadArgument(const Args& args) const {
  // A missing value comes first, as the option itself is known and "unknown option" would mislead.
  if (args.failed()) return Usage(args.error());
  std::string a = args.Current();
  if (a.size() > 1 && a[0] == '-') return Usage("unknown option " + a);
  return Usage("unexpected argument " + a);
}

int Cli::Fail(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", tool_, message.c_str());
  return kExitInput;
}

void Cli::Warn(const std::string& message) const { std::fprintf(stderr, "%s: warning: %s\n", tool_, message.c_str()); }

namespace {
// The tool's name for the handlers below, which take no argument; set once by Run.
const char* gRunningTool = "tool";

// Must not return, because operator new would call the handler again and retry the allocation.
// _Exit ends the process without running destructors.
[[noreturn]] void OutOfMemory() {
  std::fprintf(stderr, "%s: out of memory\n", gRunningTool);
  std::_Exit(kExitInput);
}

[[noreturn]] void Terminated() {
  std::fprintf(stderr, "%s: internal error: a library call failed\n", gRunningTool);
  std::_Exit(kExitInput);
}
}  // namespace

int Cli::Run(int (*body)(const Cli&, int, char**), int argc, char** argv) const {
  // The tools are built without exception handling: memory exhaustion and library failures end the
  // run with a message and status 1 instead of an abort.
  gRunningTool = tool_;
  // Installed before the body runs, so its allocations are covered from the start.
  std::set_new_handler(OutOfMemory);
  std::set_terminate(Terminated);
  return body(*this, argc, argv);
}

}  // namespace fwtool
