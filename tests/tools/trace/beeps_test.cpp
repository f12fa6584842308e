// SPDX-License-Identifier: MIT
// Beeps in the status output timeline: the firmware's beep patterns decode back to their groups, pitch
// and timing, from the simulated machine's port log and from a QEMU trace with times; the speaker's
// register writes are followed as the 8254 takes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "sim/stall.h"
#include "statuscode/status_code.h"
#include "tests/support/core_record.h"
#include "tools/trace/trace_decode.h"

namespace {

using keeltrace::Timeline;
using keeltrace::Tone;

// For a string shorter than the prefix, compare looks at what is there and reports a difference,
// so no length check is needed.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Runs the firmware's status code module on the simulated machine and decodes the port writes it
// leaves in the log, so encoder and decoder are checked against each other.
class BeepTimeline : public testing::Test {
 protected:
  // The reset comes first so that the log holds just this test's writes. The port I/O and stall
  // services must both be in place before the first Report, whose beeps need ports and delays.
  void SetUp() override {
    sim::Reset();
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, core.Services()), EFI_SUCCESS);
    ASSERT_EQ(StatusCodeEntry(nullptr, core.Services()), EFI_SUCCESS);
    ASSERT_EQ((*core.Services())->InstallPpi(core.Services(), sim::StallPpiDescriptor()), EFI_SUCCESS);
  }
  void Report(UINT32 type, UINT32 value) {
    (*core.Services())->ReportStatusCode(core.Services(), type, value, 0, nullptr, nullptr);
  }
  // The machine's port writes with their simulated times.
  static Timeline Decode(bool withTimes = true) {
    // Reads are left out, since the timeline is built from writes. Log times are microseconds and
    // become seconds; without times each write carries nullopt. Finish comes after the last write
    // and before the entries are read.
    Timeline t;
    for (const auto& a : sim::M().ioLog)
      if (a.write) t.PortWrite(a.port, a.width, a.value, withTimes ? std::optional<double>(a.atUs / 1e6) : std::nullopt);
    t.Finish();
    return t;
  }
  // A member, so it is built anew for each test and exists before SetUp uses its services.
  coretest::CoreRecord core{0x4000};
};

TEST_F(BeepTimeline, FirmwarePatternDecodesToItsGroupsPitchAndTiming) {
  Report(0x80000002, 0x00051009);
  Timeline t = Decode();
  ASSERT_EQ(t.Entries().size(), 1u) << t.Render();
  const keeltrace::Entry& e = t.Entries()[0];
  EXPECT_EQ(e.checkpoint, 0x53);
  ASSERT_EQ(e.tones.size(), 6u);
  // Groups 1 3 2: after the tone at 0 to 0.5 comes 2.5 s of silence, so the next group starts at 3
  // and beeps each second; it ends at 5.5, and 5.5 + 2.5 = 8 starts the last. Multiples of 0.5 are
  // exact in a double, so plain equality works.
  const double on[] = {0, 3, 4, 5, 8, 9};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(e.tones[i].divisor, 2031);
    EXPECT_EQ(e.tones[i].on, on[i]);
    EXPECT_EQ(e.tones[i].off, on[i] + 0.5);
  }
  EXPECT_EQ(keeltrace::DescribeBeeps(e.tones),
            "6 beeps in 3 groups: 1 3 2 (pattern 0x09, beep class 1); 587.5 Hz (divisor 2031); tone 0.500 s, "
            "silence 0.500 s between beeps and 2.500 s between groups; 9.500 s from the first tone to the end of "
            "the last");
  EXPECT_NE(t.Render().find("  COM1            ERROR: Type:2; Severity:80; Class:0; Subclass:5; Operation: 1009\n"
                            "  BEEP            6 beeps in 3 groups: 1 3 2"),
            std::string::npos)
      << t.Render();
}

// The pattern number follows from the groups as 16(a-1) + 4(b-1) + (c-1): 1 3 3 gives 8 + 2 =
// 0x0A, and 1 3 2 gives 0x09. It is not the low byte of the reported value, which is 06 here.
TEST_F(BeepTimeline, ClassTwoIsOneThreeThree) {
  Report(0x80000002, 0x00051006);
  Timeline t = Decode();
  ASSERT_EQ(t.Entries().size(), 1u);
  EXPECT_TRUE(StartsWith(keeltrace::DescribeBeeps(t.Entries()[0].tones),
                         "7 beeps in 3 groups: 1 3 3 (pattern 0x0A, beep class 2); 587.5 Hz"));
}

// Groups are told apart by the length of the silences, so without times only the number of tones
// and the divisor remain.
TEST_F(BeepTimeline, WithoutTimesOnlyTheCountAndPitch) {
  Report(0x80000002, 0x00051009);
  Timeline t = Decode(false);
  ASSERT_EQ(t.Entries().size(), 1u);
  EXPECT_EQ(keeltrace::DescribeBeeps(t.Entries()[0].tones),
            "6 beeps (the capture has no times, so no groups); 587.5 Hz (divisor 2031)");
}

// The second report must open a new entry; otherwise its 7 tones would be added to the first
// report's 6.
TEST_F(BeepTimeline, TwoBeepingReportsKeepTheirOwnBeeps) {
  Report(0x80000002, 0x00051009);
  Report(0x80000002, 0x00051006);
  Timeline t = Decode();
  ASSERT_EQ(t.Entries().size(), 2u) << t.Render();
  EXPECT_EQ(t.Entries()[0].tones.size(), 6u);
  EXPECT_EQ(t.Entries()[1].tones.size(), 7u);
}

// ---- A QEMU trace -----------------------------------------------------------------------------------

// One trace line as QEMU 7.2 writes it with -msg timestamp=on.
std::string Line(double seconds, unsigned port, unsigned value, const char* name, int cpu = 0) {
  // The longest line written here is a little over 100 characters. A longer name could be cut by
  // snprintf, losing the newline and merging two trace lines.
  char b[160];
  std::snprintf(b, sizeof(b), "4242@%.6f:memory_region_ops_write cpu %d mr 0x55aa addr 0x%x value 0x%x size 1 name '%s'\n",
                seconds, cpu, port, value, name);
  return b;
}

// The writes of one beep at t: counter 1, counter 2 with 0x07EF, the gate on; the gate off at t + 0.5.
std::string BeepLines(double t, unsigned low = 0xEF, unsigned high = 0x07) {
  // Control byte 0x54 addresses counter 1, whose data the decoder must not take for the speaker's.
  // 0xB6 selects counter 2, low byte then high byte, square wave, so low has to be written before
  // high: 0x07EF = 2031. Bits 0 and 1 of port 0x61 open the gate and pass the tone to the speaker.
  return Line(t, 0x43, 0x54, "pit") + Line(t, 0x41, 0x12, "pit") + Line(t, 0x43, 0xB6, "pit") +
         Line(t, 0x42, low, "pit") + Line(t, 0x42, high, "pit") + Line(t, 0x61, 0x03, "pcspk") +
         Line(t + 0.5, 0x61, 0x00, "pcspk");
}

TEST(BeepTrace, QemuTraceWithTimesGivesThePattern) {
  // Host times of a real run wander by a few milliseconds.
  std::string trace = Line(100.0, 0x80, 0x53, "isa-debugcon") + BeepLines(100.0) + BeepLines(103.002) +
                      BeepLines(104.001) + BeepLines(105.0) + BeepLines(107.999) + BeepLines(109.0) +
                      Line(110.0, 0x61, 0x00, "pcspk", -1);  // a device's own write is not the processor's
  // The silences are 2.502, 0.499, 0.499, 2.499 and 0.501 s, which gives the two ranges expected
  // below; the jitter must not split or join groups.
  Timeline t;
  keeltrace::FeedQemuTrace(trace, &t);
  ASSERT_EQ(t.Entries().size(), 1u) << t.Render();
  EXPECT_EQ(keeltrace::DescribeBeeps(t.Entries()[0].tones),
            "6 beeps in 3 groups: 1 3 2 (pattern 0x09, beep class 1); 587.5 Hz (divisor 2031); tone 0.500 s, "
            "silence 0.499-0.501 s between beeps and 2.499-2.502 s between groups; 9.500 s from the first tone to "
            "the end of the last");
}

// Silences of 2.5, 2.5 and 0.5 s make the groups 1 1 2, pattern 0x01. No checkpoint or serial
// output comes before the tones, so they form an entry of their own that is not a report.
TEST(BeepTrace, PatternOfNoBeepClassIsNamedByItsGroups) {
  std::string trace = BeepLines(0) + BeepLines(3) + BeepLines(6) + BeepLines(7);
  Timeline t;
  keeltrace::FeedQemuTrace(trace, &t);
  ASSERT_EQ(t.Entries().size(), 1u);
  EXPECT_FALSE(t.Entries()[0].IsReport());
  EXPECT_TRUE(StartsWith(keeltrace::DescribeBeeps(t.Entries()[0].tones), "4 beeps in 3 groups: 1 1 2 (pattern 0x01);"));
  EXPECT_NE(t.Render().find("  BEEP            4 beeps"), std::string::npos);
}

// The reload at 0.2 ends the first tone and starts the second at the same moment. The half-written
// divisor in between must not show up as a third tone.
TEST(BeepTrace, PitchChangeWhileSoundingIsANewTone) {
  std::string trace = Line(0, 0x43, 0xB6, "pit") + Line(0, 0x42, 0xEF, "pit") + Line(0, 0x42, 0x07, "pit") +
                      Line(0, 0x61, 0x03, "pcspk") + Line(0.2, 0x43, 0xB6, "pit") + Line(0.2, 0x42, 0xD1, "pit") +
                      Line(0.2, 0x42, 0x11, "pit") +  // 4561 = 0x11D1 while the gate stays open
                      Line(0.5, 0x61, 0x00, "pcspk");
  Timeline t;
  keeltrace::FeedQemuTrace(trace, &t);
  ASSERT_EQ(t.Entries().size(), 1u);
  const std::vector<Tone>& tones = t.Entries()[0].tones;
  ASSERT_EQ(tones.size(), 2u);
  EXPECT_EQ(tones[0].divisor, 2031);
  EXPECT_EQ(tones[0].off, 0.2);
  EXPECT_EQ(tones[1].divisor, 4561);
  EXPECT_EQ(tones[1].on, 0.2);
  EXPECT_EQ(tones[1].off, 0.5);
}

// Register writes in order, with the state expected after the last one. The divisor is checked
// even for silent cases, as a loaded value outlives a closed gate or a mode that gives no tone.
struct SpeakerCase {
  const char* name;
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  bool sounding;
  uint16_t divisor;
};

class SpeakerWrites : public testing::TestWithParam<SpeakerCase> {};

TEST_P(SpeakerWrites, FollowTheCounterAndTheGate) {
  const SpeakerCase& c = GetParam();
  keeltrace::Speaker s;
  for (const auto& [port, value] : c.writes) s.Write(port, value);
  EXPECT_EQ(s.Sounding(), c.sounding);
  EXPECT_EQ(s.Divisor(), c.divisor);
}

// In a control byte, bits 7-6 select the counter, 5-4 the access and 3-1 the mode. 0xB2 is mode 1,
// 0x80 latches counter 2 without reprogramming it, 0x36 goes to counter 0, 0x96 loads the low byte
// alone, and 0xBE is mode 7, which the 8254 treats as mode 3. The 0x0F on port 0x61 adds bits that
// do not affect the speaker.
INSTANTIATE_TEST_SUITE_P(
    BeepTrace, SpeakerWrites,
    testing::Values(
        SpeakerCase{"WordThenGate", {{0x43, 0xB6}, {0x42, 0xEF}, {0x42, 0x07}, {0x61, 0x03}}, true, 2031},
        SpeakerCase{"GateWithoutData", {{0x43, 0xB6}, {0x42, 0xEF}, {0x42, 0x07}, {0x61, 0x01}}, false, 2031},
        SpeakerCase{"HalfLoadedDivisor", {{0x43, 0xB6}, {0x42, 0xEF}, {0x61, 0x03}}, false, 0},
        SpeakerCase{"OneShotModeIsNoTone", {{0x43, 0xB2}, {0x42, 0xEF}, {0x42, 0x07}, {0x61, 0x03}}, false, 2031},
        SpeakerCase{"LatchKeepsTheCounting", {{0x43, 0xB6}, {0x42, 0xEF}, {0x42, 0x07}, {0x43, 0x80}, {0x61, 0x03}},
                    true, 2031},
        SpeakerCase{"OtherCounterIgnored", {{0x43, 0xB6}, {0x42, 0xEF}, {0x42, 0x07}, {0x43, 0x36}, {0x61, 0x03}},
                    true, 2031},
        SpeakerCase{"LowByteOnly", {{0x43, 0x96}, {0x42, 0x80}, {0x61, 0x03}}, true, 0x80},
        SpeakerCase{"ModeSevenIsSquareWave", {{0x43, 0xBE}, {0x42, 0x00}, {0x42, 0x10}, {0x61, 0x0F}}, true, 0x1000}),
    [](const testing::TestParamInfo<SpeakerCase>& i) { return std::string(i.param.name); });

}  // namespace
