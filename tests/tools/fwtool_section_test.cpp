// SPDX-License-Identifier: MIT
// Section builders and section lists of the firmware-file library.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tools/compress/compress.h"
#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// Builds firmware-file sections in memory and checks the resulting bytes at fixed offsets. Most
// tests call one builder, make sure its result is ok before unwrapping it, and then compare header
// fields and payload with values worked out by hand. Small RAW sections made with MakeSection
// serve as input for the wrapping builders and for JoinSections, whose output goes back through
// SplitSections. Refusals are checked by ok(), and in some tests also by a fragment of the error
// text.
const EFI_GUID kG = EfiGuid(0x12345678, 0x9ABC, 0xDEF0, 0x0102030405060708);

TEST(FwtoolSection, CommonHeaderCarriesSizeAndType) {
  auto s = MakeSection(EFI_SECTION_RAW, Bytes(0x123, 0xAB));
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 0x127u);
  // The size field counts the 4-byte header as well as the payload: 4 + 0x123 = 0x127.
  EXPECT_EQ(Get24(s->data()), 0x127u);
  EXPECT_EQ((*s)[3], EFI_SECTION_RAW);
  EXPECT_EQ((*s)[4], 0xAB);
}

TEST(FwtoolSection, SizeBeyond24BitsIsRefused) {
  // The limit applies to the whole section: kMax24 - 4 bytes of payload plus the 4-byte header
  // reach kMax24 exactly, and one more byte goes over it.
  EXPECT_TRUE(MakeSection(EFI_SECTION_RAW, Bytes(kMax24 - 4)).ok());
  auto s = MakeSection(EFI_SECTION_RAW, Bytes(kMax24 - 3));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("24-bit"), std::string::npos);
}

TEST(FwtoolSection, ImageSectionsCheckTheSignature) {
  Bytes pe(0x40, 0), te(40, 0);
  // Only the two signature bytes are set and the rest stays zero, so a builder that also checked
  // other header fields would reject these images and fail the test.
  pe[0] = 'M', pe[1] = 'Z';
  te[0] = 'V', te[1] = 'Z';
  EXPECT_TRUE(MakeImageSection(EFI_SECTION_PE32, pe).ok());
  EXPECT_TRUE(MakeImageSection(EFI_SECTION_TE, te).ok());
  EXPECT_FALSE(MakeImageSection(EFI_SECTION_PE32, te).ok());
  EXPECT_FALSE(MakeImageSection(EFI_SECTION_TE, pe).ok());
}

TEST(FwtoolSection, UserInterfaceIsNulTerminatedUtf16) {
  auto s = MakeUserInterfaceSection("Pei\xC3\xA9");  // "Peié"
  ASSERT_TRUE(s.ok());
  // The two UTF-8 bytes C3 A9 become the single unit U+00E9, stored low byte first, and the last
  // two zeros are the terminator.
  Bytes want = {'P', 0, 'e', 0, 'i', 0, 0xE9, 0, 0, 0};
  EXPECT_EQ(Bytes(s->begin() + 4, s->end()), want);
  EXPECT_FALSE(MakeUserInterfaceSection("\xF0\x9F\x98\x80").ok());  // beyond U+FFFF
  EXPECT_FALSE(MakeUserInterfaceSection("\xC3").ok());              // truncated sequence
}

TEST(FwtoolSection, FreeformSubtypePutsTheGuidFirst) {
  auto s = MakeFreeformSubtypeSection(kG, {1, 2, 3});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 4u + 16 + 3);
  EXPECT_EQ(std::memcmp(s->data() + 4, &kG, 16), 0);
  // The data starts after the 4-byte common header and the 16-byte GUID, at offset 20.
  EXPECT_EQ((*s)[20], 1);
}

TEST(FwtoolSection, GuidDefinedHeaderAndExtraData) {
  Bytes inner = *MakeSection(EFI_SECTION_RAW, {9});
  auto s = MakeGuidDefinedSection(kG, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, {0xEE, 0xEE, 0xEE, 0xEE}, inner);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[3], EFI_SECTION_GUID_DEFINED);
  EXPECT_EQ(std::memcmp(s->data() + 4, &kG, 16), 0);
  // The fixed part is 4 + 16 + 2 + 2 = 24 bytes; the caller's extra header bytes follow it, and
  // DataOffset has to skip both.
  EXPECT_EQ(Get16(s->data() + 20), 28);  // DataOffset past the 4 extra header bytes
  EXPECT_EQ(Get16(s->data() + 22), EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  EXPECT_EQ(Bytes(s->begin() + 28, s->end()), inner);
}

TEST(FwtoolSection, Crc32GuidDefinedCarriesTheCrcOfItsData) {
  Bytes inner = *MakeSection(EFI_SECTION_RAW, {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  auto s = MakeGuidDefinedSection(kCrc32SectionGuid, 0, {}, inner);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Get16(s->data() + 20), 28);
  // The caller passed 0 for the attributes, so the builder itself has to set this flag for the
  // CRC-32 GUID.
  EXPECT_EQ(Get16(s->data() + 22), EFI_GUIDED_SECTION_AUTH_STATUS_VALID);
  // The CRC covers the whole inner section, its 4-byte header included, and not just the nine
  // digits.
  EXPECT_EQ(Get32(s->data() + 24), Crc32(inner.data(), inner.size()));
  // Known answer: CRC-32 of "123456789" is 0xCBF43926 (the standard check value).
  EXPECT_EQ(Crc32(inner.data() + 4, 9), 0xCBF43926u);
  // The four bytes after the fixed header belong to the CRC that the builder computes, so extra
  // header data from the caller is refused with this GUID.
  EXPECT_FALSE(MakeGuidDefinedSection(kCrc32SectionGuid, 0, {1, 2, 3, 4}, inner).ok());
}

TEST(FwtoolSection, CompressionNoneWrapsTheStreamAfterANineByteHeader) {
  // The RAW section takes 5 bytes and is padded to 8, and the name section takes 4 + 2 + 2 = 8, so
  // the inner stream is 16 bytes and the finished section 25.
  Bytes inner = JoinSections({*MakeSection(EFI_SECTION_RAW, {1}), *MakeUserInterfaceSection("x")});
  const CompressionMethod* none = FindCompressionMethod("none");
  ASSERT_NE(none, nullptr);
  auto s = MakeCompressionSection(*none, inner);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Get24(s->data()), 9 + inner.size());
  EXPECT_EQ((*s)[3], EFI_SECTION_COMPRESSION);
  EXPECT_EQ(Get32(s->data() + 4), inner.size());
  EXPECT_EQ((*s)[8], EFI_NOT_COMPRESSED);
  EXPECT_EQ(Bytes(s->begin() + 9, s->end()), inner);
}

TEST(FwtoolSection, JoinPlacesEachSectionAtAMultipleOfFour) {
  Bytes a = *MakeSection(EFI_SECTION_RAW, {1});  // 5 bytes
  Bytes b = *MakeSection(EFI_SECTION_RAW, {2, 3});
  Bytes list = JoinSections({a, b});
  // The 5-byte section is padded to 8 and the 6-byte one follows, giving 14; nothing is added
  // after the last section.
  ASSERT_EQ(list.size(), 8u + 6);
  EXPECT_EQ(list[5], 0);  // gap
  auto spans = SplitSections(list);
  ASSERT_TRUE(spans.ok());
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[1].offset, 8u);
  EXPECT_EQ((*spans)[1].size, 6u);
}

TEST(FwtoolSection, SplitRefusesBrokenLists) {
  struct Case {
    const char* what;
    Bytes list;
    const char* reason;
  };
  // Each list starts with a size in three bytes, low byte first, and then the type. In the last
  // case a complete 4-byte section is followed by two bytes, too few for another header.
  const Case cases[] = {
      {"size below the header", {3, 0, 0, EFI_SECTION_RAW}, "smaller than its header"},
      {"size past the end", {9, 0, 0, EFI_SECTION_RAW, 0}, "runs past the end"},
      {"extended size", {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 0, 0, 0, 0}, "extended size"},
      {"stray bytes", {4, 0, 0, EFI_SECTION_RAW, 1, 2}, "stray bytes"},
  };
  for (const auto& c : cases) {
    auto r = SplitSections(c.list);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
  }
}

}  // namespace

namespace {

// Type 1 sections: "efi" writes the UEFI form (4-bit position-set count) that standard decoders read,
// "tiano" the 5-bit variant; each is what the compressor gives for that form.
TEST(FwtoolSection, EfiCompressionWritesTheUefiFormAndTianoOnRequest) {
  Bytes content = *MakeUserInterfaceSection("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  struct Case {
    const char* method;
    fwcompress::EfiFormat form;
  };
  const Case cases[] = {{"efi", fwcompress::EfiFormat::Efi}, {"tiano", fwcompress::EfiFormat::Tiano}};
  for (const auto& c : cases) {
    const CompressionMethod* m = FindCompressionMethod(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    auto s = MakeCompressionSection(*m, content);
    ASSERT_TRUE(s.ok()) << c.method;
    // Both forms carry the same type byte, so the header cannot tell them apart and only the
    // compressed stream shows which one was written.
    EXPECT_EQ((*s)[8], 1) << c.method;  // CompressionType
    std::vector<uint8_t> want = fwcompress::EfiCompress(content, c.form);
    EXPECT_EQ(Bytes(s->begin() + 9, s->end()), Bytes(want.begin(), want.end())) << c.method;
  }
  // If the two forms gave equal bytes for this content, the loop above could not notice a method
  // wired to the wrong form.
  EXPECT_NE(fwcompress::EfiCompress(content, fwcompress::EfiFormat::Efi),
            fwcompress::EfiCompress(content, fwcompress::EfiFormat::Tiano));
}

TEST(FwtoolSection, DependencySectionsOfEveryKind) {
  GuidNames names;
  const char* g = "11111111-2222-3333-4444-555555555555";
  struct Case {
    uint8_t type;
    std::string text;
    bool ok;
    Bytes code;  // expected program, without the GUID bytes when they are marked 0xEE
  };
  // Every field of the GUID repeats a single digit, so these 16 bytes look the same whichever byte
  // order the fields are stored in.
  Bytes guid = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  auto with = [&](uint8_t op, Bytes tail) {
    Bytes b{op};
    b.insert(b.end(), guid.begin(), guid.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Programs are postfix: "TRUE AND FALSE" puts both operands before the operator, 06 07 03. The
  // closing 08 is added when the text has no END and is not doubled when it has one. The refused
  // cases are a BEFORE with more after it, a SOR with no expression, a BEFORE in a PEI section and
  // a section type that holds no dependency.
  const Case cases[] = {
      {EFI_SECTION_PEI_DEPEX, "TRUE", true, {0x06, 0x08}},
      {EFI_SECTION_DXE_DEPEX, std::string("BEFORE ") + g, true, with(0x00, {0x08})},
      {0x1C, std::string("AFTER ") + g + " END", true, with(0x01, {0x08})},
      {EFI_SECTION_DXE_DEPEX, "SOR TRUE AND FALSE", true, {0x09, 0x06, 0x07, 0x03, 0x08}},
      {EFI_SECTION_DXE_DEPEX, std::string("BEFORE ") + g + " AND TRUE", false, {}},
      {EFI_SECTION_DXE_DEPEX, "SOR", false, {}},
      {EFI_SECTION_PEI_DEPEX, std::string("BEFORE ") + g, false, {}},
      {EFI_SECTION_RAW, "TRUE", false, {}},
  };
  for (const auto& c : cases) {
    auto s = MakeDepexSection(c.text, names, c.type);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    // A refused text has no bytes to read, and one accepted by mistake has no expected program;
    // the check above already reports that mismatch.
    if (!s.ok() || !c.ok) continue;
    EXPECT_EQ((*s)[3], c.type) << c.text;
    EXPECT_EQ(Bytes(s->begin() + 4, s->end()), c.code) << c.text;
    // And back: the inspector's decoder reads what was written.
    DecodedDepex d = DecodeDepex(s->data() + 4, s->size() - 4, names,
                                 c.type == EFI_SECTION_PEI_DEPEX ? DepexKind::kPei : DepexKind::kDxe);
    EXPECT_TRUE(d.problems.empty()) << c.text;
    // The decoded text only has to be non-empty; it is not compared with the input, which may
    // differ from it in form, for example by a written END.
    EXPECT_FALSE(d.infix.empty()) << c.text;
  }
}

}  // namespace
