// SPDX-License-Identifier: MIT
// The hand-built standard fixtures through the inspector: each gives the expected tree, line for line,
// and JSON with the same counts. The trees were checked against the fixtures' format-table layouts:
// extended header at 0x60 and first file at 0x78, FFS3 large files with 32-byte headers, extended
// section sizes, the LZMA section expanded, the CRC-32 checked, PEI, DXE and MM dependency sections,
// the FV-image file's volume, which lies off its 16-byte alignment (a warning), and LZMA streams whose
// header gives no size: decoded to a compression section's UncompressedLength, refused in a
// GUID-defined section, which states no length.
#include <gtest/gtest.h>

#include "tests/fixtures/standard_fixtures.h"
#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// Runs the standard fixtures through the inspector and holds its text and JSON output to fixed
// expectations. A table row pairs a fixture's maker with the tree text and problem count it must
// give, and a single test walks the table: make the bytes, inspect them, then format the one
// report twice, as tree and as JSON. The tree is compared whole, while the JSON is checked for the
// same problem count, a final newline and balanced brackets. Rows share no state, so a new fixture
// needs just a new row.
struct Expected {
  const char* name;
  // A plain function pointer, which the captureless lambdas in the table convert to. The table
  // therefore holds no image bytes; a fixture is built when the loop reaches its row.
  stdfix::Bytes (*make)();
  // Counts problems without warnings: file-types.fv prints one warning and still has 0 here. The
  // same number is looked for in the JSON.
  size_t problems;
  // The complete expected output, not an excerpt. The raw string starts right after its opening
  // parenthesis and ends with a line break, so there is no blank first line and the last line
  // keeps its newline.
  const char* tree;
};

// Offsets in a row can be checked by hand. In named-volume.fv the first file starts at 0x78 and
// its 24-byte header puts the first section at 0x90; the file ends at 0x78 + 0x36 = 0xAE, so the
// next one starts at the following multiple of 8, 0xB0. The free space closes the sum: 0x180 +
// 0x1E80 = 0x2000. Below a decoded section offsets restart at 0, while the CRC-32 section's
// children keep input offsets, the first at 0x1C, its data offset of 28.
const Expected kFixtures[] = {
    {"named-volume.fv", [] { return stdfix::NamedVolume(); }, 0,
     R"(input length 0x2000, 1 volume(s), 0 problem(s)
volume 0x0 length 0x2000 FFS2 name 000000F0-5D00-4F1E-A0B1-C2D3E4F506F0 polarity 1
  attributes 0x4FEFF (read-disabled-cap,read-enabled-cap,read-status,write-disabled-cap,write-enabled-cap,write-status,lock-cap,lock-status,sticky-write,memory-mapped,erase-polarity,read-lock-cap,read-lock-status,write-lock-cap,write-lock-status,alignment=16)
  header length 72, checksum 0xC66D ok, revision 2, blocks 2 x 0x1000
  file 0x78 size 0x36 freeform 00000001-5D00-4F1E-A0B1-C2D3E4F50601 valid
    section 0x90 size 0x8 raw
    section 0x98 size 0x16 ui "Freeform"
  file 0xB0 size 0x4C peim 00000002-5D00-4F1E-A0B1-C2D3E4F50602 valid
    section 0xC8 size 0x28 pei-depex
      depex gEfiPeiMemoryDiscoveredPpiGuid AND gEfiPeiStallPpiGuid
        postfix PUSH gEfiPeiMemoryDiscoveredPpiGuid PUSH gEfiPeiStallPpiGuid AND END
    section 0xF0 size 0xC raw
  file 0x100 size 0x3C driver 00000003-5D00-4F1E-A0B1-C2D3E4F50603 valid
    section 0x118 size 0x16 dxe-depex
      depex 26BACCB1-6F42-11D4-BCE7-0080C73C8881
        postfix PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 END
    section 0x130 size 0xC raw
  file 0x140 size 0x3C mm 00000004-5D00-4F1E-A0B1-C2D3E4F50604 valid
    section 0x158 size 0x18 mm-depex
      depex F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 AND TRUE
        postfix PUSH F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 TRUE AND END
    section 0x170 size 0xC raw
  free 0x180 length 0x1E80
)"},
    {"ffs3-large-file.fv", [] { return stdfix::LargeFileVolume(); }, 0,
     R"(input length 0x1000, 1 volume(s), 0 problem(s)
volume 0x0 length 0x1000 FFS3 name 000000F0-5D00-4F1E-A0B1-C2D3E4F506F0 polarity 1
  attributes 0x4FEFF (read-disabled-cap,read-enabled-cap,read-status,write-disabled-cap,write-enabled-cap,write-status,lock-cap,lock-status,sticky-write,memory-mapped,erase-polarity,read-lock-cap,read-lock-status,write-lock-cap,write-lock-status,alignment=16)
  header length 72, checksum 0x2785 ok, revision 2, blocks 1 x 0x1000
  file 0x78 size 0x128 freeform 00000010-5D00-4F1E-A0B1-C2D3E4F50610 valid attributes 0x1 large
    section 0x98 size 0x108 raw extended-size
  file 0x1A0 size 0x20 freeform 00000011-5D00-4F1E-A0B1-C2D3E4F50611 valid
    section 0x1B8 size 0x8 raw
  free 0x1C0 length 0xE40
)"},
    {"extended-size-sections.sec", [] { return stdfix::ExtendedSizeSections(); }, 1,
     R"(input length 0x24, 2 section(s), 1 problem(s)
section 0x0 size 0xC raw extended-size
section 0xC size 0x18 pe32 extended-size
  ! 0x14: image: neither a PE nor a TE image
)"},
    {"lzma-guided.sec", [] { return stdfix::LzmaSection(); }, 0,
     R"(input length 0x54, 1 section(s), 0 problem(s)
section 0x0 size 0x54 guid-defined EE4E5898-3914-4259-9D6E-DC7BD79403CF attributes 0x1 data-offset 24
  note: offsets below are inside the decoded data
  section 0x0 size 0x24 raw
)"},
    {"crc32-guided.sec", [] { return stdfix::Crc32Section(); }, 0,
     R"(input length 0x30, 1 section(s), 0 problem(s)
section 0x0 size 0x30 guid-defined gEfiCrc32GuidedSectionExtractionGuid attributes 0x2 data-offset 28
  note: CRC-32 checked
  section 0x1C size 0x8 raw
  section 0x24 size 0xC ui "Crc"
)"},
    {"pei-depex.sec", [] { return stdfix::PeiDepexSection(); }, 0,
     R"(input length 0x28, 1 section(s), 0 problem(s)
section 0x0 size 0x28 pei-depex
  depex gEfiPeiMemoryDiscoveredPpiGuid AND gEfiPeiStallPpiGuid
    postfix PUSH gEfiPeiMemoryDiscoveredPpiGuid PUSH gEfiPeiStallPpiGuid AND END
)"},
    {"dxe-depex.sec", [] { return stdfix::DxeDepexSection(); }, 0,
     R"(input length 0x16, 1 section(s), 0 problem(s)
section 0x0 size 0x16 dxe-depex
  depex 26BACCB1-6F42-11D4-BCE7-0080C73C8881
    postfix PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 END
)"},
    {"mm-depex.sec", [] { return stdfix::MmDepexSection(); }, 0,
     R"(input length 0x18, 1 section(s), 0 problem(s)
section 0x0 size 0x18 mm-depex
  depex F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 AND TRUE
    postfix PUSH F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 TRUE AND END
)"},
    {"file-types.fv", [] { return stdfix::FileTypesVolume(); }, 0,
     R"(input length 0x3000, 1 volume(s), 0 problem(s), 1 warning(s)
volume 0x0 length 0x3000 FFS2 name 000000F0-5D00-4F1E-A0B1-C2D3E4F506F0 polarity 1
  attributes 0x4FEFF (read-disabled-cap,read-enabled-cap,read-status,write-disabled-cap,write-enabled-cap,write-status,lock-cap,lock-status,sticky-write,memory-mapped,erase-polarity,read-lock-cap,read-lock-status,write-lock-cap,write-lock-status,alignment=16)
  header length 72, checksum 0xB66C ok, revision 2, blocks 3 x 0x1000
  file 0x78 size 0x24 mm-core 00000020-5D00-4F1E-A0B1-C2D3E4F50620 valid
    section 0x90 size 0xC raw
  file 0xA0 size 0x3C mm 00000021-5D00-4F1E-A0B1-C2D3E4F50621 valid
    section 0xB8 size 0x18 mm-depex
      depex F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 AND TRUE
        postfix PUSH F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 TRUE AND END
    section 0xD0 size 0xC raw
  file 0xE0 size 0x3C combined-mm-dxe 00000022-5D00-4F1E-A0B1-C2D3E4F50622 valid
    section 0xF8 size 0x16 dxe-depex
      depex 26BACCB1-6F42-11D4-BCE7-0080C73C8881
        postfix PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 END
    section 0x110 size 0xC raw
  file 0x120 size 0x24 mm-core-standalone 00000023-5D00-4F1E-A0B1-C2D3E4F50623 valid
    section 0x138 size 0xC raw
  file 0x148 size 0x3C mm-standalone 00000024-5D00-4F1E-A0B1-C2D3E4F50624 valid
    section 0x160 size 0x18 mm-depex
      depex F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 AND TRUE
        postfix PUSH F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 TRUE AND END
    section 0x178 size 0xC raw
  file 0x188 size 0x101C fv-image 00000025-5D00-4F1E-A0B1-C2D3E4F50625 valid
    section 0x1A0 size 0x1004 fv-image
      warning 0x1A4: the volume of this FV-image section lies at 0x1A4, not at the 0x10 alignment its attributes ask for
      volume 0x1A4 length 0x1000 FFS2 name 000000F1-5D00-4F1E-A0B1-C2D3E4F506F1 polarity 1
        attributes 0x4FEFF (read-disabled-cap,read-enabled-cap,read-status,write-disabled-cap,write-enabled-cap,write-status,lock-cap,lock-status,sticky-write,memory-mapped,erase-polarity,read-lock-cap,read-lock-status,write-lock-cap,write-lock-status,alignment=16)
        header length 72, checksum 0xD66E ok, revision 2, blocks 1 x 0x1000
        file 0x21C size 0x28 raw 00000031-5D00-4F1E-A0B1-C2D3E4F50631 valid
        free 0x244 length 0xF60
  free 0x11A8 length 0x1E58
)"},
    {"lzma-peim.fv", [] { return stdfix::LzmaPeimVolume(); }, 0,
     R"(input length 0x2000, 1 volume(s), 0 problem(s)
volume 0x0 length 0x2000 FFS2 name 000000F0-5D00-4F1E-A0B1-C2D3E4F506F0 polarity 1
  attributes 0x4FEFF (read-disabled-cap,read-enabled-cap,read-status,write-disabled-cap,write-enabled-cap,write-status,lock-cap,lock-status,sticky-write,memory-mapped,erase-polarity,read-lock-cap,read-lock-status,write-lock-cap,write-lock-status,alignment=16)
  header length 72, checksum 0xC66D ok, revision 2, blocks 2 x 0x1000
  file 0x78 size 0x74 peim 00000040-5D00-4F1E-A0B1-C2D3E4F50640 valid
    section 0x90 size 0x6 pei-depex
      depex TRUE
        postfix TRUE END
    section 0x98 size 0x54 guid-defined EE4E5898-3914-4259-9D6E-DC7BD79403CF attributes 0x1 data-offset 24
      note: offsets below are inside the decoded data
      section 0x0 size 0x24 raw
  free 0xF0 length 0x1F10
)"},
    {"lzma-compression-unknown-size.sec", [] { return stdfix::LzmaCompressionSectionUnknownSize(); }, 0,
     R"(input length 0x45, 1 section(s), 0 problem(s)
section 0x0 size 0x45 compression type lzma uncompressed 36
  note: offsets below are inside the decoded data
  section 0x0 size 0x24 raw
)"},
    {"lzma-guided-unknown-size.sec", [] { return stdfix::LzmaSectionUnknownSize(); }, 1,
     R"(input length 0x54, 1 section(s), 1 problem(s)
section 0x0 size 0x54 guid-defined EE4E5898-3914-4259-9D6E-DC7BD79403CF attributes 0x1 data-offset 24
  ! 0x18: cannot decode 'lzma' data: the stream's header gives no size and the section states none
)"},
};

// The checks are EXPECT and not ASSERT, so one wrong fixture does not hide the results of those
// after it; each message carries the fixture's name because all rows share this one test.
TEST(FwtoolInspectFixtures, EachGivesTheExpectedTreeAndJson) {
  // Default names decide which GUIDs print as words and which as hex digits. A default name added
  // for a GUID that a tree shows in hex would change that expected text.
  GuidNames names;
  for (const auto& f : kFixtures) {
    // Kept in a local so the buffer outlives the report and both formatting calls.
    stdfix::Bytes bytes = f.make();
    InspectReport r = InspectImage(bytes.data(), bytes.size());
    // An exact comparison: a changed space, word or order in the tree output fails the rows that
    // contain it.
    EXPECT_EQ(FormatTree(r, names), f.tree) << f.name;
    EXPECT_EQ(r.ProblemCount(), f.problems) << f.name;
    std::string json = FormatJson(r, names);
    // The comma ends the number, so an expected 1 cannot match a count of 10. It also fixes the
    // layout: no space after the colon, and another member after this one.
    EXPECT_NE(json.find("\"problem_count\":" + std::to_string(f.problems) + ","), std::string::npos) << f.name;
    EXPECT_EQ(json.back(), '\n') << f.name;
    // Braces and brackets balance outside strings: the JSON is one well-formed value.
    int depth = 0;
    // Fresh for each fixture, so an unbalanced document cannot upset the scan of the next.
    bool inString = false, escaped = false, wentNegative = false;
    for (char c : json) {
      if (inString) {
        // Skips exactly one character after a backslash. In "a\"{" the escaped quote leaves the
        // string open, so the brace is not counted and the last quote closes it; in "\\" the
        // second backslash is the one skipped, so the quote after it does close.
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
        // Without this the quote that has just closed a string would reach the test below and open
        // a new one.
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') wentNegative |= --depth < 0;
    }
    // This also catches a string left open inside an object: it swallows the closing brackets
    // after it, and the depth stays above 0.
    EXPECT_EQ(depth, 0) << f.name;
    // Needed beside the final depth: "}{" goes to -1 and back to 0, and only this flag remembers
    // the early close.
    EXPECT_FALSE(wentNegative) << f.name;
  }
}

}  // namespace
