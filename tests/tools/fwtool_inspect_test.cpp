// SPDX-License-Identifier: MIT
// Inspector: round trips of built volumes, images, malformed input with offset and reason, flash scans.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <random>

#include "pi/guids.h"
#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

EFI_GUID Name(uint32_t n) { return EfiGuid(0x1A5EC700 | n, 0x1111, 0x2222, 0x3333444455556666); }

// A small PE32 image: IA32, entry 0x1000, base 0xFFF00000, one .reloc section with two HIGHLOW
// relocations and one padding entry.
Bytes MakePe32() {
  Bytes pe(0x300, 0);
  pe[0] = 'M', pe[1] = 'Z';
  Put32(&pe[0x3C], 0x40);
  Put32(&pe[0x40], 0x00004550);
  size_t coff = 0x44;
  Put16(&pe[coff], 0x014C);
  Put16(&pe[coff + 2], 1);
  Put16(&pe[coff + 16], 224);
  size_t opt = coff + 20;
  Put16(&pe[opt], 0x10B);
  Put32(&pe[opt + 16], 0x1000);
  Put32(&pe[opt + 28], 0xFFF00000);
  Put32(&pe[opt + 56], 0x3000);
  Put16(&pe[opt + 68], 11);
  Put32(&pe[opt + 92], 16);
  Put32(&pe[opt + 96 + 8 * 5], 0x2000);  // relocation directory RVA
  Put32(&pe[opt + 96 + 8 * 5 + 4], 16);  // and size
  size_t sec = opt + 224;
  std::memcpy(&pe[sec], ".reloc", 6);
  Put32(&pe[sec + 8], 0x100);   // virtual size
  Put32(&pe[sec + 12], 0x2000); // virtual address
  Put32(&pe[sec + 16], 0x100);  // raw size
  Put32(&pe[sec + 20], 0x200);  // raw offset
  Put32(&pe[0x200], 0x1000);
  Put32(&pe[0x204], 16);
  Put16(&pe[0x208], 0x3004);
  Put16(&pe[0x20A], 0x3008);
  Put16(&pe[0x20C], 0x0000);  // padding, not counted
  return pe;
}

// A TE image made from the same fields: 40-byte header, stripped size 0x1C8 (the PE headers before
// the section table less the TE header), relocation block in the section.
Bytes MakeTe() {
  Bytes te(0x200, 0);
  te[0] = 'V', te[1] = 'Z';
  Put16(&te[2], 0x014C);
  te[4] = 1;
  te[5] = 11;
  uint16_t stripped = 0x1C8 - 40 + 40;  // raw offsets stay those of the PE file
  Put16(&te[6], stripped);
  Put32(&te[8], 0x1000);
  Put64(&te[16], 0xFFF10000);
  Put32(&te[24], 0x2000);
  Put32(&te[28], 12);
  std::memcpy(&te[40], ".reloc", 6);
  Put32(&te[40 + 8], 0x100);
  Put32(&te[40 + 12], 0x2000);
  Put32(&te[40 + 16], 0x100);
  Put32(&te[40 + 20], 0x200);  // TE offset 0x200 - 0x1C8 + 40 = 0x60
  Put32(&te[0x60], 0x1000);
  Put32(&te[0x64], 12);
  Put16(&te[0x68], 0x3010);
  Put16(&te[0x6A], 0x3020);
  return te;
}

struct Built {
  Bytes image;
  std::vector<FvPlacedFile> files;
};

Built BuildSample(int polarity, bool named = true) {
  GuidNames names;
  FfsFileSpec peim;
  peim.name = Name(1);
  peim.type = EFI_FV_FILETYPE_PEIM;
  peim.alignment = 128;
  peim.sections = {*MakeDepexSection("gEfiPeiMemoryDiscoveredPpiGuid AND NOT gEfiPeiStallPpiGuid", names),
                   *MakeImageSection(EFI_SECTION_PE32, MakePe32()), *MakeUserInterfaceSection("SamplePei")};
  FfsFileSpec te;
  te.name = Name(2);
  te.type = EFI_FV_FILETYPE_PEIM;
  Bytes inner = JoinSections({*MakeImageSection(EFI_SECTION_TE, MakeTe()), *MakeUserInterfaceSection("TePei")});
  te.sections = {*MakeCompressionSection(*FindCompressionMethod("none"), inner)};
  FfsFileSpec layout;
  layout.name = kFlashLayoutFileGuid;
  layout.sections = {*MakeFreeformSubtypeSection(Name(3), Bytes(48, 0))};
  FfsFileSpec guided;
  guided.name = Name(4);
  guided.fileChecksum = true;
  guided.sections = {*MakeGuidDefinedSection(kCrc32SectionGuid, 0, {}, *MakeSection(EFI_SECTION_RAW, {1, 2, 3}))};
  FvSpec spec;
  spec.size = 0x4000;
  spec.erasePolarity = polarity;
  if (named) spec.name = Name(0x99);
  std::vector<FvInputFile> in = {{*BuildAprioriFile({Name(2)}, polarity), "apriori", 0},
                                 {*BuildFfsFile(peim), "peim", 0},
                                 {*BuildFfsFile(te), "te", 0},
                                 {*BuildFfsFile(layout), "layout", 0},
                                 {*BuildFfsFile(guided), "guided", 0}};
  auto fv = BuildVolume(spec, in);
  EXPECT_TRUE(fv.ok()) << fv.error();
  return {fv->image, fv->files};
}

class FwtoolInspectPolarity : public ::testing::TestWithParam<int> {};

TEST_P(FwtoolInspectPolarity, RoundTripShowsWhatWasBuilt) {
  Built b = BuildSample(GetParam());
  InspectReport r = InspectImage(b.image.data(), b.image.size());
  ASSERT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
  ASSERT_EQ(r.volumes.size(), 1u);
  const VolumeNode& v = r.volumes[0];
  EXPECT_EQ(v.length, 0x4000u);
  EXPECT_EQ(v.erasePolarity, GetParam());
  EXPECT_TRUE(v.checksumOk);
  ASSERT_TRUE(v.name.has_value());
  EXPECT_TRUE(GuidEqual(*v.name, Name(0x99)));
  // The pad file around the extended header lies before the first file and is not listed.
  ASSERT_EQ(v.files.size(), 6u);  // apriori, pad (alignment), peim, te, layout, guided
  EXPECT_TRUE(GuidEqual(v.files[0].name, gEfiPeiAprioriFileNameGuid));
  ASSERT_EQ(v.files[0].sections.size(), 1u);
  ASSERT_EQ(v.files[0].sections[0].aprioriNames.size(), 1u);
  EXPECT_TRUE(GuidEqual(v.files[0].sections[0].aprioriNames[0], Name(2)));

  EXPECT_EQ(v.files[1].type, EFI_FV_FILETYPE_FFS_PAD);
  const FileNode& peim = v.files[2];
  EXPECT_EQ(peim.state, "valid");
  EXPECT_EQ((peim.offset + 24) % 128, 0u);
  ASSERT_EQ(peim.sections.size(), 4u);  // depex, RAW padding that aligns the image, PE32, name
  EXPECT_EQ(peim.sections[1].type, EFI_SECTION_RAW);
  EXPECT_EQ((peim.sections[2].offset + 4) % 128, 0u);
  ASSERT_TRUE(peim.sections[0].depex.has_value());
  EXPECT_EQ(peim.sections[0].depex->infix, "gEfiPeiMemoryDiscoveredPpiGuid AND NOT gEfiPeiStallPpiGuid");
  ASSERT_TRUE(peim.sections[2].image.has_value());
  const ImageInfo& pe = *peim.sections[2].image;
  EXPECT_EQ(pe.format, "PE32");
  EXPECT_EQ(pe.machine, 0x014C);
  EXPECT_EQ(pe.entryPoint, 0x1000u);
  EXPECT_EQ(pe.imageBase, 0xFFF00000u);
  EXPECT_EQ(pe.relocationCount, 2u);
  EXPECT_EQ(peim.sections[3].text, "SamplePei");

  const FileNode& te = v.files[3];
  ASSERT_EQ(te.sections.size(), 1u);
  const SectionNode& comp = te.sections[0];
  ASSERT_TRUE(comp.compressionType.has_value());
  ASSERT_EQ(comp.children.size(), 2u);
  ASSERT_TRUE(comp.children[0].image.has_value());
  EXPECT_EQ(comp.children[0].image->format, "TE");
  EXPECT_EQ(comp.children[0].image->imageBase, 0xFFF10000u);
  EXPECT_EQ(comp.children[0].image->relocationCount, 2u);
  EXPECT_EQ(comp.children[1].text, "TePei");

  ASSERT_TRUE(v.files[4].sections[0].guid.has_value());
  EXPECT_TRUE(GuidEqual(*v.files[4].sections[0].guid, Name(3)));
  EXPECT_EQ(v.files[5].fileChecksumOk, std::optional<bool>(true));
  ASSERT_EQ(v.files[5].sections[0].children.size(), 1u);  // inside the CRC-32 section
  EXPECT_EQ(v.freeOffset + v.freeSize, 0x4000u);
}

TEST_P(FwtoolInspectPolarity, TreeAndJsonCarryTheSameFacts) {
  Built b = BuildSample(GetParam());
  GuidNames names;
  InspectReport r = InspectImage(b.image.data(), b.image.size());
  std::string tree = FormatTree(r, names), json = FormatJson(r, names);
  const std::string inTree[] = {"volume 0x0 length 0x4000 FFS2", "peim", "pei-depex",
                          "depex gEfiPeiMemoryDiscoveredPpiGuid AND NOT gEfiPeiStallPpiGuid",
                          "image PE32 machine IA32 (0x14C) entry 0x1000 base 0xFFF00000 relocations 2",
                          "ui \"SamplePei\"", "apriori " + FormatGuid(Name(2)), "0 problem(s)"};
  for (const auto& t : inTree) EXPECT_NE(tree.find(t), std::string::npos) << t << "\n" << tree;
  const char* inJson[] = {"\"erase_polarity\":", "\"type_name\":\"pei-depex\"",
                          "\"infix\":\"gEfiPeiMemoryDiscoveredPpiGuid AND NOT gEfiPeiStallPpiGuid\"",
                          "\"format\":\"PE32\"", "\"relocations\":2", "\"text\":\"SamplePei\"",
                          "\"problem_count\":0"};
  for (const auto& t : inJson) EXPECT_NE(json.find(t), std::string::npos) << t << "\n" << json;
  // Braces and brackets balance outside strings.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      ASSERT_GE(--depth, 0);
    }
  }
  EXPECT_EQ(depth, 0);
  EXPECT_FALSE(inString);
}

INSTANTIATE_TEST_SUITE_P(BothPolarities, FwtoolInspectPolarity, ::testing::Values(0, 1));

// Every malformation is reported with the offset of the bad field and a reason.
TEST(FwtoolInspect, MalformedVolumesAreReportedWithOffsetAndReason) {
  Built good = BuildSample(1, false);
  const uint64_t f0 = good.files[0].offset;  // apriori file
  const uint64_t s0 = f0 + 24;               // its RAW section
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    bool fixHeaderChecksum;
    uint64_t offset;
    const char* reason;
  };
  const Case cases[] = {
      {"length past the input", [](Bytes& b) { Put64(&b[32], 0x8000); }, true, 32, "runs past the end of the input"},
      {"header checksum", [](Bytes& b) { b[44] ^= 0x01; }, false, 50, "header checksum"},
      {"header length", [](Bytes& b) { Put16(&b[48], 10); }, true, 48, "header length"},
      {"block map", [](Bytes& b) { Put32(&b[56], 3); }, true, 56, "block map covers"},
      {"revision", [](Bytes& b) { b[55] = 1; }, true, 55, "revision"},
      {"extended header outside", [](Bytes& b) { Put16(&b[52], 0x3FF0); }, true, 52, "extended header"},
      {"file header checksum", [&](Bytes& b) { b[f0 + 16] ^= 0x10; }, true, f0 + 16, "header checksum"},
      {"file size past the volume",
       [&](Bytes& b) {
         Put24(&b[f0 + 20], 0x8000);
         b[f0 + 16] = FfsHeaderChecksum(&b[f0]);
       },
       true, f0 + 20, "runs past the end of the volume"},
      {"file size below its header",
       [&](Bytes& b) {
         Put24(&b[f0 + 20], 8);
         b[f0 + 16] = FfsHeaderChecksum(&b[f0]);
       },
       true, f0 + 20, "smaller than its header"},
      {"unfinished state", [&](Bytes& b) { b[f0 + 23] = 0xFE; }, true, f0 + 23, "ends the file list"},
      {"section past its file", [&](Bytes& b) { Put24(&b[s0], 0x400); }, true, s0, "runs past the end of its container"},
      {"section below its header", [&](Bytes& b) { Put24(&b[s0], 2); }, true, s0, "smaller than its header"},
      // 0xFFFFFF: the size is the next 32 bits, here the first bytes of the names, far too large.
      {"extended section size past its file", [&](Bytes& b) { Put24(&b[s0], 0xFFFFFF); }, true, s0,
       "runs past the end of its container"},
      {"extended section size below its header",
       [&](Bytes& b) {
         Put24(&b[s0], 0xFFFFFF);
         Put32(&b[s0 + 4], 6);
       },
       true, s0 + 4, "extended section size 6 is smaller than its header"},
      {"free space not erased", [](Bytes& b) { b[0x3F00] = 0x12; }, true, 0x3F00, "not the erase value"},
      {"file checksum byte", [&](Bytes& b) { b[f0 + 17] = 0x00; }, true, f0 + 17, "file checksum byte"},
      {"unknown file system", [](Bytes& b) { b[16] ^= 0x55; }, true, 16, "unknown file system"},
  };
  for (const auto& c : cases) {
    Bytes b = good.image;
    c.mutate(b);
    if (c.fixHeaderChecksum) {
      uint16_t hl = Get16(&b[48]) >= 56 && Get16(&b[48]) <= 72 ? Get16(&b[48]) : 72;
      Put16(&b[50], 0);
      Put16(&b[50], uint16_t(-Sum16(b.data(), hl)));
    }
    InspectReport r = InspectImage(b.data(), b.size());
    std::vector<Problem> all;
    std::function<void(const SectionNode&)> sec = [&](const SectionNode& s) {
      all.insert(all.end(), s.problems.begin(), s.problems.end());
      for (const auto& ch : s.children) sec(ch);
    };
    for (const auto& v : r.volumes) {
      all.insert(all.end(), v.problems.begin(), v.problems.end());
      for (const auto& f : v.files) {
        all.insert(all.end(), f.problems.begin(), f.problems.end());
        for (const auto& s : f.sections) sec(s);
      }
    }
    bool found = false;
    for (const auto& p : all) found |= p.offset == c.offset && p.reason.find(c.reason) != std::string::npos;
    EXPECT_TRUE(found) << c.what << "\n" << FormatTree(r, GuidNames());
  }
}

TEST(FwtoolInspect, FlashImageScanFindsEveryVolumeAndReportsBogusHeaders) {
  Bytes flash(0x40000, 0xFF);
  Built a = BuildSample(1), b = BuildSample(1, false);
  std::copy(a.image.begin(), a.image.end(), flash.begin() + 0x10000);
  std::copy(b.image.begin(), b.image.end(), flash.begin() + 0x3C000);
  Put32(&flash[0x100 + 40], EFI_FVH_SIGNATURE);  // a stray signature with an unusable header
  InspectReport r = InspectImage(flash.data(), flash.size());
  ASSERT_EQ(r.volumes.size(), 3u);
  EXPECT_EQ(r.volumes[0].offset, 0x100u);
  ASSERT_FALSE(r.volumes[0].problems.empty());
  EXPECT_EQ(r.volumes[1].offset, 0x10000u);
  EXPECT_EQ(r.volumes[2].offset, 0x3C000u);
  EXPECT_EQ(r.volumes[1].files.size(), 6u);
  EXPECT_EQ(r.volumes[1].files[0].offset, 0x10000u + 120);  // offsets are from the start of the input
  Bytes empty(0x1000, 0xFF);
  InspectReport none = InspectImage(empty.data(), empty.size());
  EXPECT_TRUE(none.volumes.empty());
  ASSERT_EQ(none.problems.size(), 1u);
}

TEST(FwtoolInspect, NestedVolumeInAFirmwareVolumeImageFile) {
  Built inner = BuildSample(1, false);
  FfsFileSpec f;
  f.name = Name(0x50);
  f.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  f.alignment = 128;  // the inner volume asks for 128 (its largest file alignment)
  f.sections = {*MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, inner.image)};
  auto outer = BuildVolume(FvSpec{}, {{*BuildFfsFile(f), "fvimage", 0}});
  ASSERT_TRUE(outer.ok());
  InspectReport r = InspectImage(outer->image.data(), outer->image.size());
  ASSERT_EQ(r.volumes.size(), 1u);  // the inner one is not found again by the scan
  // A pad file puts the file's data at 128, a RAW section the volume's first byte.
  ASSERT_EQ(r.volumes[0].files.size(), 2u);
  const FileNode& fvFile = r.volumes[0].files[1];
  ASSERT_EQ(fvFile.sections.size(), 2u);
  EXPECT_EQ(fvFile.sections[0].type, EFI_SECTION_RAW);
  const SectionNode& s = fvFile.sections[1];
  EXPECT_EQ((s.offset + 4) % 128, 0u);
  ASSERT_EQ(s.volumes.size(), 1u);
  EXPECT_EQ(s.volumes[0].files.size(), 6u);
  EXPECT_EQ(r.ProblemCount(), 0u) << FormatTree(r, GuidNames());
}

TEST(FwtoolInspect, DeepNestingIsCutOff) {
  Bytes s = *MakeSection(EFI_SECTION_RAW, {1});
  for (int i = 0; i < 40; ++i) s = *MakeCompressionSection(*FindCompressionMethod("none"), s);
  FfsFileSpec f;
  f.name = Name(1);
  f.sections = {s};
  auto fv = BuildVolume(FvSpec{}, {{*BuildFfsFile(f), "deep", 0}});
  ASSERT_TRUE(fv.ok());
  InspectReport r = InspectImage(fv->image.data(), fv->image.size());
  std::string tree = FormatTree(r, GuidNames());
  EXPECT_NE(tree.find("nested more than"), std::string::npos);
}

// Random damage never makes the inspector read outside its input or loop (run under the sanitizers),
// and every offset it reports lies inside the input.
TEST(FwtoolInspect, RandomDamageIsHandledSafely) {
  Built good = BuildSample(1);
  std::mt19937 rng(12345);  // fixed seed: the same cases every run
  for (int iter = 0; iter < 2000; ++iter) {
    Bytes b = good.image;
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) b[rng() % 0x400] = uint8_t(rng());
    if (iter % 3 == 0) b.resize(rng() % b.size());
    InspectReport r = InspectImage(b.data(), b.size());
    std::string tree = FormatTree(r, GuidNames()), json = FormatJson(r, GuidNames());
    for (const auto& v : r.volumes)
      for (const auto& p : v.problems) ASSERT_LE(p.offset, b.size()) << p.reason;
  }
}

}  // namespace

namespace {

// Compressed sections of every method this build can encode: the inspector expands them with the
// foundation's decoders and finds the sections inside; damaged data is a problem, not a crash.
TEST(FwtoolInspect, CompressedSectionsExpandWithTheFoundationsDecoders) {
  Bytes text;
  for (int i = 0; i < 3000; ++i) text.push_back(uint8_t("keel compresses "[i % 16]));
  Bytes inner = JoinSections({*MakeSection(EFI_SECTION_RAW, text), *MakeUserInterfaceSection("Packed")});
  int methods = 0;
  for (const auto& m : CompressionMethods()) {
    if (!m.encode || !m.decode || m.type == EFI_NOT_COMPRESSED) continue;
    ++methods;
    auto sec = MakeCompressionSection(m, inner);
    ASSERT_TRUE(sec.ok()) << m.name << ": " << sec.error();
    EXPECT_LT(sec->size(), inner.size()) << m.name;
    EXPECT_EQ((*sec)[8], m.type);
    EXPECT_EQ(Get32(sec->data() + 4), inner.size());
    FfsFileSpec f;
    f.name = Name(7);
    f.sections = {*sec};
    auto fv = BuildVolume(FvSpec{}, {{*BuildFfsFile(f), "packed", 0}});
    ASSERT_TRUE(fv.ok());
    InspectReport r = InspectImage(fv->image.data(), fv->image.size());
    ASSERT_EQ(r.ProblemCount(), 0u) << m.name << "\n" << FormatTree(r, GuidNames());
    const SectionNode& c = r.volumes[0].files[0].sections[0];
    EXPECT_TRUE(c.decoded) << m.name;
    ASSERT_EQ(c.children.size(), 2u) << m.name;
    EXPECT_EQ(c.children[0].size, 4 + text.size());
    EXPECT_EQ(c.children[1].text, "Packed");

    // Damage the stream after its header: a problem at the section, never a crash.
    Bytes bad = fv->image;
    uint64_t data = r.volumes[0].files[0].offset + 24 + 9;
    for (int i = 0; i < 40; ++i) bad[data + 16 + i] ^= 0x5A;
    Put32(&bad[data], 0x7FFFFFFF);  // and a header asking for far too much
    InspectReport d = InspectImage(bad.data(), bad.size());
    EXPECT_GT(d.ProblemCount(), 0u) << m.name;
  }
  if (methods == 0) GTEST_SKIP() << "no compressors in this build";
}

}  // namespace
