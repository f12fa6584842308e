// SPDX-License-Identifier: MIT
// Dependency-expression compiler and decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pi/guids.h"
#include "tools/fw/fwtool.h"

using namespace fwtool;

namespace {

// With the same value in every byte, the order in which the fields are stored cannot affect the
// comparison with the text form.
const EFI_GUID kA = EfiGuid(0xAAAAAAAA, 0xAAAA, 0xAAAA, 0xAAAAAAAAAAAAAAAA);
const char kAText[] = "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA";

// The vector starts as 17 copies of the opcode, and the GUID then overwrites all but the first,
// which leaves opcode and operand as the program stores them.
Bytes Push(const EFI_GUID& g) {
  Bytes b(17, EFI_DEP_PUSH);
  std::memcpy(b.data() + 1, &g, 16);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes o;
  for (const auto& p : parts) Append(o, p);
  return o;
}
// The braces make a vector of one element with this value; parentheses would make one of op zero
// bytes.
Bytes Op(uint8_t op) { return {op}; }

TEST(FwtoolDepex, CompilesBothFormsToTheSameProgram) {
  GuidNames names;
  const EFI_GUID& m = gEfiPeiMemoryDiscoveredPpiGuid;
  const EFI_GUID stall = *names.Resolve("gEfiPeiStallPpiGuid");
  struct Case {
    std::string text;
    Bytes code;
  };
  const std::string a = kAText;
  // Postfix text with PUSH and infix text must give the same bytes. END may be left out and is
  // added, and keywords may be in lower case. In the precedence case NOT applies to the first GUID
  // alone, then AND joins the last two, and OR comes last in the program although it stands before
  // AND in the text.
  const Case cases[] = {
      {"TRUE", {EFI_DEP_TRUE, EFI_DEP_END}},
      {"true END", {EFI_DEP_TRUE, EFI_DEP_END}},
      {"gEfiPeiMemoryDiscoveredPpiGuid", Cat({Push(m), Op(EFI_DEP_END)})},
      {"PUSH gEfiPeiMemoryDiscoveredPpiGuid PUSH " + a + " AND END",
       Cat({Push(m), Push(kA), Op(EFI_DEP_AND), Op(EFI_DEP_END)})},
      {"gEfiPeiMemoryDiscoveredPpiGuid AND " + a, Cat({Push(m), Push(kA), Op(EFI_DEP_AND), Op(EFI_DEP_END)})},
      // NOT binds tighter than AND, AND tighter than OR.
      {"NOT " + a + " OR gEfiPeiStallPpiGuid AND gEfiPeiMemoryDiscoveredPpiGuid",
       Cat({Push(kA), Op(EFI_DEP_NOT), Push(stall), Push(m), Op(EFI_DEP_AND), Op(EFI_DEP_OR), Op(EFI_DEP_END)})},
      {"(" + a + " OR FALSE) and not(gEfiPeiStallPpiGuid)",
       Cat({Push(kA), Op(EFI_DEP_FALSE), Op(EFI_DEP_OR), Push(stall), Op(EFI_DEP_NOT), Op(EFI_DEP_AND),
            Op(EFI_DEP_END)})},
      {"PUSH " + a + " NOT", Cat({Push(kA), Op(EFI_DEP_NOT), Op(EFI_DEP_END)})},
  };
  for (const auto& c : cases) {
    auto code = CompileDepex(c.text, names);
    ASSERT_TRUE(code.ok()) << c.text << ": " << code.error();
    EXPECT_EQ(*code, c.code) << c.text;
  }
}

TEST(FwtoolDepex, RefusesWhatTheFoundationWouldEvaluateAsFalse) {
  GuidNames names;
  const std::string a = kAText;
  // These opcodes are refused both before a GUID in infix text and inside a PUSH program, so the
  // loop below adds two cases for each.
  const char* forbidden[] = {"BEFORE", "AFTER", "SOR"};
  std::vector<std::string> cases = {
      "",                       // empty
      "END",                    // nothing on the stack
      "PUSH " + a + " AND END", // AND with one operand
      "PUSH " + a + " PUSH " + a + " END",  // two values left
      "PUSH",                   // PUSH without GUID
      "PUSH gNoSuchName END",   // unknown name
      a + " AND",               // missing operand
      "(" + a,                  // unbalanced
      a + " " + a,              // two operands without an operator
      "TRUE END TRUE",          // after END
  };
  for (const char* f : forbidden) {
    cases.push_back(std::string(f) + " " + a);
    cases.push_back(std::string("PUSH ") + a + " " + f + " END");
  }
  for (const auto& c : cases) EXPECT_FALSE(CompileDepex(c, names).ok()) << "'" << c << "'";
}

TEST(FwtoolDepex, StackLimitIs256Operands) {
  GuidNames names;
  std::string ok, tooMany;
  // 256 values need 255 ANDs to leave the single result that END requires. The longer program is
  // balanced in the same way, with 257 and 256, so the depth of the stack is the one reason left
  // to refuse it.
  for (int i = 0; i < 256; ++i) ok += "PUSH " + std::string(kAText) + " ";
  for (int i = 0; i < 255; ++i) ok += "AND ";
  EXPECT_TRUE(CompileDepex(ok + "END", names).ok());
  for (int i = 0; i < 257; ++i) tooMany += "PUSH " + std::string(kAText) + " ";
  for (int i = 0; i < 256; ++i) tooMany += "AND ";
  EXPECT_FALSE(CompileDepex(tooMany + "END", names).ok());
}

TEST(FwtoolDepex, DecodeGivesBackAReadableEquivalent) {
  GuidNames names;
  // The texts depend on their parentheses or on precedence. A decoder that dropped the parentheses
  // around the OR would give a text that compiles to another program.
  const std::string texts[] = {
      "gEfiPeiMemoryDiscoveredPpiGuid AND (gEfiPeiStallPpiGuid OR NOT gEfiPeiResetPpiGuid)",
      "NOT (gEfiPeiStallPpiGuid AND TRUE)",
      "gEfiPeiStallPpiGuid OR gEfiPeiResetPpiGuid AND FALSE",
  };
  for (const auto& t : texts) {
    auto code = CompileDepex(t, names);
    ASSERT_TRUE(code.ok()) << t;
    auto d = DecodeDepex(code->data(), code->size(), names);
    EXPECT_TRUE(d.problems.empty()) << t;
    // Decoding and compiling again gives the same program.
    auto again = CompileDepex(d.infix, names);
    ASSERT_TRUE(again.ok()) << d.infix;
    // The programs are compared and not the texts, since the decoder may place parentheses or
    // spaces differently from the input.
    EXPECT_EQ(*again, *code) << t << " -> " << d.infix;
  }
}

TEST(FwtoolDepex, DecodeReportsMalformedPrograms) {
  GuidNames names;
  struct Case {
    const char* what;
    Bytes code;
    const char* problem;
  };
  // The first problem must name the cause, because that is the entry checked below. "only END"
  // leaves no value where exactly one is needed, and the truncated PUSH has 3 of its 16 operand
  // bytes.
  const Case cases[] = {
      {"only END", {EFI_DEP_END}, "leaves 0 values"},
      {"no END", {EFI_DEP_TRUE}, "no END"},
      {"SOR", {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}, "SOR"},
      {"AND underflow", {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}, "fewer than two"},
      {"truncated PUSH", {EFI_DEP_PUSH, 1, 2, 3}, "no complete GUID"},
      {"unknown opcode", {0x42, EFI_DEP_END}, "unknown opcode 0x42"},
  };
  for (const auto& c : cases) {
    auto d = DecodeDepex(c.code.data(), c.code.size(), names);
    ASSERT_FALSE(d.problems.empty()) << c.what;
    EXPECT_NE(d.problems[0].find(c.problem), std::string::npos) << c.what << ": " << d.problems[0];
    // A malformed program gives no expression at all, so a partial one cannot be mistaken for the
    // whole.
    EXPECT_TRUE(d.infix.empty()) << c.what;
  }
  Bytes pushes;
  // This program lacks END as well, but the 257th push has to be reported first.
  for (int i = 0; i < 257; ++i) Append(pushes, Push(kA));
  auto d = DecodeDepex(pushes.data(), pushes.size(), names);
  ASSERT_FALSE(d.problems.empty());
  EXPECT_NE(d.problems[0].find("256"), std::string::npos);
}

TEST(FwtoolDepex, NamesFileAddsNames) {
  GuidNames names;
  // Comment lines and blank lines are skipped, and the name that was added then works in an
  // expression like a built-in one.
  ASSERT_TRUE(names.AddFromText("# board PPIs\ngBoardPpi AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA\n\n", "t").ok());
  auto code = CompileDepex("gBoardPpi", names);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, Cat({Push(kA), Op(EFI_DEP_END)}));
  // Here the name is good and the GUID is not. In the next line the GUID is good and the hyphen in
  // the name is what must be refused.
  EXPECT_FALSE(names.AddFromText("gBad not-a-guid\n", "t").ok());
  EXPECT_FALSE(names.AddFromText("g-bad AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA\n", "t").ok());
}

}  // namespace
