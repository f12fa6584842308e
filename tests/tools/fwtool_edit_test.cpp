// SPDX-License-Identifier: MIT
// Taking images apart and putting them back, on the hand-built standard volumes: files chosen by GUID,
// UI name, type and path; sections and bodies through encapsulations; remove, replace and add with the
// other files kept in place, and every result read cleanly by the inspector.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixtures/standard_fixtures.h"
#include "tools/fw/fwtool.h"
#include "tools/image/pe_lib.h"

using namespace fwtool;

namespace {

EFI_GUID G(const stdfix::Guid& g) {
  EFI_GUID out;
  std::memcpy(&out, g.bytes, 16);
  return out;
}

Bytes FileAt(const Bytes& image, const FileNode& f) {
  return Bytes(image.begin() + long(f.offset), image.begin() + long(f.offset + f.size));
}

InspectReport Read(const Bytes& image) { return InspectImage(image.data(), image.size()); }

TEST(FwtoolEdit, FilesAreChosenByGuidUiNameTypeAndPath) {
  Bytes fv = stdfix::NamedVolume();
  InspectReport r = Read(fv);
  GuidNames names;
  struct Case {
    const char* what;
    FileSelector sel;
    bool ok;
    size_t file;
  };
  FileSelector byGuid, byUi, byType, byTypeSecond, byPath, badPath, noMatch, tooFar;
  byGuid.guid = G(stdfix::TestGuid(3));
  byUi.uiName = "Freeform";
  byType.type = 0x0A;  // MM
  byTypeSecond.type = 0x06, byTypeSecond.index = 1;
  byPath.path = "0/2";
  badPath.path = "0/x";
  noMatch.guid = G(stdfix::TestGuid(99));
  tooFar.path = "0/9";
  const Case cases[] = {
      {"guid", byGuid, true, 2},     {"ui", byUi, true, 0},        {"type", byType, true, 3},
      {"path", byPath, true, 2},     {"second PEIM", byTypeSecond, false, 0},
      {"bad path", badPath, false, 0}, {"no match", noMatch, false, 0}, {"past the files", tooFar, false, 0},
      {"nothing chosen", FileSelector{}, false, 0},
  };
  for (const auto& c : cases) {
    auto ref = FindFile(r, c.sel, names);
    EXPECT_EQ(ref.ok(), c.ok) << c.what;
    if (ref.ok() && c.ok) {
      EXPECT_EQ(ref->volume, 0u) << c.what;
      EXPECT_EQ(ref->file, c.file) << c.what;
    }
  }
  std::string list = ListFiles(r, names);
  EXPECT_NE(list.find("0/0     0x78       0x36       freeform"), std::string::npos) << list;
  EXPECT_NE(list.find(" Freeform\n"), std::string::npos) << list;
}

TEST(FwtoolEdit, SectionsAndBodiesThroughEncapsulations) {
  Bytes fv = stdfix::LzmaPeimVolume();
  InspectReport r = Read(fv);
  ASSERT_EQ(r.volumes.size(), 1u);
  const FileNode& f = r.volumes[0].files[0];
  Bytes file = FileAt(fv, f);
  struct Case {
    const char* what;
    SectionSelector sel;
    bool body, ok;
    Bytes want;
  };
  SectionSelector raw, depex, byPath, missing, guided;
  raw.type = 0x19;        // the RAW section inside the LZMA section
  depex.type = 0x1B;
  byPath.path = "1/0";    // second section, first child
  missing.type = 0x10;
  guided.type = 0x02;
  // The LZMA stream holds one RAW section (36 bytes, 32 of text).
  const Bytes rawWhole = stdfix::LzmaFixturePayload();
  ASSERT_EQ(rawWhole.size(), 36u);
  const Bytes payload(rawWhole.begin() + 4, rawWhole.end());
  const Case cases[] = {
      {"raw body, decoded from LZMA", raw, true, true, payload},
      {"raw whole", raw, false, true, rawWhole},
      {"by path", byPath, true, true, payload},
      {"depex body", depex, true, true, Bytes{0x06, 0x08}},
      {"GUID-defined body: its decoded contents", guided, true, true, rawWhole},
      {"no PE32", missing, true, false, {}},
  };
  for (const auto& c : cases) {
    auto got = ExtractSection(file, f.headerSize, c.sel, c.body);
    EXPECT_EQ(got.ok(), c.ok) << c.what << (got.ok() ? "" : ": " + got.error());
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

// Round trips: a file replaced by itself gives the same bytes; a file removed and added back reads
// cleanly and lands where it was; a file removed from the end leaves erased space.
TEST(FwtoolEdit, RoundTrips) {
  const Bytes fv = stdfix::NamedVolume();
  InspectReport r = Read(fv);
  ASSERT_EQ(r.ProblemCount(), 0u);
  EditContext ctx;
  for (size_t i = 0; i < r.volumes[0].files.size(); ++i) {
    const FileNode& f = r.volumes[0].files[i];
    Bytes same = fv;
    ASSERT_TRUE(ReplaceFile(same, r, {0, i}, FileAt(fv, f), ctx).ok()) << i;
    EXPECT_EQ(same, fv) << "file " << i << " replaced by itself";

    Bytes removed = fv;
    ASSERT_TRUE(RemoveFile(removed, r, {0, i}).ok()) << i;
    InspectReport rr = Read(removed);
    EXPECT_EQ(rr.ProblemCount(), 0u) << FormatTree(rr, GuidNames());
    const bool last = i + 1 == r.volumes[0].files.size();
    // Every other file is still where it was; the removed one is a pad file or free space.
    EXPECT_EQ(rr.volumes[0].files.size(), last ? i : r.volumes[0].files.size()) << i;
    if (!last) {
      EXPECT_EQ(rr.volumes[0].files[i].type, 0xF0) << i;
      EXPECT_EQ(rr.volumes[0].files[i + 1].offset, r.volumes[0].files[i + 1].offset) << i;
    }
    Bytes back = removed;
    Status added = AddFile(back, rr, 0, FileAt(fv, f), ctx);
    ASSERT_TRUE(added.ok()) << i << ": " << added.error();
    EXPECT_EQ(Read(back).ProblemCount(), 0u) << i;
    EXPECT_EQ(back, fv) << "file " << i << " removed and added back";
  }
}

TEST(FwtoolEdit, ReplaceAndAddFindRoomOrRefuse) {
  const Bytes fv = stdfix::NamedVolume();
  InspectReport r = Read(fv);
  EditContext ctx;
  stdfix::Bytes big = stdfix::FileBytes(stdfix::TestGuid(1), 0x02, stdfix::Section(0x19, stdfix::Bytes(0x100, 0x77)));
  // Larger than its place: the old place becomes a pad file, the new file goes into free space.
  Bytes grown = fv;
  ASSERT_TRUE(ReplaceFile(grown, r, {0, 0}, big, ctx).ok());
  InspectReport rg = Read(grown);
  EXPECT_EQ(rg.ProblemCount(), 0u) << FormatTree(rg, GuidNames());
  ASSERT_EQ(rg.volumes[0].files.size(), 5u);
  EXPECT_EQ(rg.volumes[0].files[0].type, 0xF0);
  EXPECT_EQ(rg.volumes[0].files[4].offset, 0x180u);  // where the free space began
  EXPECT_EQ(rg.volumes[0].files[4].size, 0x11Cu);
  // A new file goes into the pad file when it fits there, else into free space.
  stdfix::Bytes small = stdfix::FileBytes(stdfix::TestGuid(7), 0x02, stdfix::Section(0x19, stdfix::Bytes(4, 1)));
  Bytes withSmall = grown;
  ASSERT_TRUE(AddFile(withSmall, rg, 0, small, ctx).ok());
  InspectReport rs = Read(withSmall);
  EXPECT_EQ(rs.ProblemCount(), 0u) << FormatTree(rs, GuidNames());
  EXPECT_EQ(rs.volumes[0].files[0].offset, 0x78u);
  EXPECT_EQ(rs.volumes[0].files[0].size, 0x20u);
  // Refused: a name the volume holds, a file larger than all room, a damaged file.
  stdfix::Bytes huge = stdfix::FileBytes(stdfix::TestGuid(8), 0x02, stdfix::Section(0x19, stdfix::Bytes(0x2000, 2)));
  stdfix::Bytes damaged = small;
  damaged[16] ^= 1;
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;
  };
  const Case cases[] = {
      {"same name", FileAt(fv, r.volumes[0].files[1]), "already holds a file of that name"},
      {"too large", huge, "has room"},
      {"bad header checksum", damaged, "bad header checksum"},
      {"cut short", Bytes(small.begin(), small.end() - 8), "does not match the file length"},
  };
  for (const auto& c : cases) {
    Bytes img = fv;
    Status s = AddFile(img, r, 0, c.file, ctx);
    EXPECT_FALSE(s.ok()) << c.what;
    if (!s.ok()) {
      EXPECT_NE(s.error().find(c.reason), std::string::npos) << c.what << ": " << s.error();
    }
    EXPECT_EQ(img, fv) << c.what << ": a refused change leaves the image alone";
  }
}

// A file added to an in-place volume (one that ends at 4 GiB) gets its image rebased for where it lands.
TEST(FwtoolEdit, AddedImagesAreRebasedInAnInPlaceVolume) {
  // TE linked at 0, file layout = memory layout: .text at 0x80 holding a pointer its relocation names.
  stdfix::Bytes te(0xB0, 0);
  te[0] = 'V', te[1] = 'Z', te[2] = 0x4C, te[3] = 0x01, te[4] = 2, te[5] = 11, te[6] = 40;
  stdfix::Poke32(te, 8, 0x80), stdfix::Poke32(te, 24, 0xA0), stdfix::Poke32(te, 28, 12);
  const char* names[] = {".text", ".reloc"};
  const uint32_t va[] = {0x80, 0xA0}, sz[] = {0x20, 0x10};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(&te[40 + 40 * i], names[i], std::strlen(names[i]));
    stdfix::Poke32(te, 40 + 40 * i + 8, sz[i]), stdfix::Poke32(te, 40 + 40 * i + 12, va[i]);
    stdfix::Poke32(te, 40 + 40 * i + 16, sz[i]), stdfix::Poke32(te, 40 + 40 * i + 20, va[i]);
  }
  stdfix::Poke32(te, 0x80, 0x1000), stdfix::Poke32(te, 0xA4, 12), stdfix::Poke16(te, 0xA8, 0x3080);
  stdfix::Bytes peim = stdfix::FileBytes(stdfix::TestGuid(0x50), 0x06, stdfix::Section(0x12, te));
  stdfix::VolumeSpec spec;
  spec.length = 0x1000;
  Bytes fv = stdfix::VolumeBytes(spec, {});
  InspectOptions o;
  o.base = 0xFFFFF000;
  InspectReport r = InspectImage(fv.data(), fv.size(), o);
  ASSERT_TRUE(r.volumes[0].inPlace);
  EditContext ctx;
  ctx.base = 0xFFFFF000;
  ctx.rebase = [](Bytes& image, uint64_t address) -> Status {
    peimage::Status st = peimage::Rebase(image, address);
    if (!st) return fwtool::Fail(st.error);
    return Success();
  };
  ASSERT_TRUE(AddFile(fv, r, 0, peim, ctx).ok());
  // The file at 0x48, its TE section data at 0x64: base 0xFFFFF064 (StrippedSize 40).
  EXPECT_EQ(Get64(&fv[0x64 + 16]), 0xFFFFF064u);
  EXPECT_EQ(Get32(&fv[0x64 + 0x80]), 0xFFFFF064u + 0x1000);
  InspectReport after = InspectImage(fv.data(), fv.size(), o);
  EXPECT_EQ(after.ProblemCount(), 0u);
  EXPECT_EQ(after.WarningCount(), 0u) << FormatTree(after, GuidNames());
}

}  // namespace
