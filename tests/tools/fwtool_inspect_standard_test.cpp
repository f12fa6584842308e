// SPDX-License-Identifier: MIT
// The inspector on volumes laid out the way other toolchains lay them out, built here byte by byte
// from the format tables (not with Keel's builders): the first file after an extended header, FFS3
// large files, extended section sizes, the LZMA GUID-defined section, DXE and MM dependency sections,
// lone .ffs and .sec files, flash addresses, the layout table's expectations and in-place images.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/compress/compress.h"
#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

using B = std::vector<uint8_t>;

void U8(B& b, uint32_t v) { b.push_back(uint8_t(v)); }
void U16(B& b, uint32_t v) { U8(b, v), U8(b, v >> 8); }
void U24(B& b, uint32_t v) { U16(b, v), U8(b, v >> 16); }
void U32(B& b, uint32_t v) { U16(b, v), U16(b, v >> 16); }
void U64(B& b, uint64_t v) { U32(b, uint32_t(v)), U32(b, uint32_t(v >> 32)); }
void Raw(B& b, const B& more) { b.insert(b.end(), more.begin(), more.end()); }
void Pad(B& b, size_t a, uint8_t v) { while (b.size() % a) b.push_back(v); }
// A GUID from its registry form's fields.
B Guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
  B g;
  U32(g, d1), U16(g, d2), U16(g, d3);
  for (int i = 7; i >= 0; --i) U8(g, uint8_t(d4 >> (8 * i)));
  return g;
}
const B kFfs2 = Guid(0x8C8CE578, 0x8A3D, 0x4F1C, 0x9935896185C32DD3);
const B kFfs3 = Guid(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD6F1E9689E7349A);
const B kLzma = Guid(0xEE4E5898, 0x3914, 0x4259, 0x9D6EDC7BD79403CF);
const B kLayoutGuid = Guid(0x0DCA793A, 0xEA96, 0x42D8, 0xBD7BDC7F684E38C1);
B Name(uint8_t n) { return Guid(0x51A0D000 | n, 0x1234, 0x5678, 0x9ABCDEF012345678); }

// EFI_COMMON_SECTION_HEADER, or HEADER2 with the size in ExtendedSize.
B Section(uint8_t type, const B& data, bool extended = false) {
  B s;
  if (extended) U24(s, 0xFFFFFF), U8(s, type), U32(s, uint32_t(data.size() + 8));
  else U24(s, uint32_t(data.size() + 4)), U8(s, type);
  Raw(s, data);
  return s;
}
// Sections back to back at multiples of 4.
B Sections(std::initializer_list<B> list) {
  B out;
  for (const auto& s : list) Pad(out, 4, 0), Raw(out, s);
  return out;
}
// EFI_FFS_FILE_HEADER (or HEADER2 for a large file) with its header checksum, state 0xF8 (polarity 1)
// and the fixed file checksum 0xAA.
B File(const B& name, uint8_t type, const B& data, bool large = false, uint8_t attributes = 0) {
  B f = name;
  const uint32_t header = large ? 32 : 24;
  U8(f, 0), U8(f, 0xAA), U8(f, type), U8(f, attributes | (large ? 0x01 : 0));
  U24(f, large ? 0 : uint32_t(header + data.size()));
  U8(f, 0xF8);
  if (large) U64(f, header + data.size());
  uint8_t sum = 0;
  for (uint32_t i = 0; i < header; ++i) sum = uint8_t(sum + f[i]);
  sum = uint8_t(sum - 0xAA - 0xF8);
  f[16] = uint8_t(-sum);
  Raw(f, data);
  return f;
}
// EFI_FIRMWARE_VOLUME_HEADER with a one-entry block map, erase polarity 1, the files at `first`
// (after `ext`, the bytes between the header and the first file), free space 0xFF.
B Volume(const B& fs, uint32_t length, const B& ext, uint16_t extOffset, std::initializer_list<B> files) {
  B v(16, 0);
  Raw(v, fs);
  U64(v, length), U32(v, 0x4856465F), U32(v, 0x0004FEFF);  // "_FVH", attributes with polarity
  U16(v, 72), U16(v, 0), U16(v, extOffset), U8(v, 0), U8(v, 2);
  U32(v, length / 0x1000), U32(v, 0x1000), U32(v, 0), U32(v, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum = uint16_t(sum + (v[i] | v[i + 1] << 8));
  v[50] = uint8_t(-sum), v[51] = uint8_t(uint16_t(-sum) >> 8);
  Raw(v, ext);
  for (const auto& f : files) Pad(v, 8, 0xFF), Raw(v, f);
  v.resize(length, 0xFF);
  return v;
}
// The standard named layout: a pad file at 0x48 whose data is the 20-byte extended header at 0x60,
// so the first file starts at 0x78, the next multiple of 8 after 0x74.
B NamedPrefix(const B& fvName) {
  B ext = fvName;
  U32(ext, 20);
  return File(B(16, 0xFF), 0xF0, ext);
}

std::vector<const FileNode*> Files(const InspectReport& r) {
  std::vector<const FileNode*> out;
  for (const auto& v : r.volumes)
    for (const auto& f : v.files) out.push_back(&f);
  return out;
}

TEST(FwtoolInspectStandard, FirstFileAfterTheExtendedHeaderIsRoundedUpToEight) {
  B fv = Volume(kFfs2, 0x1000, NamedPrefix(Name(0xEE)), 0x60,
                {File(Name(1), 0x02, Section(0x19, B{1, 2, 3, 4}))});
  InspectReport r = InspectImage(fv.data(), fv.size());
  ASSERT_EQ(r.volumes.size(), 1u);
  ASSERT_EQ(r.volumes[0].files.size(), 1u) << FormatTree(r, GuidNames());  // the pad file holding it is before
  EXPECT_EQ(r.volumes[0].files[0].offset, 0x78u);
  EXPECT_EQ(r.volumes[0].files[0].type, 0x02);
  EXPECT_EQ(r.volumes[0].extHeaderOffset, 0x60u);
  EXPECT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
  EXPECT_NE(FormatTree(r, GuidNames()).find("name 51A0D0EE-1234-5678-9ABC-DEF012345678"), std::string::npos);
}

TEST(FwtoolInspectStandard, Ffs3LargeFileAndExtendedSectionSizes) {
  B body = Sections({Section(0x19, B(40, 0x5A), true), Section(0x15, B{'X', 0, 0, 0}, true)});
  B fv = Volume(kFfs3, 0x1000, {}, 0, {File(Name(2), 0x02, body, true)});
  InspectReport r = InspectImage(fv.data(), fv.size());
  auto files = Files(r);
  ASSERT_EQ(files.size(), 1u) << FormatTree(r, GuidNames());
  const FileNode& f = *files[0];
  EXPECT_EQ(f.headerSize, 32);
  EXPECT_EQ(f.size, 32u + body.size());
  ASSERT_EQ(f.sections.size(), 2u);
  EXPECT_EQ(f.sections[0].headerSize, 8);
  EXPECT_EQ(f.sections[0].size, 48u);
  EXPECT_EQ(f.sections[1].text, "X");
  EXPECT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
  std::string tree = FormatTree(r, GuidNames());
  EXPECT_NE(tree.find("FFS3"), std::string::npos);
  EXPECT_NE(tree.find(" large"), std::string::npos);
  EXPECT_NE(tree.find("extended-size"), std::string::npos);
  // The same large file in an FFS2 volume is read, and named as out of place.
  B fv2 = Volume(kFfs2, 0x1000, {}, 0, {File(Name(2), 0x02, body, true)});
  InspectReport r2 = InspectImage(fv2.data(), fv2.size());
  ASSERT_EQ(Files(r2).size(), 1u);
  EXPECT_NE(FormatTree(r2, GuidNames()).find("large file in an FFS2 volume"), std::string::npos);
}

TEST(FwtoolInspectStandard, LzmaGuidDefinedSectionIsExpanded) {
  B inner = Sections({Section(0x15, B{'L', 0, 'z', 0, 0, 0})});
  auto stream = fwcompress::LzmaCompress(inner);
  ASSERT_TRUE(stream.has_value());
  B guided = kLzma;
  U16(guided, 24), U16(guided, 0x01);  // DataOffset, PROCESSING_REQUIRED
  Raw(guided, *stream);
  B fv = Volume(kFfs2, 0x2000, {}, 0, {File(Name(3), 0x07, Section(0x02, guided))});
  InspectReport r = InspectImage(fv.data(), fv.size());
  auto files = Files(r);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0]->sections.size(), 1u);
  const SectionNode& g = files[0]->sections[0];
  EXPECT_TRUE(g.decoded);
  ASSERT_EQ(g.children.size(), 1u) << FormatTree(r, GuidNames());
  EXPECT_EQ(g.children[0].text, "Lz");
  EXPECT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
  // A damaged stream is a problem at the stream, not a crash.
  B bad = fv;
  const size_t streamAt = 0x48 + 24 + 24;
  for (size_t i = streamAt + 13; i < streamAt + 20; ++i) bad[i] ^= 0xA5;
  InspectReport rb = InspectImage(bad.data(), bad.size());
  EXPECT_GE(rb.ProblemCount(), 1u) << FormatTree(rb, GuidNames());
}

TEST(FwtoolInspectStandard, DxeAndMmDependencySectionsAreDecoded) {
  B before{0x00};
  Raw(before, Name(9));
  U8(before, 0x08);  // BEFORE <guid> END
  B sor{0x09, 0x06, 0x08};  // SOR TRUE END
  B fv = Volume(kFfs2, 0x1000, {}, 0, {File(Name(4), 0x07, Section(0x13, before)), File(Name(5), 0x0A, Section(0x1C, sor))});
  InspectReport r = InspectImage(fv.data(), fv.size());
  auto files = Files(r);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(files[0]->sections[0].depex);
  EXPECT_EQ(files[0]->sections[0].depex->infix, "BEFORE 51A0D009-1234-5678-9ABC-DEF012345678");
  EXPECT_TRUE(files[0]->sections[0].depex->problems.empty());
  ASSERT_TRUE(files[1]->sections[0].depex);
  EXPECT_EQ(files[1]->sections[0].depex->infix, "SOR TRUE");
  EXPECT_STREQ(FileTypeName(files[1]->type), "mm");
  EXPECT_STREQ(SectionTypeName(files[1]->sections[0].type), "mm-depex");
  // The same opcodes in a PEI expression are refused.
  B pei = Volume(kFfs2, 0x1000, {}, 0, {File(Name(6), 0x06, Section(0x1B, before))});
  InspectReport rp = InspectImage(pei.data(), pei.size());
  ASSERT_TRUE(Files(rp)[0]->sections[0].depex);
  EXPECT_FALSE(Files(rp)[0]->sections[0].depex->problems.empty());
}

TEST(FwtoolInspectStandard, LoneFileAndSectionFiles) {
  B ffs = File(Name(7), 0x06, Sections({Section(0x1B, B{0x06, 0x08}), Section(0x15, B{'P', 0, 0, 0})}));
  InspectReport rf = InspectImage(ffs.data(), ffs.size());
  ASSERT_EQ(rf.files.size(), 1u) << FormatTree(rf, GuidNames());
  EXPECT_EQ(rf.files[0].sections.size(), 2u);
  EXPECT_EQ(rf.files[0].state, "valid");
  EXPECT_EQ(rf.ProblemCount(), 0u);
  EXPECT_NE(FormatTree(rf, GuidNames()).find("an FFS file"), std::string::npos);
  B sec = Section(0x15, B{'S', 0, 0, 0});
  InspectReport rs = InspectImage(sec.data(), sec.size());
  ASSERT_EQ(rs.sections.size(), 1u);
  EXPECT_EQ(rs.sections[0].text, "S");
  B junk(64, 0x33);
  InspectReport rj = InspectImage(junk.data(), junk.size());
  EXPECT_EQ(rj.ProblemCount(), 1u);
  EXPECT_NE(FormatTree(rj, GuidNames()).find("no firmware volume"), std::string::npos);
}

// A 64 KiB flash: a layout table in the boot volume at its top names the boot volume and a second one
// whose signature is broken; bytes outside the volumes are reported, addresses count from 4 GiB.
TEST(FwtoolInspectStandard, FlashAddressesLayoutTableAndDataOutsideVolumes) {
  B table;
  U64(table, 0xFFFF0000), U32(table, 0), U32(table, 0x1000), U32(table, 0), U32(table, 0x02);
  U64(table, 0xFFFF4000), U32(table, 0x4000), U32(table, 0x1000), U32(table, 0), U32(table, 0x04);
  table.resize(table.size() + 24, 0);
  B ff = kLayoutGuid;
  Raw(ff, table);
  B flash(0x10000, 0xFF);
  B boot = Volume(kFfs2, 0x1000, {}, 0, {File(kLayoutGuid, 0x02, Section(0x18, ff))});
  std::copy(boot.begin(), boot.end(), flash.begin());
  B second = Volume(kFfs2, 0x1000, {}, 0, {});
  second[40] = 'X';  // signature broken
  std::copy(second.begin(), second.end(), flash.begin() + 0x4000);
  flash[0x8000] = 0x12, flash[0x8001] = 0x34;
  InspectReport r = InspectImage(flash.data(), flash.size());
  ASSERT_TRUE(r.base.has_value());
  EXPECT_EQ(*r.base, 0xFFFF0000u);
  ASSERT_EQ(r.volumes.size(), 1u);
  EXPECT_EQ(r.volumes[0].address, std::optional<uint64_t>(0xFFFF0000u));
  EXPECT_TRUE(r.volumes[0].inPlace);
  std::string tree = FormatTree(r, GuidNames());
  EXPECT_NE(tree.find("0xFFFF4000 0x4000 0x1000 post-memory"), std::string::npos) << tree;
  EXPECT_NE(tree.find("! 0x4028: volume header whose signature"), std::string::npos) << tree;
  EXPECT_NE(tree.find("! 0x4000: the flash layout table names a volume at 0xFFFF4000"), std::string::npos) << tree;
  bool outside = false;
  for (const auto& d : r.outside) outside |= d.offset == 0x8000 && d.size == 2;
  EXPECT_TRUE(outside) << tree;
  // --base moves every address.
  InspectOptions o;
  o.base = 0x100000;
  InspectReport rb = InspectImage(flash.data(), flash.size(), o);
  EXPECT_EQ(rb.volumes[0].address, std::optional<uint64_t>(0x100000u));
}

// A TE image in the boot volume (ending at 4 GiB): warned when its ImageBase is not the one of where
// it lies, or when its sections are not at their RVAs in the file.
TEST(FwtoolInspectStandard, InPlaceImagesMustRunWhereTheySit) {
  auto te = [](uint64_t imageBase, uint32_t raw) {
    B t{'V', 'Z'};
    U16(t, 0x014C), U8(t, 1), U8(t, 11), U16(t, 0x40);  // machine, 1 section, subsystem, StrippedSize
    U32(t, 0x40), U32(t, 0x40), U64(t, imageBase), U32(t, 0), U32(t, 0), U32(t, 0), U32(t, 0);
    B name{'.', 't', 'e', 'x', 't', 0, 0, 0};
    Raw(t, name);
    U32(t, 0x20), U32(t, 0x40), U32(t, 0x20), U32(t, raw);  // VirtualSize, VA, raw size, raw offset
    U32(t, 0), U32(t, 0), U32(t, 0), U32(t, 0x60000020);
    t.resize(0x60, 0xC3);
    return t;
  };
  // The file is the volume's first at 0x48, its TE section's data at 0x48 + 24 + 4 = 0x64; the volume
  // ends at 4 GiB, so it lies at 0xFFFFF064 and RVA 0 at 0xFFFFF064 + 40 - 0x40.
  const uint64_t want = 0xFFFFF064ull + 40 - 0x40;
  struct Case {
    const char* what;
    uint64_t base;
    uint32_t raw;
    size_t warnings;
    const char* text;
  };
  const Case cases[] = {
      {"placed", want, 0x40, 0, ""},
      {"base of another place", 0x10000, 0x40, 1, "has ImageBase 0x10000; running in place it needs 0xFFFFF04C"},
      {"file offset below the RVA", want, 0x20, 1, "do not lie at their RVAs"},
  };
  for (const auto& c : cases) {
    B fv = Volume(kFfs2, 0x1000, {}, 0, {File(Name(8), 0x06, Section(0x12, te(c.base, c.raw)))});
    InspectOptions o;
    o.base = 0xFFFFF000;
    InspectReport r = InspectImage(fv.data(), fv.size(), o);
    ASSERT_EQ(Files(r).size(), 1u) << c.what;
    EXPECT_EQ(r.WarningCount(), c.warnings) << c.what << "\n" << FormatTree(r, GuidNames());
    if (c.warnings) {
      EXPECT_NE(FormatTree(r, GuidNames()).find(c.text), std::string::npos) << c.what << "\n" << FormatTree(r, GuidNames());
    }
  }
}

}  // namespace

namespace {

// keel-layout's output on its own: 24-byte entries ended by one of size 0.
TEST(FwtoolInspectStandard, FlashLayoutTableFile) {
  B table;
  U64(table, 0xFFF00000), U32(table, 0x500000), U32(table, 0x100000), U32(table, 0), U32(table, 0x02);
  U64(table, 0xFFEC0000), U32(table, 0x4C0000), U32(table, 0x40000), U32(table, 0), U32(table, 0x108);
  table.resize(table.size() + 24, 0);
  InspectReport r = InspectImage(table.data(), table.size());
  ASSERT_EQ(r.layout.size(), 2u) << FormatTree(r, GuidNames());
  EXPECT_EQ(r.ProblemCount(), 0u);
  std::string tree = FormatTree(r, GuidNames());
  EXPECT_NE(tree.find("0xFFF00000 0x500000 0x100000 pre-memory"), std::string::npos) << tree;
  EXPECT_NE(tree.find("0xFFEC0000 0x4C0000 0x40000 dxe,nested"), std::string::npos) << tree;
  // Without its terminator, or with an entry past 4 GiB, it is no table.
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case broken[] = {{"no terminator", 48 + 12, 1}, {"past 4 GiB", 4, 0x01}};
  for (const auto& c : broken) {
    B bad = table;
    bad[c.at] = c.value;
    InspectReport rb = InspectImage(bad.data(), bad.size());
    EXPECT_TRUE(rb.layout.empty()) << c.what;
    EXPECT_EQ(rb.ProblemCount(), 1u) << c.what;
  }
}

// A type-1 section names the form its stream was written in.
TEST(FwtoolInspectStandard, EfiSectionsNameTheirForm) {
  GuidNames names;
  Bytes text;
  for (int i = 0; i < 200; ++i)
    for (const char* w = "the quick brown fox jumps over the lazy dog "; *w; ++w) text.push_back(uint8_t(*w + i % 3));
  Bytes raw = *MakeSection(EFI_SECTION_RAW, text);
  struct Case {
    const char* method;
    const char* form;
  };
  const Case cases[] = {{"efi", "uefi"}, {"tiano", "tiano"}};
  for (const auto& c : cases) {
    Bytes sec = *MakeCompressionSection(*FindCompressionMethod(c.method), raw);
    InspectReport r = InspectImage(sec.data(), sec.size());
    ASSERT_EQ(r.sections.size(), 1u) << c.method;
    EXPECT_EQ(r.sections[0].form, c.form) << c.method;
    ASSERT_EQ(r.sections[0].children.size(), 1u) << c.method;
    EXPECT_EQ(r.sections[0].children[0].size, raw.size()) << c.method;
    EXPECT_NE(FormatTree(r, names).find(std::string("form ") + c.form), std::string::npos);
  }
}

}  // namespace

namespace {

// Found by fuzzing: a type-1 stream with CompSize 0 that claims 8 MiB of output. It must be refused
// (the decoder fails it after its attempts), reported at the stream, and the inspection must end.
TEST(FwtoolInspectStandard, EfiStreamWithNoDataButALargeSizeIsRefused) {
  B stream;
  U32(stream, 0), U32(stream, 0x00840013);  // CompSize 0, OrigSize 8.5 MiB
  stream.resize(stream.size() + 0x8A, 0);
  B data;
  U32(data, 0x92), U8(data, 1);  // UncompressedLength, EFI standard compression
  Raw(data, stream);
  B sec = Section(0x01, data);
  InspectReport r = InspectImage(sec.data(), sec.size());
  ASSERT_EQ(r.sections.size(), 1u);
  ASSERT_EQ(r.sections[0].problems.size(), 1u) << FormatTree(r, GuidNames());
  EXPECT_EQ(r.sections[0].problems[0].offset, 9u);
  EXPECT_NE(r.sections[0].problems[0].reason.find("cannot decode 'efi' data"), std::string::npos);
  EXPECT_TRUE(r.sections[0].children.empty());
}

}  // namespace
