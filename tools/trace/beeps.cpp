// SPDX-License-Identifier: MIT
// Beeps in captured port writes: counter 2 of the 8254 (control words at 0x43, the divisor at 0x42)
// and the speaker gate of port 0x61 give the tones; their times give the groups of a beep pattern.
#include <cstdio>

#include "statuscode/beep_tables.h"
#include "tools/trace/trace_decode.h"

namespace keeltrace {

namespace {

constexpr uint16_t kCounter2 = 0x42;
constexpr uint16_t kPitControl = 0x43;
constexpr uint16_t kSystemControlB = 0x61;

// A silence this long separates two groups: longer than between two beeps of a group, shorter than
// between two groups (with the firmware's own timing, 0.5 s against 2.5 s).
constexpr double kGroupGapSeconds = (kBeepOffUs + kBeepGroupPauseUs / 2) / 1e6;

std::string Seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof(b), "%.3f s", s);
  return b;
}

// "0.500 s", or "0.498-0.502 s" when the values differ by more than a millisecond.
std::string Range(const std::vector<double>& v) {
  double lo = v.front(), hi = v.front();
  for (double x : v) {
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  if (hi - lo <= 0.001) return Seconds((lo + hi) / 2);
  char b[48];
  std::snprintf(b, sizeof(b), "%.3f-%.3f s", lo, hi);
  return b;
}

}  // namespace

void Speaker::Write(uint16_t port, uint8_t value) {
  if (port == kPitControl) {
    if ((value >> 6) != 2) return;  // another counter, or a read-back command
    unsigned access = (value >> 4) & 3;
    if (access == 0) return;  // a latch command changes nothing
    access_ = uint8_t(access);
    mode_ = uint8_t((value >> 1) & 7);
    if (mode_ > 5) mode_ &= 3;
    loaded_ = false;
    highNext_ = false;
  } else if (port == kCounter2) {
    if (access_ == 1) {
      divisor_ = value;
      loaded_ = true;
    } else if (access_ == 2) {
      divisor_ = uint16_t(value << 8);
      loaded_ = true;
    } else if (access_ == 3) {
      if (!highNext_) {
        low_ = value;
        highNext_ = true;
      } else {
        divisor_ = uint16_t(low_ | (value << 8));
        highNext_ = false;
        loaded_ = true;
      }
    }
  } else if (port == kSystemControlB) {
    gate_ = value & 3;
  }
}

bool Speaker::Sounding() const { return gate_ == 3 && loaded_ && mode_ == 3; }

std::string DescribeBeeps(const std::vector<Tone>& tones) {
  if (tones.empty()) return "";
  std::string out = std::to_string(tones.size()) + (tones.size() == 1 ? " beep" : " beeps");
  bool timed = true;
  for (const Tone& t : tones) timed = timed && t.on && t.off;

  if (timed) {
    std::vector<int> groups{1};
    for (size_t i = 1; i < tones.size(); ++i) {
      if (*tones[i].on - *tones[i - 1].off >= kGroupGapSeconds)
        groups.push_back(1);
      else
        ++groups.back();
    }
    out += " in " + std::to_string(groups.size()) + (groups.size() == 1 ? " group:" : " groups:");
    for (int g : groups) out += " " + std::to_string(g);
    bool patterned = groups.size() == 3;
    for (int g : groups) patterned = patterned && g <= 4;
    if (patterned) {
      unsigned pattern = unsigned((groups[0] - 1) << 4 | (groups[1] - 1) << 2 | (groups[2] - 1));
      char b[48];
      std::snprintf(b, sizeof(b), " (pattern 0x%02X", pattern);
      out += b;
      for (const BEEP_CLASS& c : BeepClassTable)
        if (c.Pattern == pattern) out += ", beep class " + std::to_string(c.Class);
      out += ")";
    }
    out += ";";
  } else {
    out += " (the capture has no times, so no groups);";
  }

  bool oneDivisor = true;
  for (const Tone& t : tones) oneDivisor = oneDivisor && t.divisor == tones.front().divisor;
  if (oneDivisor) {
    unsigned d = tones.front().divisor == 0 ? 65536u : tones.front().divisor;
    char b[64];
    std::snprintf(b, sizeof(b), " %.1f Hz (divisor %u)", double(kPitInputHz) / d, d);
    out += b;
  } else {
    out += " several pitches (divisors";
    for (const Tone& t : tones) out += " " + std::to_string(t.divisor);
    out += ")";
  }
  if (!timed) return out;

  std::vector<double> lengths, inGroup, between;
  for (size_t i = 0; i < tones.size(); ++i) {
    lengths.push_back(*tones[i].off - *tones[i].on);
    if (i == 0) continue;
    double gap = *tones[i].on - *tones[i - 1].off;
    (gap >= kGroupGapSeconds ? between : inGroup).push_back(gap);
  }
  out += "; tone " + Range(lengths);
  if (!inGroup.empty()) out += ", silence " + Range(inGroup) + " between beeps";
  if (!between.empty()) out += (inGroup.empty() ? ", silence " : " and ") + Range(between) + " between groups";
  out += "; " + Seconds(*tones.back().off - *tones.front().on) + " from the first tone to the end of the last";
  return out;
}

}  // namespace keeltrace
