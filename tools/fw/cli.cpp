// SPDX-License-Identifier: MIT
// Command-line helpers.
#include "tools/fw/cli.h"

#include <cstdint>

namespace fwtool {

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
