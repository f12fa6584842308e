// SPDX-License-Identifier: MIT
// Decoding of status output: checkpoints (port 0x80), four-character tags (port 0xE0) and COM1 text,
// grouped into the reports that made them and rendered as one timeline with code, tag and meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keeltrace {

// A status code as the checkpoint and tag tables key it: type (1 progress, 2 error) and value.
struct Code {
  uint32_t type;
  uint32_t value;
  bool operator==(const Code&) const = default;
};

// Codes whose report writes this checkpoint byte / this tag.
std::vector<Code> CodesForCheckpoint(uint8_t checkpoint);
std::vector<Code> CodesForTag(uint32_t tag);
// The tag a code's report writes, if any; the checkpoint byte, 0 if none.
std::optional<uint32_t> TagOfCode(Code code);
uint8_t CheckpointOfCode(Code code);

// Words for a code: "memory: none detected", "PEI core: entry point".
std::string Meaning(Code code);
// The four characters of a tag, non-printing ones as '.'.
std::string TagText(uint32_t tag);
// The code an error line "ERROR: Type:..; Severity:..; Class:..; Subclass:..; Operation: .." names.
std::optional<Code> ParseErrorLine(std::string_view line);

// One tone of the PC speaker: counter 2's divisor and, when the capture has times, when it started and
// stopped (seconds).
struct Tone {
  uint16_t divisor;
  std::optional<double> on;
  std::optional<double> off;
};

// Counter 2 of the 8254 and the speaker gate of port 0x61, followed through the writes to 0x42, 0x43
// and 0x61.
class Speaker {
 public:
  void Write(uint16_t port, uint8_t value);
  bool Sounding() const;
  uint16_t Divisor() const { return divisor_; }

 private:
  uint8_t access_ = 0, mode_ = 0, low_ = 0, gate_ = 0;
  bool highNext_ = false, loaded_ = false;
  uint16_t divisor_ = 0;
};

// The beeps of one report in a line: how many in which groups (and the pattern and beep class they
// make), the pitch, and the lengths of tones and silences when the capture has times.
std::string DescribeBeeps(const std::vector<Tone>& tones);

// One line of the timeline: a report (checkpoint and/or tag, with the COM1 text it printed and the
// beeps it sounded) or a COM1 line that belongs to no checkpoint or tag.
struct Entry {
  std::optional<uint8_t> checkpoint;
  std::optional<uint32_t> tag;
  std::vector<Code> codes;  // what the markers and text allow; several when they cannot tell
  std::vector<std::string> text;
  std::vector<Tone> tones;
  bool IsReport() const { return checkpoint || tag; }
};

// Feeds port writes in the order they happened and groups them. COM1 is followed through its
// registers, so divisor-latch writes are not taken as text.
class Timeline {
 public:
  // `seconds` is when the write happened, if the capture says.
  void PortWrite(uint16_t port, int width, uint32_t value, std::optional<double> seconds = std::nullopt);
  void Checkpoint(uint8_t checkpoint);
  void Tag(uint32_t tag);
  void Com1Byte(uint8_t byte);
  // Ends a COM1 line left without its line feed and closes the open report.
  void Finish();
  const std::vector<Entry>& Entries() const { return entries_; }
  // The timeline as text, one entry per line, COM1 lines indented under their report.
  std::string Render() const;

 private:
  void Close();
  void TextLine(std::string line);
  std::vector<Entry> entries_;
  bool open_ = false;  // the last entry is a report that may still take text and its tag
  void SpeakerWrite(uint16_t port, uint8_t value, std::optional<double> seconds);
  std::string line_;
  uint8_t lineControl_ = 0;
  Speaker speaker_;
  size_t toneEntry_ = 0;  // the entry whose last tone still sounds
};

// Builds a timeline from separately captured streams (no common order): checkpoints and tags are
// paired where their codes agree, and error lines are put with the report of their code.
Timeline MergeCaptures(const std::vector<uint8_t>& checkpoints, const std::vector<uint32_t>& tags,
                       std::string_view com1);

// Capture files. A QEMU trace (lines of memory_region_ops_write) carries every port write in order;
// raw captures carry one port each: port 0x80 bytes, port 0xE0 byte lanes (four per tag, address
// order), COM1 text.
enum class CaptureKind { kTrace, kPort80, kPortE0, kCom1 };
struct CaptureFile {
  CaptureKind kind;
  std::string path;
};
// "80:F", "e0:F", "com1:F", "trace:F" name the kind; otherwise it is guessed from the content and
// the file name. Returns an error text on failure.
std::optional<std::string> ClassifyCapture(const std::string& argument, CaptureFile* file);
// Decodes a set of capture files into one timeline; returns an error text on failure.
std::optional<std::string> DecodeCaptures(const std::vector<CaptureFile>& files, Timeline* timeline,
                                          bool* ordered);
// Feeds the port writes of a QEMU trace text into a timeline.
void FeedQemuTrace(std::string_view text, Timeline* timeline);

}  // namespace keeltrace
