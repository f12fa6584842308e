// SPDX-License-Identifier: MIT
// keel-trace: decodes captured checkpoints (port 0x80), tags (port 0xE0) and COM1 text into one
// timeline of code, tag and meaning.
//
//   keel-trace TRACE.txt                 a QEMU trace (-trace enable=memory_region_ops_write): exact order
//   keel-trace post.bin [e0.bin] com1.txt raw captures of one port each; order reconstructed
//   keel-trace 80:FILE e0:FILE com1:FILE  name the kind when the file name does not tell
#include <cstdio>

#include "tools/trace/trace_decode.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: keel-trace FILE...\n"
                 "  a QEMU trace of memory_region_ops_write (every port, in order), or raw captures:\n"
                 "  80:FILE (port 0x80 bytes), e0:FILE (port 0xE0 byte lanes, four per tag), com1:FILE (text)\n");
    return 2;
  }
  std::vector<keeltrace::CaptureFile> files;
  for (int i = 1; i < argc; ++i) {
    keeltrace::CaptureFile f;
    if (auto error = keeltrace::ClassifyCapture(argv[i], &f)) {
      std::fprintf(stderr, "keel-trace: %s\n", error->c_str());
      return 1;
    }
    files.push_back(f);
  }
  keeltrace::Timeline timeline;
  bool ordered = false;
  if (auto error = keeltrace::DecodeCaptures(files, &timeline, &ordered)) {
    std::fprintf(stderr, "keel-trace: %s\n", error->c_str());
    return 1;
  }
  std::printf("status output timeline (%s)\n",
              ordered ? "in capture order" : "separate captures; order of text against markers reconstructed");
  std::fputs(timeline.Render().c_str(), stdout);
  return 0;
}
