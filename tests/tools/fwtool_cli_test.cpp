// SPDX-License-Identifier: MIT
// The command-line tools end to end: a volume and a flash image made and inspected through the
// executables, exit statuses, messages, and file names that a shell would have mangled.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/fw/fwtool.h"

// Handed to posix_spawn so that the tools run with the test's own environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace fwtool;

namespace {

struct ToolRun {
  // The exit status, or -1 if the tool was ended by a signal, so a crash cannot pass for one of
  // the expected statuses 0, 1 and 2.
  int status;
  std::string out, err;
};

// Reads in binary mode, so NUL bytes and line ends survive. A file that cannot be opened gives an
// empty string, the same as an empty file, so callers check the tool's status or look for some
// text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a temporary directory of its own, which holds inputs, outputs and the captured
// streams and is deleted afterwards. Tool runs an executable and P names a file in the directory.
// MakeVolume uses both to leave a volume behind, along with the section and FFS files that later
// cases of a test reuse.
class FwtoolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/keel-fwtool-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs tool with args (no shell), capturing stdout and stderr.
  ToolRun Tool(const std::string& tool, std::vector<std::string> args) {
    // posix_spawn does not search PATH, so it needs the full path, which also ensures that the
    // tools of this build are the ones tested.
    std::string exe = std::string(KEEL_TOOLS_DIR) + "/" + tool;
    // The program's own path becomes argv[0]. args was passed by value, so the caller's vector is
    // unchanged.
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, which must not be changed or resized from
    // here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Each run writes to the same two files. Their contents are copied into the returned ToolRun,
    // so an earlier result stays valid after the next run. Files, unlike pipes, cannot fill up and
    // block the tool while the test waits for it.
    std::string outPath = (dir_ / "stdout").string(), errPath = (dir_ / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // EXPECT is used because ASSERT returns without a value, which a function that returns a
    // ToolRun cannot do.
    EXPECT_EQ(rc, 0) << exe;
    int status = 0;
    // Waiting comes before reading, so the captured output is complete.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(outPath), Slurp(errPath)};
  }
  std::string P(const std::string& name) { return (dir_ / name).string(); }

  // Section files, an FFS file and a named volume of 64 KiB; returns the volume's path.
  std::string MakeVolume(const std::string& fvName) {
    // The smallest input that passes for a TE image here: 64 bytes, zero but for the "VZ"
    // signature, the machine and the stripped size.
    Bytes te(64, 0);
    te[0] = 'V', te[1] = 'Z';
    // The inspector later shows this machine value as IA32.
    Put16(&te[2], 0x014C);
    Put16(&te[6], 0x40);  // StrippedSize: the PE headers it stood for
    EXPECT_TRUE(WriteFile(P("image.te"), te).ok());
    EXPECT_EQ(Tool("keel-section", {"-t", "te", "-o", P("te.sec"), P("image.te")}).status, 0);
    EXPECT_EQ(Tool("keel-section", {"-t", "ui", "--name", "CliPei", "-o", P("ui.sec")}).status, 0);
    EXPECT_EQ(Tool("keel-section", {"-t", "depex", "--expr", "gEfiPeiMemoryDiscoveredPpiGuid OR FALSE", "-o",
                                    P("depex.sec")}).status, 0);
    // The alignment applies to the file's data, not to its header, which is why the volume needs a
    // pad file in front. The sections go in as depex, TE and UI.
    EXPECT_EQ(Tool("keel-ffs", {"-o", P("peim.ffs"), "--name", "12345678-1234-1234-1234-123456789ABC", "--type",
                                "peim", "--align", "4K", P("depex.sec"), P("te.sec"), P("ui.sec")}).status, 0);
    EXPECT_TRUE(WriteFile(P("rv.bin"), Bytes(16, 0xF4)).ok());
    EXPECT_EQ(Tool("keel-section", {"-t", "raw", "-o", P("rv.sec"), P("rv.bin")}).status, 0);
    // --top asks for the place at the very end of the volume. This file is made without --name,
    // which keel-ffs does demand for a peim.
    EXPECT_EQ(Tool("keel-ffs", {"-o", P("sec.ffs"), "--type", "sec", "--top", P("rv.sec")}).status, 0);
    // A 64K volume that ends at 4 GiB starts at 0xFFFF0000. Only the volume and its map are named
    // after fvName. The other files have fixed names, so a second call in the same test overwrites
    // them.
    ToolRun r = Tool("keel-fv", {"-o", P(fvName), "--size", "64K", "--end", "0x100000000", "--name",
                             "AAAAAAAA-1234-1234-1234-123456789ABC", "--map", P(fvName + ".map"), P("peim.ffs"),
                             P("sec.ffs")});
    EXPECT_EQ(r.status, 0) << r.err;
    return P(fvName);
  }

  fs::path dir_;
};

TEST_F(FwtoolCli, VolumeRoundTripThroughTheInspector) {
  std::string fv = MakeVolume("boot.fv");
  // The tree must show what went in through the separate tools: the volume's name, the dependency
  // expression turned back into text, the UI name, 4K as 4096, and the image's machine.
  ToolRun tree = Tool("keel-inspect", {fv});
  EXPECT_EQ(tree.status, 0) << tree.out;
  EXPECT_NE(tree.out.find("name AAAAAAAA-1234-1234-1234-123456789ABC"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("depex gEfiPeiMemoryDiscoveredPpiGuid OR FALSE"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("ui \"CliPei\""), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("align 4096"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("image TE machine IA32"), std::string::npos) << tree.out;
  ToolRun json = Tool("keel-inspect", {"--json", fv});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"problem_count\":0"), std::string::npos);
  // The map gives the address of every file; the top file ends at 4 GiB.
  std::string map = Slurp(P("boot.fv.map"));
  // 0x100000000 less 0x30 is 0xFFFFFFD0.
  EXPECT_NE(map.find("0xFFFFFFD0"), std::string::npos) << map;  // the 0x30-byte SEC file
  EXPECT_NE(map.find(P("peim.ffs")), std::string::npos);
}

TEST_F(FwtoolCli, SameInputsSameBytes) {
  std::string a = MakeVolume("a.fv");
  std::string b = MakeVolume("b.fv");
  // Everything is built twice from the same contents, so a difference would mean that something
  // else, such as the clock or the output's name, had reached the bytes. Two missing files would
  // also compare equal, but MakeVolume has checked the status of keel-fv.
  EXPECT_EQ(Slurp(a), Slurp(b));
}

TEST_F(FwtoolCli, FlashImageFromALayout) {
  std::string fv = MakeVolume("boot.fv");
  // The temporary stream is closed at the end of the statement, so the tool finds the whole text
  // on disk. The numbers fit together: 0xFFA00000 plus 6M is 0x100000000, where the volume has to
  // end.
  std::ofstream(P("layout.txt")) << "flash base=0xFFA00000 size=6M\n"
                                    "reserve name=stores base=0xFFA00000 size=0x90000\n"
                                    "volume name=BOOT file=missing.fv end=0x100000000 attributes=pre-memory\n";
  // The layout names a file that does not exist on purpose, so the run can succeed only if --set
  // replaces it.
  ToolRun r = Tool("keel-flash", {"-o", P("flash.bin"), "--map", P("flash.map"), "--set", "BOOT=" + fv, P("layout.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(P("flash.bin")), 6u << 20);
  // The start of the 64K volume, counted back from its end at 4 GiB.
  EXPECT_NE(Slurp(P("flash.map")).find("0xFFFF0000"), std::string::npos);
  ToolRun inspect = Tool("keel-inspect", {P("flash.bin")});
  EXPECT_EQ(inspect.status, 0) << inspect.out;
  EXPECT_NE(inspect.out.find("1 volume(s)"), std::string::npos);
  // Without the override the layout's own file is missing.
  ToolRun missing = Tool("keel-flash", {"-o", P("flash2.bin"), P("layout.txt")});
  // This is the same layout without --set, which proves that the override above was what made it
  // work.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("missing.fv"), std::string::npos) << missing.err;
}

TEST_F(FwtoolCli, ExitStatusesAndMessages) {
  std::string fv = MakeVolume("boot.fv");
  Bytes bad = *ReadFile(fv);
  bad[50] ^= 0xFF;  // header checksum
  ASSERT_TRUE(WriteFile(P("bad.fv"), bad).ok());
  ToolRun damaged = Tool("keel-inspect", {P("bad.fv")});
  EXPECT_EQ(damaged.status, 1);
  // Byte 50 is 0x32, the offset the inspector reports. The finding is part of the report on
  // stdout, while the status alone tells a script that the volume is damaged.
  EXPECT_NE(damaged.out.find("! 0x32: header checksum"), std::string::npos) << damaged.out;
  EXPECT_EQ(Tool("keel-inspect", {P("nothing-here")}).status, 1);
  // 1: the input is wrong; 2: the command line is.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // An unknown section type counts as wrong input and gives 1, whereas an unknown option or
  // command, a missing option or a malformed number gives 2. The files used here are those
  // MakeVolume left behind. The 4K volume is too small because the PEIM's data alone has to start
  // at a 4K boundary.
  const Case cases[] = {
      {"keel-section", {"-t", "depex", "--expr", "PUSH gNoSuchPpi END", "-o", P("x")}, 1, "unknown GUID name"},
      {"keel-section", {"-t", "pe32", "-o", P("x"), P("ui.sec")}, 1, "not a PE/COFF image"},
      {"keel-section", {"-t", "bogus", "-o", P("x")}, 1, "unknown section type"},
      {"keel-section", {"--frobnicate"}, 2, "unknown option --frobnicate"},
      {"keel-section", {"-t", "ui", "-o", P("x")}, 2, "-t ui needs --name"},
      {"keel-ffs", {"-o", P("x"), "--type", "peim", P("te.sec")}, 2, "--name GUID is required"},
      {"keel-ffs", {"-o", P("x"), "--name", "12345678-1234-1234-1234-123456789ABC", P("image.te")}, 1, "section"},
      {"keel-fv", {"-o", P("x"), "--size", "4K", P("peim.ffs"), P("sec.ffs")}, 1, "does not fit"},
      {"keel-fv", {"-o", P("x"), P("image.te")}, 1, "size"},
      {"keel-fv", {"-o", P("x"), "--erase-polarity", "2", P("peim.ffs")}, 2, "--erase-polarity must be 0 or 1"},
      {"keel-fv", {P("peim.ffs")}, 2, "-o OUT is required"},
      {"keel-image", {"info"}, 2, "info takes 1 argument, not 0"},
      {"keel-image", {"frobnicate", P("x")}, 2, "unknown command 'frobnicate'"},
      {"keel-image", {"rebase", P("image.te"), P("x"), "12z"}, 2, "bad number '12z'"},
      {"keel-inspect", {"--scan-step", "3", fv}, 2, "--scan-step must be a multiple of 4"},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << c.tool << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.tool << ": " << r.err;
    // A usage error always says why and shows the usage.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage:"), std::string::npos) << c.tool << ": " << r.err;
    }
  }
}

// Every tool, its main input replaced by something that is not a usable file: a message that names
// the file and status 1, never an abort; --help and an unknown option behave alike everywhere.
TEST_F(FwtoolCli, EveryToolRefusesUnusableInputsByName) {
  // How each tool is given its main input; "@" stands for the input's path.
  struct ToolForm {
    const char* tool;
    std::vector<std::string> args;
  };
  // "OUT" is a placeholder like "@" and becomes a path in the test's directory. Tools with several
  // commands appear once for each command that reads a file, since each could open its input in
  // its own way.
  const ToolForm tools[] = {
      {"keel-section", {"-t", "pe32", "-o", "OUT", "@"}},
      {"keel-ffs", {"-o", "OUT", "--name", "12345678-1234-1234-1234-123456789ABC", "--type", "peim", "@"}},
      {"keel-fv", {"-o", "OUT", "@"}},
      {"keel-fv", {"list", "@"}},
      {"keel-fv", {"extract", "@", "--ui", "X", "-o", "OUT"}},
      {"keel-flash", {"-o", "OUT", "@"}},
      {"keel-layout", {"-o", "OUT", "@"}},
      {"keel-image", {"info", "@"}},
      {"keel-inspect", {"@"}},
      {"keel-trace", {"@"}},
      {"keel-defaults", {"build", "-o", "OUT", "@"}},
      {"keel-defaults", {"inspect", "@"}},
      {"keel-dvar", {"build", "-o", "OUT", "@"}},
      {"keel-dvar", {"inspect", "@"}},
  };
  fs::create_directory(P("a-directory"));
  ASSERT_TRUE(WriteFile(P("empty.bin"), {}).ok());
  // Larger than every tool's limit, without taking the space (a sparse file).
  { std::ofstream(P("huge.bin")); }
  // resize_file needs an existing file, hence the empty one made just before. The ull suffix is
  // needed because 5 << 30 does not fit an int.
  fs::resize_file(P("huge.bin"), 5ull << 30);
  struct Input {
    std::string path;
    const char* why;
  };
  // The last two inputs test the limit in two ways. The sparse file is refused for its size, but
  // /dev/zero has no useful size and no end, so a tool has to stop while reading. That is why the
  // two messages differ in wording.
  const Input inputs[] = {
      {P("a-directory"), "is a directory"},
      {P("empty.bin"), "is empty"},
      {P("no-such-file"), "No such file"},
      {P("huge.bin"), "larger than the limit of 256 MiB"},
      {"/dev/zero", "more than the limit of 256 MiB"},
  };
  for (const auto& t : tools) {
    for (const auto& in : inputs) {
      std::vector<std::string> args;
      // Placeholders are replaced when they are the whole argument, so no shell-like expansion is
      // involved and paths may contain anything.
      for (const auto& a : t.args) args.push_back(a == "@" ? in.path : a == "OUT" ? P("out.bin") : a);
      ToolRun r = Tool(t.tool, args);
      EXPECT_EQ(r.status, 1) << t.tool << " " << in.path << ": " << r.err;
      EXPECT_NE(r.err.find(in.path), std::string::npos) << t.tool << ": " << r.err;
      EXPECT_NE(r.err.find(in.why), std::string::npos) << t.tool << ": " << r.err;
      // libstdc++ prints this word when an exception is not caught. The tools must turn such
      // failures into a message of their own.
      EXPECT_EQ(r.err.find("terminate"), std::string::npos) << t.tool << ": " << r.err;
    }
    ToolRun help = Tool(t.tool, {"--help"});
    EXPECT_EQ(help.status, 0) << t.tool;
    // rfind with position 0 matches only at the start, so this checks that the usage is the first
    // thing on stdout. For an unknown option it goes to stderr instead.
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << t.tool << ": " << help.out;
    ToolRun unknown = Tool(t.tool, {"--no-such-option"});
    EXPECT_EQ(unknown.status, 2) << t.tool;
    EXPECT_NE(unknown.err.find("--no-such-option"), std::string::npos) << t.tool << ": " << unknown.err;
    EXPECT_NE(unknown.err.find("usage: "), std::string::npos) << t.tool << ": " << unknown.err;
  }
  fs::remove(P("huge.bin"));
}

// keel-fv's editing verbs end to end: list, extract, replace with itself, remove, add back.
TEST_F(FwtoolCli, ImagesTakenApartAndPutBack) {
  std::string fv = MakeVolume("boot.fv");
  // Kept in memory so that the results of later edits can be compared with the volume as it was
  // first built.
  const std::string original = Slurp(fv);
  ToolRun list = Tool("keel-fv", {"list", fv});
  ASSERT_EQ(list.status, 0) << list.err;
  // A pad file before the PEIM puts its data at 4K; the PEIM's TE image was rebased when placed.
  EXPECT_NE(list.out.find("0/0     0x78       0xF70      pad"), std::string::npos) << list.out;
  // The pad file ends at 0x78 + 0xF70 = 0xFE8, where the PEIM starts. Its 0x18-byte header then
  // puts the data at 0x1000.
  EXPECT_NE(list.out.find("0/1     0xFE8      0x1082     peim"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("CliPei"), std::string::npos) << list.out;
  ToolRun ex = Tool("keel-fv", {"extract", fv, "--ui", "CliPei", "-o", P("peim.out")});
  ASSERT_EQ(ex.status, 0) << ex.err;
  // Extraction gives the file with its header, exactly the bytes the list reported. Comparing
  // inside EXPECT_TRUE keeps binary data out of a failure message.
  EXPECT_TRUE(Slurp(P("peim.out")) == original.substr(0xFE8, 0x1082));
  ToolRun body = Tool("keel-fv", {"extract", fv, "--guid", "12345678-1234-1234-1234-123456789ABC", "--section", "ui",
                                  "--body", "-o", P("ui.out")});
  ASSERT_EQ(body.status, 0) << body.err;
  // The length must be given, because the string would otherwise end at the first NUL, after "C".
  // Six UTF-16 characters and a terminator make 14 bytes; --body leaves out the section header.
  EXPECT_EQ(Slurp(P("ui.out")), std::string("C\0l\0i\0P\0e\0i\0\0\0", 14));
  // The path is the volume's number and the file's number within it, both from 0 as in the list:
  // 0/0 is the pad file and 0/1 the PEIM.
  ToolRun rep = Tool("keel-fv", {"replace", fv, "--path", "0/1", P("peim.out"), "-o", P("same.fv")});
  ASSERT_EQ(rep.status, 0) << rep.err;
  EXPECT_TRUE(Slurp(P("same.fv")) == original);
  ASSERT_EQ(Tool("keel-fv", {"remove", fv, "--type", "peim", "-o", P("less.fv")}).status, 0);
  ToolRun gone = Tool("keel-inspect", {P("less.fv")});
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_EQ(gone.out.find("CliPei"), std::string::npos) << gone.out;
  // Without -o the image is rewritten itself. The result must equal the original, so removal has
  // to leave room in which the file lands at its old offset, with the same padding before it.
  ASSERT_EQ(Tool("keel-fv", {"add", P("less.fv"), P("peim.out")}).status, 0);  // in place
  EXPECT_EQ(Tool("keel-inspect", {P("less.fv")}).status, 0);
  EXPECT_TRUE(Slurp(P("less.fv")) == original);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 2 is for a command that is incomplete, 1 for one that is well formed but does not suit
  // the image. With four files the last valid path is 0/3. The add case with a file has no -o, so
  // it would write to the image if it were not refused.
  const Case cases[] = {
      {{"extract", fv, "-o", P("x")}, 2, "extract needs a file"},
      {{"extract", fv, "--ui", "CliPei"}, 2, "extract needs -o OUT"},
      {{"remove", fv, "--ui", "Nobody"}, 1, "no file matches"},
      {{"add", fv, P("peim.out")}, 1, "already holds a file of that name"},
      {{"add", fv}, 2, "add takes IMAGE and an FFS file"},
      {{"extract", fv, "--ui", "CliPei", "--section", "pe32", "-o", P("x")}, 1, "no section of that type"},
      {{"remove", fv, "--path", "0/7"}, 1, "volume 0 has 4 file(s)"},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool("keel-fv", c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
  }
  EXPECT_TRUE(Slurp(fv) == original);  // refused edits left the image alone
}

// Names in --set and --size must be items of the layout: a typo is refused, not ignored.
TEST_F(FwtoolCli, LayoutNamesMustExist) {
  std::string fv = MakeVolume("boot.fv");
  std::ofstream(P("layout.txt")) << "flash base=0xFFA00000 size=6M\n"
                                    "volume name=BOOT file=boot.fv end=0x100000000 attributes=pre-memory\n";
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // BOTO is a well-formed name that the layout lacks, so it gives 1, while a missing "=" or a bad
  // number gives 2. The last case is the counterpart that must succeed, so the refusals cannot
  // come from the options as such.
  const Case cases[] = {
      {"keel-layout", {"-o", P("t.bin"), "--size", "BOTO=1M", P("layout.txt")}, 1, "--size BOTO: "},
      {"keel-layout", {"-o", P("t.bin"), "--set", "BOTO=" + fv, P("layout.txt")}, 1, "--set BOTO: "},
      {"keel-layout", {"-o", P("t.bin"), "--size", "BOOT", P("layout.txt")}, 2, "--size needs NAME=N"},
      {"keel-layout", {"-o", P("t.bin"), "--size", "BOOT=lots", P("layout.txt")}, 2, "bad number 'lots'"},
      {"keel-flash", {"-o", P("f.bin"), "--set", "BOTO=" + fv, P("layout.txt")}, 1, "--set BOTO: "},
      {"keel-layout", {"-o", P("t.bin"), "--size", "BOOT=64K", P("layout.txt")}, 0, ""},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << c.tool << ": " << r.err;
    // The empty message of the successful case is found in any string, so for that case the status
    // is the real check.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.tool << ": " << r.err;
  }
  // The map has a header line and names each entry.
  ToolRun map = Tool("keel-layout", {"-o", P("t.bin"), "--map", P("layout.txt")});
  ASSERT_EQ(map.status, 0) << map.err;
  EXPECT_EQ(map.out.rfind("ADDRESS", 0), 0u) << map.out;
  // Address, offset in the flash and size: 0xFFFF0000 - 0xFFA00000 = 0x5F0000, and 0x10000 is 64K.
  EXPECT_NE(map.out.find("0xFFFF0000  0x005F0000  0x00010000  pre-memory"), std::string::npos) << map.out;
  EXPECT_NE(map.out.find(" BOOT\n"), std::string::npos) << map.out;
}

TEST_F(FwtoolCli, FileNamesAreOnlyPaths) {
  // Characters a shell would act on reach the file system unchanged.
  const std::string odd = P("a b;$(touch pwned)&`x`.sec");
  // The section's text is as odd as the file name, to show that neither is interpreted on its way
  // through the tool.
  ToolRun r = Tool("keel-section", {"-t", "ui", "--name", "$(id)", "-o", odd});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  // A command run by a shell would create the file in the current directory, which the tool
  // inherits from the test, so that place is checked as well as the temporary one.
  EXPECT_FALSE(fs::exists("pwned"));
  Bytes s = *ReadFile(odd);
  // The text follows the 4-byte section header, and the low byte of its first UTF-16 character
  // comes first.
  EXPECT_EQ(s[4], '$');  // the name is text, not a command
}

}  // namespace

namespace {

TEST(FwtoolCliNumbers, ParseNumberForms) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // A suffix multiplies by a power of 1024 and also works after hexadecimal: 0x10k is 16 * 1024 =
  // 0x4000. The two long numbers both amount to 2^64, one more than fits: the first in its digits,
  // the second only once G is applied, since 17179869184 is 2^34. Signs and blanks are refused,
  // where strtoull would accept them and wrap -1 to a huge value.
  const Case cases[] = {
      {"4096", true, 4096},          {"0x1000", true, 0x1000},   {"64K", true, 65536},
      {"6M", true, 6u << 20},        {"0x10k", true, 0x4000},    {"010", true, 10},  // not octal
      {"0x100000000", true, 1ull << 32}, {"", false, 0},         {"0x", false, 0},
      {"-1", false, 0},              {"0x-5", false, 0},         {"12z", false, 0},
      {"0x0x10", false, 0},          {" 5", false, 0},           {"18446744073709551616", false, 0},
      {"17179869184G", false, 0},
  };
  for (const auto& c : cases) {
    auto r = fwtool::ParseNumber(c.text);
    EXPECT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
    // A value is compared when one was expected and one is there. A wrong outcome has been
    // reported by the line before.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

}  // namespace
