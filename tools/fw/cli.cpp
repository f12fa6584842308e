// SPDX-License-Identifier: MIT
// Command-line helpers.
#include "tools/fw/cli.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace fwtool {

Result<uint64_t> ParseNumber(std::string_view text) {
  std::string s(text);
  if (s.empty()) return Fail("empty number");
  uint64_t mult = 1;
  char last = s.back();
  if (last == 'K' || last == 'k') mult = 1ull << 10;
  if (last == 'M' || last == 'm') mult = 1ull << 20;
  if (last == 'G' || last == 'g') mult = 1ull << 30;
  if (mult != 1) s.pop_back();
  if (s.empty() || s[0] == '-' || s[0] == '+') return Fail("bad number '" + std::string(text) + "'");
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || !end || *end) return Fail("bad number '" + std::string(text) + "'");
  if (v > UINT64_MAX / mult) return Fail("number too large '" + std::string(text) + "'");
  return uint64_t(v) * mult;
}

Args::Args(int argc, char** argv) : args_(argv, argv + argc) {}

bool Args::Option(const char* name, std::string& value) {
  if (Done()) return false;
  const std::string& a = args_[i_];
  std::string n(name);
  if (a == n) {
    if (i_ + 1 >= args_.size()) {
      error_ = n + " needs a value";
      return false;
    }
    value = args_[i_ + 1];
    i_ += 2;
    return true;
  }
  if (a.size() > n.size() && a.compare(0, n.size(), n) == 0 && a[n.size()] == '=') {
    value = a.substr(n.size() + 1);
    ++i_;
    return true;
  }
  return false;
}

bool Args::Flag(const char* name) {
  if (Done() || args_[i_] != name) return false;
  ++i_;
  return true;
}

bool Args::Positional(std::string& value) {
  if (Done()) return false;
  const std::string& a = args_[i_];
  if (a.size() > 1 && a[0] == '-') return false;
  value = a;
  ++i_;
  return true;
}

}  // namespace fwtool
