// SPDX-License-Identifier: MIT
// The constants of the beep codes: beep classes and their patterns, the notes of the speaker and the
// timing of a pattern. Shared with the host tools that decode captured beeps.
#pragma once

#include "pi/base.h"

// A beep class and its pattern byte: bits 5:4, 3:2 and 1:0 hold the beeps of the three groups minus 1;
// a pattern of 0 is silence.
struct BEEP_CLASS {
  UINT32 Class;
  UINT32 Pattern;  // the low byte is used
};
inline constexpr BEEP_CLASS BeepClassTable[] = {{0, 0x00}, {1, 0x09}, {2, 0x0A}};
constexpr UINT32 kBeepClassCount = sizeof(BeepClassTable) / sizeof(BeepClassTable[0]);

// Beeps in each group of a pattern, first group first.
constexpr UINT8 BeepGroupCount(UINT8 pattern, UINT32 group) { return UINT8(((pattern >> (4 - 2 * group)) & 3) + 1); }

// Counter 2 divisors of one octave from C, on the 8254's 1193182 Hz input clock.
constexpr UINT32 kPitInputHz = 1193182;
inline constexpr UINT16 kNoteDivisors[8] = {4561, 4063, 3620, 3417, 3044, 2712, 2416, 2280};
// The beeps' pitch: note 1 (D) in octave 2, divisor 2031, about 587 Hz.
constexpr UINT8 kBeepNote = 1;
constexpr UINT8 kBeepOctave = 2;

// Timing of a pattern, in microseconds: each beep sounds for kBeepOnUs and is followed by kBeepOffUs
// of silence; the groups are a further kBeepGroupPauseUs apart.
constexpr UINT32 kBeepOnUs = 500000;
constexpr UINT32 kBeepOffUs = 500000;
constexpr UINT32 kBeepGroupPauseUs = 2000000;
