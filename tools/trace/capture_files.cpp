// SPDX-License-Identifier: MIT
// Capture files of the status output: QEMU trace logs with every port write in order, and raw
// one-port captures (port 0x80 bytes, port 0xE0 byte lanes, COM1 text).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tools/fw/bytes.h"
#include "tools/trace/trace_decode.h"

namespace keeltrace {

namespace {

// Turns capture files into a Timeline in two passes over each path. ClassifyCapture settles the
// kind, from a prefix or else from the contents and then the name; DecodeCaptures reads the file
// in full and collects it by kind. A trace goes line by line through FeedQemuTrace into the
// caller's timeline, while raw streams are gathered first and handed to MergeCaptures together.
// Failures travel as optional error text, so an empty optional means success.
constexpr std::string_view kTraceEvent = "memory_region_ops_write";

// Bounded like every tool's input; the message names the file.
std::optional<std::string> ReadFile(const std::string& path, std::string* bytes) {
  auto data = fwtool::ReadFile(path);
  // The result is inverted from the usual optional: a value here is the error text, and nullopt
  // says that bytes was filled.
  if (!data) return data.error();
  bytes->assign(data->begin(), data->end());
  return std::nullopt;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Reads "key 0x1234" or "key 12" after the first occurrence of key in line.
bool Field(std::string_view line, std::string_view key, unsigned long* value) {
  // Callers pass keys with a space on both sides, so " addr " cannot match inside a longer word.
  size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  // strtoul needs a terminated string, which a view into the whole trace does not give.
  std::string rest(line.substr(at + key.size()));
  char* end = nullptr;
  *value = std::strtoul(rest.c_str(), &end, 0);
  // No digits leaves end at the start. Text after the number is accepted, since further fields
  // follow on the same line.
  return end != rest.c_str();
}

// With -msg timestamp=on every trace line starts with "PID@SECONDS.MICROSECONDS:".
std::optional<double> LineTime(std::string_view line) {
  size_t at = line.find('@');
  size_t colon = line.find(':');
  // An '@' after the first colon belongs to the message, not to a timestamp.
  if (at == std::string_view::npos || colon == std::string_view::npos || at > colon) return std::nullopt;
  for (size_t i = 0; i < at; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  std::string number(line.substr(at + 1, colon - at - 1));
  char* end = nullptr;
  double seconds = std::strtod(number.c_str(), &end);
  if (number.empty() || end != number.c_str() + number.size()) return std::nullopt;
  return seconds;
}

}  // namespace

void FeedQemuTrace(std::string_view text, Timeline* timeline) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // A last line without a line feed is still handled; pos then equals the text size and ends the
    // loop.
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // Accesses the processor made; "cpu -1" lines come from devices and other sources.
    if (line.find(kTraceEvent) == std::string_view::npos || line.find("cpu -1") != std::string_view::npos) continue;
    unsigned long addr, value, size;
    // A field that is not found leaves its variable unset, so the line is dropped before any of
    // the three is read.
    if (!Field(line, " addr ", &addr) || !Field(line, " value ", &value) || !Field(line, " size ", &size)) continue;
    if (addr > 0xFFFF) continue;  // memory, not I/O space
    // A line without a timestamp still counts; its write just carries no time.
    timeline->PortWrite(uint16_t(addr), int(size), uint32_t(value), LineTime(line));
  }
  timeline->Finish();
}

std::optional<std::string> ClassifyCapture(const std::string& argument, CaptureFile* file) {
  static const std::pair<std::string_view, CaptureKind> kPrefixes[] = {
      {"80:", CaptureKind::kPort80}, {"e0:", CaptureKind::kPortE0}, {"E0:", CaptureKind::kPortE0},
      {"com1:", CaptureKind::kCom1}, {"trace:", CaptureKind::kTrace}};
  for (const auto& [prefix, kind] : kPrefixes) {
    // Only a match at position 0 counts. A prefixed argument returns without the file being
    // opened, so a bad path shows up later, in DecodeCaptures.
    if (argument.rfind(prefix, 0) == 0) {
      *file = {kind, argument.substr(prefix.size())};
      return std::nullopt;
    }
  }
  std::string bytes;
  if (auto error = ReadFile(argument, &bytes)) return error;
  file->path = argument;
  // Contents outrank the name: a trace saved as "post80.txt" is still a trace.
  if (Has(bytes, kTraceEvent)) {
    file->kind = CaptureKind::kTrace;
    return std::nullopt;
  }
  std::string name = BaseName(argument);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The order decides names that fit several kinds: "serial_e0.bin" is COM1 text, and
  // "e0_post80.bin" is a tag capture.
  if (Has(name, "com1") || Has(name, "serial")) {
    file->kind = CaptureKind::kCom1;
  } else if (Has(name, "e0") || Has(name, "tag")) {
    file->kind = CaptureKind::kPortE0;
  } else if (Has(name, "80") || Has(name, "post") || Has(name, "checkpoint")) {
    file->kind = CaptureKind::kPort80;
  } else if (bytes.empty()) {
    // Reached only when the name tells nothing. An empty "post.bin" is classified as port 0x80 and
    // left to the caller.
    return argument + ": is empty; nothing to decode";
  } else {
    return "cannot tell what " + argument + " holds; name it 80:FILE, e0:FILE, com1:FILE or trace:FILE";
  }
  return std::nullopt;
}

std::optional<std::string> DecodeCaptures(const std::vector<CaptureFile>& files, Timeline* timeline, bool* ordered) {
  std::vector<uint8_t> checkpoints;
  std::vector<uint32_t> tags;
  std::string com1;
  size_t traces = 0;
  for (const CaptureFile& f : files) {
    std::string bytes;
    if (auto error = ReadFile(f.path, &bytes)) return error;
    switch (f.kind) {
      case CaptureKind::kTrace:
        ++traces;
        FeedQemuTrace(bytes, timeline);
        break;
      case CaptureKind::kPort80:
        checkpoints.insert(checkpoints.end(), bytes.begin(), bytes.end());
        break;
      case CaptureKind::kPortE0:
        if (bytes.size() % 4 != 0) return f.path + ": a tag capture holds four byte lanes per tag";
        for (size_t i = 0; i < bytes.size(); i += 4) {
          uint32_t v = 0;
          // The lowest lane comes first: bytes 78 56 34 12 give 0x12345678. The cast to uint8_t
          // keeps a negative char from setting the higher bits.
          for (int b = 0; b < 4; ++b) v |= uint32_t(uint8_t(bytes[i + b])) << (8 * b);
          tags.push_back(v);
        }
        break;
      case CaptureKind::kCom1:
        com1 += bytes;
        break;
    }
  }
  // Checked after the loop, so on this error the timeline already holds the traces fed so far.
  if (traces > 1) return "give one trace file; it already holds every port";
  if (traces == 1 && (!checkpoints.empty() || !tags.empty() || !com1.empty()))
    return "a trace file holds every port; give it alone";
  *ordered = traces == 1;
  // Files of one kind were joined in argument order, so that order matters here. The merged result
  // replaces whatever the timeline held.
  if (traces == 0) *timeline = MergeCaptures(checkpoints, tags, com1);
  return std::nullopt;
}

}  // namespace keeltrace
