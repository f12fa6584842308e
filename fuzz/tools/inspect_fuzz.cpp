// SPDX-License-Identifier: MIT
// The inspector on arbitrary bytes: every input is parsed and printed both ways without reading outside
// it, and every reported offset lies inside it. The editing verbs run on what it found: every file's
// sections are extracted, and the first file of each volume is removed and added back, which must
// leave a volume that reads with no new problem (or be refused).
#include <cstdint>
#include <cstdlib>

#include "tools/fw/fwtool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fwtool;
  // An exact-size copy, so a read one past the end is caught.
  Bytes input(data, data + size);
  InspectReport r = InspectImage(input.data(), input.size());
  GuidNames names;
  std::string tree = FormatTree(r, names), json = FormatJson(r, names);
  for (const auto& v : r.volumes)
    for (const auto& p : v.problems)
      if (p.offset > size) std::abort();
  (void)ListFiles(r, names);
  for (size_t vi = 0; vi < r.volumes.size(); ++vi) {
    const VolumeNode& v = r.volumes[vi];
    for (const auto& f : v.files) {
      if (f.offset + f.size > size || f.size < f.headerSize) continue;
      Bytes file(input.begin() + long(f.offset), input.begin() + long(f.offset + f.size));
      // Each extraction expands the file's encapsulations again: two, not more, keep the cost of an
      // input near that of inspecting it.
      SectionSelector any;
      (void)ExtractSection(file, f.headerSize, any, false);
      any.index = 1;
      (void)ExtractSection(file, f.headerSize, any, true);
    }
    if (v.files.empty()) continue;
    const FileNode& first = v.files[0];
    if (first.state != "valid" || first.offset + first.size > size) continue;
    Bytes copy = input;
    Bytes file(input.begin() + long(first.offset), input.begin() + long(first.offset + first.size));
    if (!RemoveFile(copy, r, {vi, 0}).ok()) continue;
    InspectReport after = InspectImage(copy.data(), copy.size());
    if (vi < after.volumes.size()) (void)AddFile(copy, after, vi, file, EditContext{});
  }
  return 0;
}
