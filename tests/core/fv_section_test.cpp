// SPDX-License-Identifier: MIT
// The section search: plain sections, alignment, encapsulations through the extraction and Decompress
// PPIs, nesting limits and section headers that do not fit their container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/fv.h"
#include "pi/guids.h"
#include "tests/support/fv_builder.h"
#include "tests/support/pei_double.h"
#include "tests/support/section_ppis.h"

namespace {

using fvb::Bytes;
using fvb::Guid;
using fvb::Section;
using fvb::Sections;

const EFI_GUID kGuided = Guid(0x5EC);

class FvSection : public ::testing::Test {
 protected:
  // Searches the stream for type; returns the status and leaves the data pointer in data_.
  EFI_STATUS Find(const Bytes& stream, UINT8 type, UINT32* auth = nullptr) {
    return FindSectionInList(core_.Services(), type, stream.data(), stream.size(), &data_, auth);
  }
  // The body bytes of the section found (its size read from the header before the data).
  Bytes Found() const {
    auto* d = static_cast<const UINT8*>(data_);
    return Bytes(d, d + Size24(d - 4) - 4);
  }
  peitest::PeiDouble core_;
  fvtest::ExtractionPpi extraction_;
  fvtest::DecompressPpi decompress_;
  VOID* data_ = nullptr;
};

TEST_F(FvSection, FindsEachPlainSectionAtItsAlignedPlace) {
  // The first body is 1 byte long, so the second section starts after 3 bytes of padding.
  Bytes stream = Sections({Section(EFI_SECTION_PE32, {0xA1}), Section(EFI_SECTION_PEI_DEPEX, {0xB1, 0xB2}),
                           Section(EFI_SECTION_RAW, {0xC1, 0xC2, 0xC3, 0xC4})});
  struct {
    UINT8 type;
    size_t offset;
    Bytes body;
  } cases[] = {{EFI_SECTION_PE32, 4, {0xA1}}, {EFI_SECTION_PEI_DEPEX, 12, {0xB1, 0xB2}},
               {EFI_SECTION_RAW, 20, {0xC1, 0xC2, 0xC3, 0xC4}}};
  for (const auto& c : cases) {
    ASSERT_EQ(Find(stream, c.type), EFI_SUCCESS) << int(c.type);
    EXPECT_EQ(data_, stream.data() + c.offset);
    EXPECT_EQ(Found(), c.body);
  }
  EXPECT_EQ(Find(stream, EFI_SECTION_TE), EFI_NOT_FOUND);
  EXPECT_EQ(data_, nullptr);
  EXPECT_EQ(FindSectionInList(core_.Services(), EFI_SECTION_PE32, stream.data(), 0, &data_, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(FvSection, AskingForAnEncapsulationTypeReturnsTheSectionItself) {
  Bytes stream = fvb::GuidedSection(kGuided, Section(EFI_SECTION_PE32, {1, 2, 3, 4}));
  core_.AddPpi(kGuided, extraction_.Ppi());
  ASSERT_EQ(Find(stream, EFI_SECTION_GUID_DEFINED), EFI_SUCCESS);
  EXPECT_EQ(data_, stream.data() + 4);
  EXPECT_EQ(extraction_.calls, 0);
}

TEST_F(FvSection, GuidDefinedSectionNeedsItsExtractionPpi) {
  Bytes stream = fvb::GuidedSection(kGuided, Section(EFI_SECTION_PE32, {1, 2, 3, 4}));
  EXPECT_EQ(Find(stream, EFI_SECTION_PE32), EFI_NOT_FOUND);
  core_.AddPpi(Guid(0xBAD), extraction_.Ppi());  // an extraction PPI for another GUID is not asked
  EXPECT_EQ(Find(stream, EFI_SECTION_PE32), EFI_NOT_FOUND);
  EXPECT_EQ(extraction_.calls, 0);
  core_.AddPpi(kGuided, extraction_.Ppi());
  ASSERT_EQ(Find(stream, EFI_SECTION_PE32), EFI_SUCCESS);
  EXPECT_EQ(Found(), (Bytes{1, 2, 3, 4}));
  EXPECT_NE(data_, stream.data() + 28);  // from the extraction's own buffer
}

TEST_F(FvSection, GuidDefinedSectionNamingAnotherKindOfPpiIsNotExpanded) {
  // Found by fuzzing: a GUID-defined section whose definition GUID is the Decompress PPI's would call
  // that PPI's Decompress with the extraction's arguments.
  core_.AddPpi(gEfiPeiDecompressPpiGuid, decompress_.Ppi());
  Bytes stream = Sections({fvb::GuidedSection(gEfiPeiDecompressPpiGuid, Section(EFI_SECTION_PE32, {1})),
                           Section(EFI_SECTION_RAW, {2})});
  EXPECT_EQ(Find(stream, EFI_SECTION_PE32), EFI_NOT_FOUND);
  EXPECT_EQ(decompress_.calls, 0);
  ASSERT_EQ(Find(stream, EFI_SECTION_RAW), EFI_SUCCESS);  // treated as a section nothing expands
}

TEST_F(FvSection, FailedExpansionGoesOnAndSuccessfulOneIsFinal) {
  Bytes stream = Sections({fvb::GuidedSection(kGuided, Section(EFI_SECTION_RAW, {7})),
                           Section(EFI_SECTION_PE32, {9}), Section(EFI_SECTION_TE, {8})});
  core_.AddPpi(kGuided, extraction_.Ppi());
  extraction_.result = EFI_OUT_OF_RESOURCES;
  ASSERT_EQ(Find(stream, EFI_SECTION_PE32), EFI_SUCCESS);
  EXPECT_EQ(Found(), Bytes{9});
  // Once the extraction works, a miss inside its output ends the search: the TE after it is not reached.
  extraction_.result = EFI_SUCCESS;
  EXPECT_EQ(Find(stream, EFI_SECTION_TE), EFI_NOT_FOUND);
  ASSERT_EQ(Find(stream, EFI_SECTION_RAW), EFI_SUCCESS);
  EXPECT_EQ(Found(), Bytes{7});
}

TEST_F(FvSection, CompressionSectionNeedsTheDecompressPpi) {
  Bytes stream = fvb::CompressionSection(EFI_NOT_COMPRESSED, Section(EFI_SECTION_PE32, {5, 6}));
  EXPECT_EQ(Find(stream, EFI_SECTION_PE32), EFI_NOT_FOUND);
  core_.AddPpi(gEfiPeiDecompressPpiGuid, decompress_.Ppi());
  ASSERT_EQ(Find(stream, EFI_SECTION_PE32), EFI_SUCCESS);
  EXPECT_EQ(Found(), (Bytes{5, 6}));
  EXPECT_EQ(decompress_.calls, 1);
}

TEST_F(FvSection, ExtractionAuthenticationStatusIsReported) {
  Bytes stream = fvb::GuidedSection(kGuided, Section(EFI_SECTION_PE32, {1}));
  core_.AddPpi(kGuided, extraction_.Ppi());
  extraction_.authenticationStatus = 0x2;
  UINT32 auth = 0xFFFF;
  ASSERT_EQ(Find(stream, EFI_SECTION_PE32, &auth), EFI_SUCCESS);
  EXPECT_EQ(auth, 0x2u);
  ASSERT_EQ(Find(Section(EFI_SECTION_PE32, {1}), EFI_SECTION_PE32, &auth), EFI_SUCCESS);
  EXPECT_EQ(auth, 0u);
}

Bytes Nest(int levels, const Bytes& inner) {
  Bytes s = inner;
  for (int i = 0; i < levels; ++i) s = fvb::GuidedSection(kGuided, s);
  return s;
}

TEST_F(FvSection, NestingIsExpandedToSixteenLevels) {
  core_.AddPpi(kGuided, extraction_.Ppi());
  Bytes pe = Section(EFI_SECTION_PE32, {1, 2});
  ASSERT_EQ(Find(Nest(16, pe), EFI_SECTION_PE32), EFI_SUCCESS);
  EXPECT_EQ(Found(), (Bytes{1, 2}));
  extraction_.calls = 0;
  EXPECT_EQ(Find(Nest(17, pe), EFI_SECTION_PE32), EFI_VOLUME_CORRUPTED);  // one level past the 16 allowed
  EXPECT_EQ(extraction_.calls, 16);
}

TEST_F(FvSection, ExpansionThatReturnsItselfEnds) {
  core_.AddPpi(kGuided, extraction_.Ppi());
  extraction_.echo = true;
  EXPECT_EQ(Find(fvb::GuidedSection(kGuided, Section(EFI_SECTION_RAW, {1})), EFI_SECTION_PE32),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(extraction_.calls, 16);
}

// Section streams whose headers do not fit: a status, never a read past the stream.
struct BadStreamCase {
  const char* name;
  Bytes stream;
};

class FvBadSection : public FvSection, public ::testing::WithParamInterface<BadStreamCase> {};

Bytes WithSize(Bytes s, uint32_t size) {
  s[0] = uint8_t(size);
  s[1] = uint8_t(size >> 8);
  s[2] = uint8_t(size >> 16);
  return s;
}

TEST_P(FvBadSection, IsReportedCorrupted) {
  core_.AddPpi(kGuided, extraction_.Ppi());
  core_.AddPpi(gEfiPeiDecompressPpiGuid, decompress_.Ppi());
  // An exact-size copy, so that the sanitizer sees any read past the end.
  Bytes stream = GetParam().stream;
  EXPECT_EQ(Find(stream, EFI_SECTION_PE32), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(data_, nullptr);
  EXPECT_EQ(extraction_.calls + decompress_.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FvBadSection,
    ::testing::Values(
        BadStreamCase{"SizeZero", WithSize(Section(EFI_SECTION_RAW, {1, 2, 3, 4}), 0)},
        BadStreamCase{"SizeBelowHeader", WithSize(Section(EFI_SECTION_RAW, {1, 2, 3, 4}), 3)},
        BadStreamCase{"RunsPastTheEnd", WithSize(Section(EFI_SECTION_PE32, {1, 2, 3, 4}), 9)},
        BadStreamCase{"ExtendedSizeForm", WithSize(Section(EFI_SECTION_PE32, {1, 2, 3, 4}), 0xFFFFFF)},
        BadStreamCase{"TruncatedHeaderAtTheEnd", fvb::Concat({Section(EFI_SECTION_RAW, {1, 2, 3, 4}), {0x10, 0}})},
        BadStreamCase{"GuidedShorterThanItsHeader",
                      WithSize(fvb::GuidedSection(kGuided, Section(EFI_SECTION_PE32, {1})), 20)},
        BadStreamCase{"CompressionShorterThanItsHeader",
                      WithSize(fvb::CompressionSection(0, Section(EFI_SECTION_PE32, {1})), 8)},
        BadStreamCase{"BadSectionAfterAMiss",
                      Sections({Section(EFI_SECTION_RAW, {1}), WithSize(Section(EFI_SECTION_RAW, {1}), 0)})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FvSection, BadSectionInsideAnExpansionIsReported) {
  core_.AddPpi(kGuided, extraction_.Ppi());
  Bytes stream = fvb::GuidedSection(kGuided, WithSize(Section(EFI_SECTION_PE32, {1, 2, 3, 4}), 40));
  EXPECT_EQ(Find(stream, EFI_SECTION_PE32), EFI_VOLUME_CORRUPTED);
}

}  // namespace
