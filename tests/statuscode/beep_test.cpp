// SPDX-License-Identifier: MIT
// Beep codes as the speaker plays them: which codes beep, the pattern's tones and silences read from
// the simulated 8254 and port 0x61, the counter programming, the suppression PPI and a missing Stall PPI.
#include "statuscode/beep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "sim/stall.h"
#include "statuscode/status_code.h"
#include "tests/support/core_record.h"

namespace {

using Tone = sim::PitSpeaker::Tone;

// Each test runs status code reporting on a freshly reset simulated machine and then reads what
// the speaker did from that machine's shared state: the tones, the counter writes, the stalls and
// the clock. SetUp resets the machine first, then runs the CPU I/O entry and the status code entry
// on the fixture's own core record, so a later Report goes through the installed service. No Stall
// PPI is installed by default; a test that needs real beep lengths calls InstallStall before it
// reports.
class BeepTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, Services()), EFI_SUCCESS);
    ASSERT_EQ(StatusCodeEntry(nullptr, Services()), EFI_SUCCESS);
  }
  const EFI_PEI_SERVICES** Services() { return core.Services(); }
  void InstallStall() { ASSERT_EQ((*Services())->InstallPpi(Services(), sim::StallPpiDescriptor()), EFI_SUCCESS); }
  void Report(UINT32 type, UINT32 value) { (*Services())->ReportStatusCode(Services(), type, value, 0, nullptr, nullptr); }
  static const std::vector<Tone>& Tones() { return sim::M().pit.tones; }
  coretest::CoreRecord core{0x4000};
  coretest::PpiBench bench;
};

// A tone of the beeps' pitch from `on` for half a second, in microseconds of the simulated clock.
Tone Beep(uint64_t onUs) { return {2031, onUs, onUs + 500000}; }

// Pattern 0x09: 1, 3 and 2 beeps. Each beep is 0.5 s on and 0.5 s off; 2 s more between groups.
const std::vector<Tone> kClass1 = {Beep(0),       Beep(3000000), Beep(4000000),
                                   Beep(5000000), Beep(8000000), Beep(9000000)};
// Pattern 0x0A: 1, 3 and 3 beeps.
const std::vector<Tone> kClass2 = {Beep(0),       Beep(3000000), Beep(4000000), Beep(5000000),
                                   Beep(8000000), Beep(9000000), Beep(10000000)};

struct BeepCase {
  const char* name;
  UINT32 type;
  UINT32 value;
  const std::vector<Tone>* tones;  // nullptr: silence
  uint64_t heldUs;                 // how long the report held the boot
};

class CodeBeeps : public BeepTest, public testing::WithParamInterface<BeepCase> {};

TEST_P(CodeBeeps, PlaysThePatternOfItsBeepClass) {
  const BeepCase& c = GetParam();
  // The clock advances through the Stall PPI, so it has to be in place before the report; without
  // it the tones would start and end at the same microsecond and heldUs would stay 0.
  InstallStall();
  Report(c.type, c.value);
  EXPECT_EQ(Tones(), c.tones ? *c.tones : std::vector<Tone>{});
  EXPECT_EQ(sim::M().clockUs, c.heldUs);
}

// Type and value both decide. 0x80000002 and plain 2 play the same pattern, so severity bits do
// not matter, while 0x00051009 stays silent as type 1 or 3. The held time is the whole pattern:
// for 1, 3 and 2 beeps it is 6 x 1 s plus two gaps of 2 s, 10 s in all.
INSTANTIATE_TEST_SUITE_P(
    Beep, CodeBeeps,
    testing::Values(BeepCase{"NoMemoryClassOne", 0x80000002, 0x00051009, &kClass1, 10000000},
                    BeepCase{"MemoryTestClassTwo", 0x80000002, 0x00051006, &kClass2, 11000000},
                    BeepCase{"BareErrorType", 2, 0x00051009, &kClass1, 10000000},
                    BeepCase{"ErrorWithoutBeepClass", 2, 0x92009802, nullptr, 0},
                    BeepCase{"ProgressOfTheSameValue", 1, 0x00051006, nullptr, 0},
                    BeepCase{"ProgressNeverBeeps", 1, 0x00051009, nullptr, 0},
                    BeepCase{"DebugNeverBeeps", 3, 0x00051009, nullptr, 0},
                    BeepCase{"UnlistedError", 2, 0x12345678, nullptr, 0}),
    [](const testing::TestParamInfo<BeepCase>& i) { return std::string(i.param.name); });

TEST_F(BeepTest, EachBeepProgramsCounterTwoForTheNote) {
  SpeakerToneOn(1, 2);
  using W = sim::PitSpeaker::PitWrite;
  // Counter 1: low byte, mode 2, reload 18; counter 2: both bytes, mode 3, divisor 2031 = 0x07EF.
  EXPECT_EQ(sim::M().pit.writes, (std::vector<W>{{0x43, 0x54}, {0x41, 0x12}, {0x43, 0xB6}, {0x42, 0xEF}, {0x42, 0x07}}));
  EXPECT_EQ(sim::M().pit.counter[2].mode, 3);
  EXPECT_EQ(sim::M().pit.counter[2].reload, 2031);
  EXPECT_TRUE(sim::M().pit.Sounding());
}

TEST_F(BeepTest, SpeakerGateKeepsTheOtherBitsOfPort61) {
  // Bits outside the speaker's two are preset so that a plain write of 3 or 0 would show. On is
  // 0x0C | 0x03 = 0x0F, and off goes back to 0x0C.
  sim::M().pit.portB = 0x0C;  // parity and channel-check NMI disabled
  InstallStall();
  BeepCount(Services(), 1);
  std::vector<uint32_t> writes;
  for (const auto& a : sim::M().ioLog)
    if (a.write && a.port == 0x61) writes.push_back(a.value);
  EXPECT_EQ(writes, (std::vector<uint32_t>{0x0F, 0x0C}));
}

TEST_F(BeepTest, StallsAreTheBeepsTiming) {
  InstallStall();
  BeepPattern(Services(), 0x09);
  // The 2 s gap stands between groups and not after the last one: 2 stalls for the single beep, a
  // gap, 6 for the three beeps, a gap, 4 for the two, 14 in total.
  EXPECT_EQ(sim::M().stalls, (std::vector<uint64_t>{500000, 500000, 2000000, 500000, 500000, 500000, 500000, 500000,
                                                    500000, 2000000, 500000, 500000, 500000, 500000}));
}

TEST_F(BeepTest, PatternZeroIsSilence) {
  InstallStall();
  BeepPattern(Services(), 0);
  EXPECT_TRUE(Tones().empty());
  // Silence here means that not even the counters are programmed, not just that the gate stays
  // closed.
  EXPECT_TRUE(sim::M().pit.writes.empty());
}

TEST_F(BeepTest, WithoutStallThePatternCollapses) {
  Report(0x80000002, 0x00051009);
  // The size is asserted first because the loop below would pass on an empty list. All six beeps
  // are still played, each with zero length, and the speaker ends up off.
  ASSERT_EQ(Tones().size(), 6u);
  for (const Tone& t : Tones()) EXPECT_EQ(t.onUs, t.offUs);
  EXPECT_FALSE(sim::M().pit.Sounding());
}

// The first byte alone decides about suppression. The other bytes are there so that a test can set
// them and catch a check that reads more than one byte.
struct SuppressPpi {
  UINT8 first;
  UINT8 rest[3];
};

TEST_F(BeepTest, SuppressionPpiSilencesTheBeeps) {
  static SuppressPpi on{1, {}};
  InstallStall();
  ASSERT_EQ((*Services())->InstallPpi(Services(), bench.Ppi(gStatusOutputSuppressPpiGuid, &on)), EFI_SUCCESS);
  Report(0x80000002, 0x00051009);
  EXPECT_TRUE(Tones().empty());
  // A suppressed report must not stall either, so the boot loses no time.
  EXPECT_EQ(sim::M().clockUs, 0u);
}

TEST_F(BeepTest, SuppressionPpiWithAZeroByteOrNoInterfaceBeeps) {
  static SuppressPpi off{0, {1, 1, 1}};
  InstallStall();
  ASSERT_EQ((*Services())->InstallPpi(Services(), bench.Ppi(gStatusOutputSuppressPpiGuid, &off)), EFI_SUCCESS);
  Report(0x80000002, 0x00051009);
  EXPECT_EQ(Tones().size(), 6u);

  // The reset drops the six tones recorded above; without it the last count would be 13. The
  // second core record has no status code entry and no Stall PPI, so BeepOnError is called
  // directly and its 1 + 3 + 3 tones have no length, but they still count.
  sim::Reset();
  coretest::CoreRecord other;
  ASSERT_EQ((*other.Services())->InstallPpi(other.Services(), bench.Ppi(gStatusOutputSuppressPpiGuid, nullptr)),
            EFI_SUCCESS);
  EXPECT_EQ(BeepOnError(other.Services(), 2, 0x00051006, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Tones().size(), 7u);
}

struct DivisorCase {
  UINT8 note, octave;
  UINT16 divisor;
};

class SpeakerNotes : public testing::TestWithParam<DivisorCase> {};

// Pure arithmetic, so no machine is set up. Octave 1 is the base and each step up halves the
// divisor: note 0 gives 4561 at octave 1 and 1140 at octave 3. Note 7 is the next C, 2280, and
// note 9 at octave 1 gives 4063, twice the 2031 of note 1 at octave 2. Very high octaves end at 0.
TEST_P(SpeakerNotes, DivisorFollowsNoteAndOctave) {
  const DivisorCase& c = GetParam();
  EXPECT_EQ(SpeakerDivisor(c.note, c.octave), c.divisor);
}

// Divisors of 1193182 Hz: C at 261.6 Hz is 4561; one octave up halves it.
INSTANTIATE_TEST_SUITE_P(Beep, SpeakerNotes,
                         testing::Values(DivisorCase{1, 2, 2031}, DivisorCase{0, 1, 4561}, DivisorCase{7, 1, 2280},
                                         DivisorCase{1, 0, 8126}, DivisorCase{9, 1, 4063}, DivisorCase{0, 3, 1140},
                                         DivisorCase{6, 13, 0}, DivisorCase{0, 255, 0}));

}  // namespace
