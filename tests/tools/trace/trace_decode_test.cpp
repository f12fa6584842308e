// SPDX-License-Identifier: MIT
// Decoding of the status output: what the firmware's reports leave on the ports decodes back to the
// code that made them, in one timeline, from ordered traces and from separate captures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "statuscode/checkpoint_tables.h"
#include "statuscode/status_code.h"
#include "tests/support/pei_double.h"
#include "tests/support/status_records.h"
#include "tools/trace/trace_decode.h"

namespace {

using keeltrace::Code;
using keeltrace::Timeline;

// Reports through the firmware's own Status Code PPI, then decodes the machine's port log.
class FirmwareToTimeline : public testing::Test {
 protected:
  // The CPU I/O module goes in first and the Status Code module second, each on a freshly reset
  // machine, so the port log starts with this fixture's own traffic.
  void SetUp() override {
    sim::Reset();
    CpuIoPreMemEntry(nullptr, pei.Services());
    StatusCodeEntry(nullptr, pei.Services());
  }
  // Instance is 0 and the caller is null throughout; a test varies just the type (severity in its
  // top bits), the value and the optional extended data, such as a debug record.
  void Report(UINT32 type, UINT32 value, const EFI_STATUS_CODE_DATA* data = nullptr) {
    ReportStatusCode(pei.Services(), type, value, 0, nullptr, data);
  }
  // Replays the logged writes in the order the firmware made them, leaving reads out because they
  // carry no output. The log runs from the last sim::Reset, so two reports without a reset between
  // them land in the same timeline. Finish is needed for a last line that has no line feed.
  Timeline Decode() {
    Timeline t;
    for (const auto& a : sim::M().ioLog)
      if (a.write) t.PortWrite(a.port, a.width, a.value);
    t.Finish();
    return t;
  }
  peitest::PeiDouble pei;
};

TEST_F(FirmwareToTimeline, ReportsBecomeEntriesWithCodeTagAndText) {
  Report(EFI_PROGRESS_CODE, 0x03021000);
  // Severity 0x80 sits in the top byte and type 2 at the bottom. The value splits into class 0x00,
  // subclass 0x05 and operation 0x1009, which are the numbers in the error line checked below.
  Report(0x80000002, 0x00051009);
  peitest::StatusRecord debug = peitest::DebugRecord("found %d volumes\n", {3});
  Report(EFI_DEBUG_CODE, 0, debug.Header());
  Report(EFI_ERROR_CODE, 0x00011006);  // a tag, no checkpoint
  Report(EFI_ERROR_CODE, 0x00051000);  // checkpoint 0x50, shared with 0x00051001; the tag tells
  Timeline t = Decode();
  const auto& e = t.Entries();
  ASSERT_EQ(e.size(), 5u) << t.Render();
  EXPECT_EQ(e[0].checkpoint, 0x10);
  EXPECT_EQ(e[0].tag, Tag4("PEI0"));
  // A Code is {type, value} with the severity dropped: type 1 is progress, type 2 an error.
  EXPECT_EQ(e[0].codes, (std::vector<Code>{{1, 0x03021000}}));
  EXPECT_EQ(e[1].checkpoint, 0x53);
  EXPECT_EQ(e[1].tag, Tag4("CPU4"));
  EXPECT_EQ(e[1].text, std::vector<std::string>{"ERROR: Type:2; Severity:80; Class:0; Subclass:5; Operation: 1009"});
  // Debug text belongs to no code, so it gets an entry of its own, with the line feed stripped.
  EXPECT_FALSE(e[2].IsReport());
  EXPECT_EQ(e[2].text, std::vector<std::string>{"found 3 volumes"});
  EXPECT_FALSE(e[3].checkpoint);
  EXPECT_EQ(e[3].tag, Tag4("CPUb"));
  EXPECT_EQ(e[3].codes, (std::vector<Code>{{2, 0x00011006}}));
  EXPECT_EQ(e[4].codes, (std::vector<Code>{{2, 0x00051000}}));
  std::string text = t.Render();
  // Compares the exact column layout, so a change of spacing in Render fails here. The error line
  // follows the row of the report it belongs to.
  EXPECT_NE(text.find("  80:53  E0:CPU4  error    00051009  memory: none detected\n"
                      "  COM1            ERROR: Type:2; Severity:80; Class:0; Subclass:5; Operation: 1009\n"),
            std::string::npos)
      << text;
}

TEST_F(FirmwareToTimeline, EveryListedCodeDecodesBackToItself) {
  // A set, because a code may be listed in a checkpoint table and in the attribute table; it then
  // runs once.
  std::set<std::pair<uint32_t, uint32_t>> keys;
  // These tables end at a zero Value and hold no type, so the type follows from the table: 2 for
  // the error table, 1 for the others.
  for (const auto* table : CheckpointTables)
    for (const CHECKPOINT_ENTRY* c = table; c->Value != 0; ++c) keys.insert({table == ErrorCheckpointTable ? 2u : 1u, c->Value});
  for (const auto& a : StatusCodeAttributeTable) keys.insert({a.Type, a.Value});
  for (auto [type, value] : keys) {
    // Clears the port log so that the timeline holds one report. The PPI set up in SetUp lives in
    // pei and outlasts the reset.
    sim::Reset();
    // Errors are sent with severity 0x80 but looked up as plain type 2, since decoding drops the
    // severity.
    Report(type == 2 ? 0x80000002 : type, value);
    Timeline t = Decode();
    // A code leaves a marker if it has a checkpoint or a tag. With neither, a progress code leaves
    // nothing at all on the ports.
    bool marked = CheckpointOf(type, value) != 0 || keeltrace::TagOfCode({type, value});
    if (!marked) {
      // Only an error line is left; it still names the code.
      ASSERT_EQ(t.Entries().size(), type == 2 ? 1u : 0u);
      if (type == 2) {
        EXPECT_EQ(t.Entries()[0].codes, (std::vector<Code>{{type, value}}));
      }
      continue;
    }
    ASSERT_EQ(t.Entries().size(), 1u) << std::hex << value << "\n" << t.Render();
    const auto& codes = t.Entries()[0].codes;
    // Searches instead of comparing, because codes can share a marker and a progress code then
    // decodes to several candidates.
    EXPECT_NE(std::find(codes.begin(), codes.end(), Code{type, value}), codes.end()) << std::hex << value;
    if (type == 2) {
      EXPECT_EQ(codes.size(), 1u) << std::hex << value;  // the error line pins it down
    }
  }
}

TEST(Timeline, DivisorLatchWritesAreNotText) {
  Timeline t;
  // 0x87 sets bit 7 of the line control register, the divisor latch bit. Until 0x07 clears it,
  // writes to 0x3F8 and 0x3F9 set the baud rate divisor and must not turn into characters.
  t.PortWrite(0x3FB, 1, 0x87);
  t.PortWrite(0x3F8, 1, 0x01);
  t.PortWrite(0x3F9, 1, 0x00);
  t.PortWrite(0x3FB, 1, 0x07);
  for (char c : std::string("hi\r\n")) t.PortWrite(0x3F8, 1, uint8_t(c));
  t.PortWrite(0x3F8, 1, 'x');  // a last line without its line feed
  t.Finish();
  ASSERT_EQ(t.Entries().size(), 2u);
  EXPECT_EQ(t.Entries()[0].text, std::vector<std::string>{"hi"});
  EXPECT_EQ(t.Entries()[1].text, std::vector<std::string>{"x"});
}

TEST(Timeline, TagThatDisagreesWithTheCheckpointStandsAlone) {
  Timeline t;
  // Checkpoint 0x10 goes with PEI0, while CPU4 belongs to the error 0x00051009 with checkpoint
  // 0x53. No code has both, so the tag opens a second entry and is decoded by itself.
  t.Checkpoint(0x10);
  t.Tag(Tag4("CPU4"));
  t.Tag(Tag4("ZZZZ"));
  t.Finish();
  ASSERT_EQ(t.Entries().size(), 3u);
  EXPECT_FALSE(t.Entries()[0].tag);
  EXPECT_EQ(t.Entries()[1].codes, (std::vector<Code>{{2, 0x00051009}}));
  EXPECT_TRUE(t.Entries()[2].codes.empty());
  EXPECT_NE(t.Render().find("E0:ZZZZ  (no code lists this)"), std::string::npos);
}

TEST(MergeCaptures, PairsMarkersAndPlacesErrorLinesWithTheirReport) {
  std::vector<uint8_t> checkpoints = {0x10, 0x53, 0x50};
  std::vector<uint32_t> tags = {Tag4("PEI0"), Tag4("CPU4"), Tag4("CPUb")};
  // The error lines spell out 0x00051009 (tag CPU4) and 0x00011006 (tag CPUb); "start" names no
  // code.
  std::string com1 =
      "start\r\n"
      "ERROR: Type:2; Severity:80; Class:0; Subclass:5; Operation: 1009\r\n"
      "ERROR: Type:2; Severity:80; Class:0; Subclass:1; Operation: 1006\r\n";
  // Separate captures share no clock, so the markers are paired by the codes that list both: 0x10
  // with PEI0, 0x53 with CPU4. CPUb does not fit 0x50, so each of them stands alone, giving four
  // marker entries plus the one for "start".
  Timeline t = keeltrace::MergeCaptures(checkpoints, tags, com1);
  const auto& e = t.Entries();
  ASSERT_EQ(e.size(), 5u) << t.Render();
  EXPECT_EQ(e[0].text, std::vector<std::string>{"start"});
  EXPECT_EQ(e[1].tag, Tag4("PEI0"));
  EXPECT_EQ(e[2].checkpoint, 0x53);
  EXPECT_EQ(e[2].tag, Tag4("CPU4"));
  EXPECT_EQ(e[2].text.size(), 1u);
  EXPECT_FALSE(e[3].checkpoint);  // CPUb's code has no checkpoint
  EXPECT_EQ(e[3].tag, Tag4("CPUb"));
  EXPECT_EQ(e[3].text.size(), 1u);
  EXPECT_EQ(e[4].checkpoint, 0x50);
  // With neither a tag nor an error line to choose between them, both candidates stay.
  EXPECT_EQ(e[4].codes.size(), 2u);  // 0x00051000 or 0x00051001
}

class CaptureFiles : public testing::Test {
 protected:
  // The files keep their own names (the kind of a raw capture is read from its name, so the process
  // number, which may hold "80", must not be part of it); each process writes into a folder of its own.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  const std::string dir = testing::TempDir() + "keel-trace-" + std::to_string(getpid());
};

TEST_F(CaptureFiles, QemuTraceIsReadInOrder) {
  // Just the first and fourth lines count. The others have cpu -1, an address that is no status
  // port, or a different event name; had 0x99 or 0x53 been taken, there would be more than one
  // entry. The value 0x50454930 is "PEI0" with its first character in the top byte.
  std::string trace =
      "7@1.0:memory_region_ops_write cpu 0 mr 0x5 addr 0x80 value 0x10 size 1 name 'isa-debugcon'\n"
      "memory_region_ops_write cpu -1 mr 0x5 addr 0x80 value 0x99 size 1 name 'isa-debugcon'\n"
      "memory_region_ops_write cpu 0 mr 0x5 addr 0xfee000b0 value 0x0 size 4 name 'apic'\n"
      "memory_region_ops_write cpu 0 mr 0x6 addr 0xe0 value 0x50454930 size 4 name 'pc-testdev-ioport'\n"
      "other_event cpu 0 addr 0x80 value 0x53 size 1\n";
  keeltrace::CaptureFile f;
  // These calls return something that tests true on failure, so false means success.
  ASSERT_FALSE(keeltrace::ClassifyCapture(Write("run.log", trace), &f));
  EXPECT_EQ(f.kind, keeltrace::CaptureKind::kTrace);
  Timeline t;
  // Starts at the opposite of the expected answer, so the check below proves that the call set it.
  bool ordered = false;
  ASSERT_FALSE(keeltrace::DecodeCaptures({f}, &t, &ordered));
  EXPECT_TRUE(ordered);
  ASSERT_EQ(t.Entries().size(), 1u);
  EXPECT_EQ(t.Entries()[0].tag, Tag4("PEI0"));
}

TEST_F(CaptureFiles, RawCapturesByNameOrPrefix) {
  std::string post = Write("post.bin", std::string("\x10\x53", 2));
  // Each tag is a little-endian 32-bit value: the bytes "0IEP" read as 0x50454930, which is
  // "PEI0".
  std::string lanes = Write("lanes.bin", std::string("0IEP4UPC", 8));  // two tags, address order
  std::string com1 = Write("com1.txt", "ERROR: Type:2; Severity:80; Class:0; Subclass:5; Operation: 1009\r\n");
  std::vector<keeltrace::CaptureFile> files(3);
  ASSERT_FALSE(keeltrace::ClassifyCapture(post, &files[0]));
  // The file name does not tell the kind, so the "e0:" prefix states it.
  ASSERT_FALSE(keeltrace::ClassifyCapture("e0:" + lanes, &files[1]));
  ASSERT_FALSE(keeltrace::ClassifyCapture(com1, &files[2]));
  EXPECT_EQ(files[0].kind, keeltrace::CaptureKind::kPort80);
  EXPECT_EQ(files[1].kind, keeltrace::CaptureKind::kPortE0);
  EXPECT_EQ(files[2].kind, keeltrace::CaptureKind::kCom1);
  Timeline t;
  bool ordered = true;
  ASSERT_FALSE(keeltrace::DecodeCaptures(files, &t, &ordered));
  EXPECT_FALSE(ordered);
  // 0x10 pairs with PEI0 and 0x53 with CPU4; the error line joins the second pair and adds no
  // entry.
  ASSERT_EQ(t.Entries().size(), 2u) << t.Render();
  EXPECT_EQ(t.Entries()[1].codes, (std::vector<Code>{{2, 0x00051009}}));
}

TEST_F(CaptureFiles, BadInputsAreRefused) {
  keeltrace::CaptureFile f;
  // Neither the name nor a prefix gives a kind.
  EXPECT_TRUE(keeltrace::ClassifyCapture(Write("mystery.bin", "x"), &f));
  // The name would do for COM1, but there is no such file.
  EXPECT_TRUE(keeltrace::ClassifyCapture("/nonexistent/com1.txt", &f));
  Timeline t;
  bool ordered;
  // Three bytes do not make a whole four-byte tag.
  EXPECT_TRUE(keeltrace::DecodeCaptures({{keeltrace::CaptureKind::kPortE0, Write("e0.bin", "abc")}}, &t, &ordered));
  std::string trace = Write("t.txt", "memory_region_ops_write cpu 0 addr 0x80 value 0x10 size 1\n");
  // A trace is refused beside any second capture, whether another trace or, below, a COM1 file.
  EXPECT_TRUE(keeltrace::DecodeCaptures(
      {{keeltrace::CaptureKind::kTrace, trace}, {keeltrace::CaptureKind::kTrace, trace}}, &t, &ordered));
  EXPECT_TRUE(keeltrace::DecodeCaptures(
      {{keeltrace::CaptureKind::kTrace, trace}, {keeltrace::CaptureKind::kCom1, trace}}, &t, &ordered));
}

TEST(Meaning, WordsForClassSubclassAndOperation) {
  EXPECT_EQ(keeltrace::Meaning({2, 0x00051009}), "memory: none detected");
  EXPECT_EQ(keeltrace::Meaning({1, 0x030F100B}), "PEI service: install permanent memory");
  EXPECT_EQ(keeltrace::Meaning({2, 0x030F8002}), "PEI service: permanent memory never installed (fatal)");
  // The same value means one thing as progress and another as an error.
  EXPECT_EQ(keeltrace::Meaning({1, 0x03021000}), "PEI core: entry point");
  EXPECT_EQ(keeltrace::Meaning({2, 0x03021000}), "PEI core: DXE core not loaded");
  // No words are listed for this operation, so it is printed as a numbered platform step;
  // 0x030F8002 above shows that a listed one keeps its own words.
  EXPECT_EQ(keeltrace::Meaning({1, 0x00068001}), "chipset: platform step 0x8001");
  // The foundation's reports of files it cannot use; the shared code names it for other subclasses.
  EXPECT_EQ(keeltrace::Meaning({2, 0x03020001}), "PEI core: PEIM not loaded");
  EXPECT_EQ(keeltrace::Meaning({2, 0x03020013}), "PEI core: damaged volume or file");
  EXPECT_EQ(keeltrace::Meaning({2, 0x03028001}), "PEI core: PEIM cannot run where it lies: waits for memory");
  EXPECT_EQ(keeltrace::Meaning({2, 0x03030013}), "PEI module: firmware volume corrupted");
  EXPECT_EQ(keeltrace::Meaning({2, 0x0300000A}), "software: bad date or time");
  // An unknown class and subclass fall back to their numbers.
  EXPECT_EQ(keeltrace::Meaning({1, 0x91009800}), "class 0x91 subclass 0x00: platform step 0x9800");
  // The trailing blank (0x20) is part of the tag and is kept.
  EXPECT_EQ(keeltrace::TagText(0x4D435520), "MCU ");
  // Unprintable bytes each become a dot, so the text stays four characters long.
  EXPECT_EQ(keeltrace::TagText(0x01020304), "....");
  // Every field is in range here; the line is rejected because type 1 is not an error.
  EXPECT_FALSE(keeltrace::ParseErrorLine("ERROR: Type:1; Severity:0; Class:0; Subclass:0; Operation: 0"));
  // The fields are hexadecimal, and class 0x100 does not fit the one byte a class has in the
  // value.
  EXPECT_FALSE(keeltrace::ParseErrorLine("ERROR: Type:2; Severity:80; Class:100; Subclass:0; Operation: 0"));
}

}  // namespace
