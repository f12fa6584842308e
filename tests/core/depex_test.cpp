// SPDX-License-Identifier: MIT
// Dependency expressions: results, which PPIs are looked up (lazy lower operands), malformed programs
// and the 256-entry stack.
#include "core/depex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pi/fv.h"
#include "tests/support/fv_builder.h"
#include "tests/support/pei_double.h"

namespace {

using fvb::Bytes;
using fvb::Concat;
using fvb::Op;
using fvb::Push;

// Runs small dependency programs through EvaluateDepex against a fake PEI core and checks both the
// result and which PPIs were asked for. The table near the end supplies a DepexCase per program,
// and the parameterised test installs that case's PPIs, evaluates the bytes and compares the
// core's lookup record with the expected list. Two separate tests cover what the table leaves out:
// the number of lookups with a full stack, and null arguments. Each test builds its own core, so
// neither PPIs nor lookups carry over between cases.
const EFI_GUID A = fvb::Guid(0xA), B = fvb::Guid(0xB);

struct DepexCase {
  const char* name;
  Bytes program;
  std::vector<EFI_GUID> installed;
  bool result;
  // An empty list is a check too: the evaluator must reach its result without asking for any PPI.
  std::vector<EFI_GUID> lookups;  // in order
};

class Depex : public ::testing::TestWithParam<DepexCase> {};

// Order counts, so {B, A} does not match {A, B}. The size check comes first because the loop
// indexes b by a's length.
bool SameGuids(const std::vector<EFI_GUID>& a, const std::vector<EFI_GUID>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(EFI_GUID)) != 0) return false;
  return true;
}

TEST_P(Depex, EvaluatesWithTheExpectedLookups) {
  const DepexCase& c = GetParam();
  peitest::PeiDouble core;
  // Only its address is used, as the interface of the installed PPIs, so it needs no value.
  int dummy;
  for (const EFI_GUID& g : c.installed) core.AddPpi(g, &dummy);
  // An exact-size copy at an odd address: the GUIDs are unaligned and any read past the end is caught.
  std::vector<UINT8> buffer{0};
  buffer.insert(buffer.end(), c.program.begin(), c.program.end());
  // Without the leading filler byte, this vector holds exactly the program's bytes, so its end is
  // the program's end.
  std::vector<UINT8> exact(buffer.begin() + 1, buffer.end());
  // An empty program is passed as a null pointer with size 0.
  const UINT8* code = c.program.empty() ? nullptr : buffer.data() + 1;
  EXPECT_EQ(EvaluateDepex(core.Services(), code, c.program.size()), c.result ? TRUE : FALSE);
  EXPECT_TRUE(SameGuids(core.lookups, c.lookups)) << core.lookups.size() << " lookups";
  // The second run checks only the result; clearing keeps the first run's lookups out of the
  // record.
  core.lookups.clear();
  EXPECT_EQ(EvaluateDepex(core.Services(), exact.data(), exact.size()), c.result ? TRUE : FALSE);
}

// Gives n copies back to back, or no bytes when n is 0.
Bytes Repeat(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Operands are pushed A then B, so B is on top and is looked up first: a missing B settles AND, an
// installed B settles OR, and A is then never asked for. AND and OR each turn two entries into
// one, so 256 values need 255 operators to leave the single entry END wants. The overflow programs
// are balanced as well, 257 values with 256 operators, so only the stack limit can make them
// false.
INSTANTIATE_TEST_SUITE_P(
    Programs, Depex,
    ::testing::Values(
        DepexCase{"EndOnlyIsFalse", Op(EFI_DEP_END), {}, false, {}},
        DepexCase{"TrueEnd", Concat({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), {}, true, {}},
        DepexCase{"FalseEnd", Concat({Op(EFI_DEP_FALSE), Op(EFI_DEP_END)}), {}, false, {}},
        DepexCase{"PushInstalled", Concat({Push(A), Op(EFI_DEP_END)}), {A}, true, {A}},
        DepexCase{"PushMissing", Concat({Push(A), Op(EFI_DEP_END)}), {}, false, {A}},
        DepexCase{"AndWithTopMissingSkipsLower", Concat({Push(A), Push(B), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
                  {A}, false, {B}},
        DepexCase{"AndWithTopInstalledIsLower", Concat({Push(A), Push(B), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
                  {B}, false, {B, A}},
        DepexCase{"AndBothInstalled", Concat({Push(A), Push(B), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), {A, B},
                  true, {B, A}},
        DepexCase{"OrWithTopInstalledSkipsLower", Concat({Push(A), Push(B), Op(EFI_DEP_OR), Op(EFI_DEP_END)}),
                  {B}, true, {B}},
        DepexCase{"OrWithTopMissingIsLower", Concat({Push(A), Push(B), Op(EFI_DEP_OR), Op(EFI_DEP_END)}), {A},
                  true, {B, A}},
        DepexCase{"NotOfInstalled", Concat({Push(A), Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), {A}, false, {A}},
        DepexCase{"NotOfAnd", Concat({Push(A), Push(B), Op(EFI_DEP_AND), Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), {B},
                  true, {B, A}},
        DepexCase{"SorIsFalse", Concat({Op(EFI_DEP_SOR), Push(A), Op(EFI_DEP_END)}), {A}, false, {}},
        DepexCase{"BeforeIsFalse", Concat({Op(EFI_DEP_BEFORE), fvb::GuidBytes(A), Op(EFI_DEP_END)}), {A}, false, {}},
        DepexCase{"AfterIsFalse", Concat({Op(EFI_DEP_AFTER), fvb::GuidBytes(A), Op(EFI_DEP_END)}), {A}, false, {}},
        DepexCase{"UnknownOpcodeIsFalse", Concat({Op(EFI_DEP_TRUE), Op(0x0A), Op(EFI_DEP_END)}), {}, false, {}},
        DepexCase{"AndNeedsTwo", Concat({Op(EFI_DEP_TRUE), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), {}, false, {}},
        DepexCase{"OrNeedsTwo", Concat({Op(EFI_DEP_TRUE), Op(EFI_DEP_OR), Op(EFI_DEP_END)}), {}, false, {}},
        DepexCase{"NotNeedsOne", Concat({Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), {}, false, {}},
        DepexCase{"EndWithTwoEntries", Concat({Op(EFI_DEP_TRUE), Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), {}, false, {}},
        DepexCase{"NoEndIsFalse", Concat({Op(EFI_DEP_TRUE)}), {}, false, {}},
        DepexCase{"EmptyIsFalse", Bytes{}, {}, false, {}},
        DepexCase{"PushWithTruncatedGuid", Concat({Op(EFI_DEP_PUSH), Bytes(15, 0xAA)}), {}, false, {}},
        DepexCase{"BytesAfterEndAreIgnored", Concat({Op(EFI_DEP_TRUE), Op(EFI_DEP_END), Op(EFI_DEP_SOR)}), {},
                  true, {}},
        DepexCase{"FullStackOfTrue", Concat({Repeat(Op(EFI_DEP_TRUE), 256), Repeat(Op(EFI_DEP_AND), 255),
                                             Op(EFI_DEP_END)}),
                  {}, true, {}},
        DepexCase{"StackOverflowByTrue", Concat({Repeat(Op(EFI_DEP_TRUE), 257), Repeat(Op(EFI_DEP_AND), 256),
                                                 Op(EFI_DEP_END)}),
                  {}, false, {}},
        DepexCase{"StackOverflowBy257Pushes", Concat({Repeat(Push(A), 257), Repeat(Op(EFI_DEP_AND), 256),
                                                      Op(EFI_DEP_END)}),
                  {A}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same GUID fills all 256 entries, so 256 lookups mean that an answer is not reused for an
// equal GUID and that no entry is asked for twice.
TEST(DepexStack, FullStackOfPushesLooksUpEachOnce) {
  peitest::PeiDouble core;
  int dummy;
  core.AddPpi(A, &dummy);
  Bytes program = Concat({Repeat(Push(A), 256), Repeat(Op(EFI_DEP_AND), 255), Op(EFI_DEP_END)});
  EXPECT_EQ(EvaluateDepex(core.Services(), program.data(), program.size()), TRUE);
  EXPECT_EQ(core.lookups.size(), 256u);
}

// The program would be true with valid arguments and needs no PPI, so FALSE comes from the null
// services pointer alone. The null program has size 2, unlike the table's empty case, which passes
// size 0.
TEST(DepexStack, NullArgumentsAreFalse) {
  peitest::PeiDouble core;
  Bytes program = Concat({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)});
  EXPECT_EQ(EvaluateDepex(nullptr, program.data(), program.size()), FALSE);
  EXPECT_EQ(EvaluateDepex(core.Services(), nullptr, 2), FALSE);
}

}  // namespace
