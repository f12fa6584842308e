// SPDX-License-Identifier: MIT
// keel-trace: decodes captured checkpoints (port 0x80), tags (port 0xE0) and COM1 text into one
// timeline of code, tag and meaning.
//
//   keel-trace TRACE.txt                 a QEMU trace (-trace enable=memory_region_ops_write): exact order
//   keel-trace post.bin [e0.bin] com1.txt raw captures of one port each; order reconstructed
//   keel-trace 80:FILE e0:FILE com1:FILE  name the kind when the file name does not tell
#define _FILE_OFFSET_BITS 64  // see files of 2 GiB and more
#include <sys/stat.h>

#include <cstdio>

#include "tools/fw/cli.h"
#include "tools/trace/trace_decode.h"

namespace {

const char kUsage[] =
    "usage: keel-trace FILE...\n"
    "  a QEMU trace of memory_region_ops_write (every port, in order), or raw captures:\n"
    "  80:FILE (port 0x80 bytes), e0:FILE (port 0xE0 byte lanes, four per tag), com1:FILE (text),\n"
    "  trace:FILE; without a prefix the kind comes from the contents or the file name.\n"
    "  An empty capture is skipped with a warning; at least one file must hold something.\n";

// Size of a capture file without reading it; -1 when it cannot be told (missing, unreadable), so that
// the reader reports the reason.
long long FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int Main(const fwtool::Cli& cli, int argc, char** argv) {
  fwtool::Args args(argc, argv);
  std::vector<std::string> inputs;
  std::string v;
  while (!args.Done()) {
    if (args.Flag("-h") || args.Flag("--help")) return cli.Help();
    if (!args.Positional(v)) return cli.BadArgument(args);
    inputs.push_back(v);
  }
  if (inputs.empty()) return cli.Usage("no capture file given");
  std::vector<keeltrace::CaptureFile> files;
  for (const auto& input : inputs) {
    keeltrace::CaptureFile f;
    if (auto error = keeltrace::ClassifyCapture(input, &f)) return cli.Fail(*error);
    if (FileSize(f.path) == 0) {
      cli.Warn(f.path + ": is empty");
      continue;
    }
    files.push_back(f);
  }
  if (files.empty()) return cli.Fail(inputs.size() == 1 ? inputs[0] + ": is empty; nothing to decode"
                                                        : "every capture file is empty; nothing to decode");
  keeltrace::Timeline timeline;
  bool ordered = false;
  if (auto error = keeltrace::DecodeCaptures(files, &timeline, &ordered)) return cli.Fail(*error);
  std::printf("status output timeline (%s)\n",
              ordered ? "in capture order" : "separate captures; order of text against markers reconstructed");
  std::fputs(timeline.Render().c_str(), stdout);
  return fwtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return fwtool::Cli("keel-trace", kUsage).Run(Main, argc, argv); }
