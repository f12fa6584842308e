// SPDX-License-Identifier: MIT
// The timeline: port writes grouped into reports (checkpoint, then text, then tag, as one status code
// report makes them) and rendered with code, tag and meaning.
#include <algorithm>
#include <cstdio>

#include "tools/trace/trace_decode.h"

namespace keeltrace {

namespace {

constexpr uint16_t kCom1 = 0x3F8;

std::vector<Code> Both(const std::vector<Code>& a, const std::vector<Code>& b) {
  std::vector<Code> out;
  for (const Code& c : a)
    if (std::find(b.begin(), b.end(), c) != b.end()) out.push_back(c);
  return out;
}

bool Contains(const std::vector<Code>& v, Code c) { return std::find(v.begin(), v.end(), c) != v.end(); }

// Every line starts with 18 columns of markers: "  80:NN  E0:TAG4  ".
constexpr const char* kTextPrefix = "  COM1            ";
constexpr const char* kBeepPrefix = "  BEEP            ";

std::string Marks(const Entry& e) {
  char checkpoint[8] = "     ";
  if (e.checkpoint) std::snprintf(checkpoint, sizeof(checkpoint), "80:%02X", *e.checkpoint);
  std::string tag = e.tag ? "E0:" + TagText(*e.tag) : std::string(7, ' ');
  return "  " + std::string(checkpoint) + "  " + tag + "  ";
}

std::string CodeText(const std::vector<Code>& codes) {
  if (codes.empty()) return "(no code lists this)";
  std::string s;
  for (size_t i = 0; i < codes.size(); ++i) {
    char b[32];
    std::snprintf(b, sizeof(b), "%-8s %08X", codes[i].type == 1 ? "progress" : "error", codes[i].value);
    if (i) s += "\n" + std::string(18, ' ') + "or ";
    s += std::string(b) + "  " + Meaning(codes[i]);
  }
  return s;
}

}  // namespace

void Timeline::Close() { open_ = false; }

void Timeline::Checkpoint(uint8_t checkpoint) {
  Close();
  Entry e;
  e.checkpoint = checkpoint;
  e.codes = CodesForCheckpoint(checkpoint);
  entries_.push_back(e);
  open_ = true;
}

void Timeline::Tag(uint32_t tag) {
  std::vector<Code> codes = CodesForTag(tag);
  if (open_ && !entries_.back().tag) {
    Entry& e = entries_.back();
    // A report's tag follows its checkpoint; it names the same code, or the code has no checkpoint.
    std::vector<Code> common = Both(e.codes, codes);
    if (!common.empty()) {
      e.tag = tag;
      e.codes = common;
      Close();
      return;
    }
  }
  Close();
  Entry e;
  e.tag = tag;
  e.codes = codes;
  entries_.push_back(e);
}

void Timeline::TextLine(std::string line) {
  std::optional<Code> error = ParseErrorLine(line);
  if (error && open_ && entries_.back().text.empty() && Contains(entries_.back().codes, *error)) {
    Entry& e = entries_.back();
    e.codes = {*error};
    e.text.push_back(line);
    return;
  }
  Close();
  Entry e;
  e.text.push_back(line);
  if (error) {
    // An error without a checkpoint may still have a tag to come.
    e.codes = {*error};
    entries_.push_back(e);
    open_ = true;
    return;
  }
  entries_.push_back(e);
}

void Timeline::Com1Byte(uint8_t byte) {
  if (byte == '\r') return;
  if (byte == '\n') {
    TextLine(line_);
    line_.clear();
    return;
  }
  line_.push_back(char(byte));
}

void Timeline::SpeakerWrite(uint16_t port, uint8_t value, std::optional<double> seconds) {
  bool was = speaker_.Sounding();
  uint16_t divisor = speaker_.Divisor();
  speaker_.Write(port, value);
  bool now = speaker_.Sounding();
  bool changed = divisor != speaker_.Divisor();
  if (was && (!now || changed) && toneEntry_ < entries_.size() && !entries_[toneEntry_].tones.empty())
    entries_[toneEntry_].tones.back().off = seconds;
  if (!now || (was && !changed)) return;
  // A tone belongs to the report that is open (beeps come before its tag), else to the beeps before it.
  bool join = open_ || (!entries_.empty() && !entries_.back().IsReport() && entries_.back().text.empty() &&
                        !entries_.back().tones.empty());
  if (!join) entries_.push_back(Entry{});
  toneEntry_ = entries_.size() - 1;
  entries_.back().tones.push_back({speaker_.Divisor(), seconds, std::nullopt});
}

void Timeline::PortWrite(uint16_t port, int width, uint32_t value, std::optional<double> seconds) {
  if ((port == 0x42 || port == 0x43 || port == 0x61) && width == 1) {
    SpeakerWrite(port, uint8_t(value), seconds);
  } else if (port == 0x80 && width == 1) {
    Checkpoint(uint8_t(value));
  } else if (port == 0xE0 && width == 4) {
    Tag(value);
  } else if (port == kCom1 + 3) {
    lineControl_ = uint8_t(value);
  } else if (port == kCom1 && !(lineControl_ & 0x80)) {
    Com1Byte(uint8_t(value));
  }
}

void Timeline::Finish() {
  if (!line_.empty()) {
    TextLine(line_);
    line_.clear();
  }
  Close();
}

std::string Timeline::Render() const {
  std::string out;
  for (const Entry& e : entries_) {
    // A line of text that no code claims: a debug message, a string, an assertion.
    if (e.IsReport() || !e.codes.empty()) out += Marks(e) + CodeText(e.codes) + "\n";
    for (const std::string& t : e.text) out += kTextPrefix + t + "\n";
    if (!e.tones.empty()) out += kBeepPrefix + DescribeBeeps(e.tones) + "\n";
  }
  return out;
}

Timeline MergeCaptures(const std::vector<uint8_t>& checkpoints, const std::vector<uint32_t>& tags,
                       std::string_view com1) {
  // Reports from the two marker streams: a checkpoint and the next tag go together when their codes
  // agree; a tag whose codes have no checkpoint stands alone.
  struct Marker {
    std::optional<uint8_t> checkpoint;
    std::optional<uint32_t> tag;
  };
  std::vector<Marker> markers;
  size_t t = 0;
  for (uint8_t c : checkpoints) {
    std::vector<Code> codes = CodesForCheckpoint(c);
    while (t < tags.size()) {
      std::vector<Code> tagCodes = CodesForTag(tags[t]);
      bool withoutCheckpoint = std::all_of(tagCodes.begin(), tagCodes.end(),
                                           [](const Code& x) { return CheckpointOfCode(x) == 0; });
      if (!withoutCheckpoint || !Both(codes, tagCodes).empty()) break;
      markers.push_back({std::nullopt, tags[t++]});
    }
    if (t < tags.size() && !Both(codes, CodesForTag(tags[t])).empty())
      markers.push_back({c, tags[t++]});
    else
      markers.push_back({c, std::nullopt});
  }
  for (; t < tags.size(); ++t) markers.push_back({std::nullopt, tags[t]});

  // Text lines go in their own order; an error line is placed with the next report of its code (looked
  // for a few reports ahead), the other lines before the next report.
  std::vector<std::string> lines;
  std::string cur;
  for (char ch : com1) {
    if (ch == '\r') continue;
    if (ch == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) lines.push_back(cur);

  Timeline tl;
  size_t m = 0;
  auto feed = [&](const Marker& k, const std::string* text) {
    if (k.checkpoint) tl.Checkpoint(*k.checkpoint);
    if (text) {
      for (char ch : *text) tl.Com1Byte(uint8_t(ch));
      tl.Com1Byte('\n');
    }
    if (k.tag) tl.Tag(*k.tag);
    tl.Finish();
  };
  constexpr size_t kLookAhead = 8;
  for (const std::string& line : lines) {
    std::optional<Code> error = ParseErrorLine(line);
    size_t match = markers.size();
    if (error) {
      for (size_t i = m; i < markers.size() && i < m + kLookAhead && match == markers.size(); ++i) {
        std::vector<Code> codes = markers[i].checkpoint ? CodesForCheckpoint(*markers[i].checkpoint)
                                                        : CodesForTag(*markers[i].tag);
        if (Contains(codes, *error)) match = i;
      }
    }
    if (match < markers.size()) {
      for (; m < match; ++m) feed(markers[m], nullptr);
      const Marker& k = markers[m++];
      // Only the checkpoint goes before the text; a tag of the same code comes after it.
      feed(k, &line);
      continue;
    }
    for (char ch : line) tl.Com1Byte(uint8_t(ch));
    tl.Com1Byte('\n');
    tl.Finish();
  }
  for (; m < markers.size(); ++m) feed(markers[m], nullptr);
  tl.Finish();
  return tl;
}

}  // namespace keeltrace
