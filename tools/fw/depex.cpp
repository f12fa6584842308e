// SPDX-License-Identifier: MIT
// Dependency-expression compiler and decoder.
#include "tools/fw/depex.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pi/fv.h"

namespace fwtool {
namespace {

// Turns dependency-expression text into opcode bytes and opcode bytes back into text. CompileDepex
// splits the text into tokens, deals with the leading DXE keywords itself, then hands the tokens
// to CompilePostfix or InfixParser. Both append to a byte vector while counting how many values
// the evaluator would hold, so an expression that underflows or passes kDepexStackLimit is refused
// at compile time. DecodeDepex goes the other way by running the program on a stack of strings
// instead of truth values. It returns no error: what is wrong with the bytes is collected in the
// result.
std::string Upper(std::string_view s) {
  std::string u(s);
  // The cast keeps a byte above 0x7F from reaching toupper as a negative int, for which the
  // behaviour is undefined.
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Splits at whitespace and makes each parenthesis a token of its own, so "(A OR B)" gives five
// tokens. Blank text gives an empty list, which CompileDepex refuses.
std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  // The emptiness test keeps runs of spaces and neighbouring parentheses from producing empty
  // tokens.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur), cur.clear();
  };
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else if (c == '(' || c == ')') {
      flush();
      out.push_back(std::string(1, c));
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

// Expects an upper-cased token. CompileDepex takes the leading DXE uses of these words before
// either parser runs, so one that reaches a parser is out of place for both kinds.
bool IsForbidden(const std::string& u) { return u == "BEFORE" || u == "AFTER" || u == "SOR"; }

// Writes 17 bytes: the opcode, then the GUID exactly as it lies in memory. DecodeDepex copies it
// back the same way.
void EmitPush(Bytes& code, const EFI_GUID& g) {
  code.push_back(EFI_DEP_PUSH);
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  code.insert(code.end(), p, p + sizeof g);
}

// The input is already in program order, so opcodes are emitted as they come and just the stack
// depth is tracked: PUSH a PUSH b AND goes 1, 2, 1.
Result<Bytes> CompilePostfix(const std::vector<std::string>& toks, const GuidNames& names) {
  Bytes code;
  size_t depth = 0;
  bool ended = false;
  for (size_t i = 0; i < toks.size(); ++i) {
    // Tested at the top of the loop, so END is accepted as the last token and anything after it is
    // an error.
    if (ended) return Fail("dependency expression: '" + toks[i] + "' after END");
    std::string u = Upper(toks[i]);
    if (u == "PUSH") {
      if (i + 1 >= toks.size()) return Fail("dependency expression: PUSH needs a GUID");
      // Consumes the token after PUSH, in its original spelling rather than the upper-cased copy.
      auto g = names.Resolve(toks[++i]);
      if (!g) return Fail("dependency expression: " + g.error());
      EmitPush(code, *g);
      ++depth;
    } else if (u == "TRUE" || u == "FALSE") {
      code.push_back(u == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
      ++depth;
    } else if (u == "AND" || u == "OR") {
      // Two operands become one, a net change of -1. Without the test the unsigned depth could
      // wrap below zero.
      if (depth < 2) return Fail("dependency expression: " + u + " needs two operands");
      code.push_back(u == "AND" ? EFI_DEP_AND : EFI_DEP_OR);
      --depth;
    } else if (u == "NOT") {
      if (depth < 1) return Fail("dependency expression: NOT needs an operand");
      code.push_back(EFI_DEP_NOT);
    } else if (u == "END") {
      // Nothing is emitted here. The opcode is appended after the loop, so text with and without
      // END compiles to the same bytes.
      ended = true;
    } else if (IsForbidden(u)) {
      return Fail("dependency expression: " + u + " is not allowed in a PEI dependency expression");
    } else {
      return Fail("dependency expression: unexpected '" + toks[i] + "' (postfix form: PUSH <guid>, AND, OR, " +
                  "NOT, TRUE, FALSE, END)");
    }
    // 256 values are accepted; the push that makes 257 is refused.
    if (depth > kDepexStackLimit) return Fail("dependency expression: more than 256 operands on the stack");
  }
  if (depth != 1) return Fail("dependency expression: must leave exactly one value, leaves " + std::to_string(depth));
  code.push_back(EFI_DEP_END);
  return code;
}

// Recursive-descent parser of the infix form, emitting postfix code.
class InfixParser {
 public:
  InfixParser(const std::vector<std::string>& toks, const GuidNames& names) : toks_(toks), names_(names) {}

  // A successful ParseOr leaves exactly one value, so no final depth test is needed as in
  // CompilePostfix. Leftover tokens are an error: "A B" stops at B.
  Result<Bytes> Run() {
    FW_TRY(ParseOr());
    if (pos_ != toks_.size()) return Fail("dependency expression: unexpected '" + toks_[pos_] + "'");
    code_.push_back(EFI_DEP_END);
    return code_;
  }

 private:
  // Looks without consuming, and is false at the end of the tokens.
  bool Peek(const char* kw) const { return pos_ < toks_.size() && Upper(toks_[pos_]) == kw; }

  // Lowest precedence. The operator is emitted after its right operand, so "A OR B AND C" becomes
  // PUSH A, PUSH B, PUSH C, AND, OR. Chains group to the left.
  Status ParseOr() {
    FW_TRY(ParseAnd());
    while (Peek("OR")) {
      ++pos_;
      FW_TRY(ParseAnd());
      code_.push_back(EFI_DEP_OR);
      --depth_;
    }
    return Success();
  }

  Status ParseAnd() {
    FW_TRY(ParseUnary());
    while (Peek("AND")) {
      ++pos_;
      FW_TRY(ParseUnary());
      code_.push_back(EFI_DEP_AND);
      --depth_;
    }
    return Success();
  }

  // Each nested NOT or parenthesis passes through here, so this counter bounds the recursion and
  // protects the call stack from long runs of "(".
  Status ParseUnary() {
    if (++nesting_ > 1000) return Fail("dependency expression: nested too deeply");
    Status s = ParseUnaryInner();
    --nesting_;
    return s;
  }

  Status ParseUnaryInner() {
    if (pos_ >= toks_.size()) return Fail("dependency expression: operand expected at the end");
    const std::string& t = toks_[pos_++];
    std::string u = Upper(t);
    if (u == "NOT") {
      // Recurses to the unary level, so NOT takes just the next operand: "NOT A AND B" means (NOT
      // A) AND B.
      FW_TRY(ParseUnary());
      code_.push_back(EFI_DEP_NOT);
      return Success();
    }
    if (t == "(") {
      // Parentheses emit no code; the order of the emitted opcodes carries the grouping.
      FW_TRY(ParseOr());
      if (pos_ >= toks_.size() || toks_[pos_] != ")") return Fail("dependency expression: ')' expected");
      ++pos_;
      return Success();
    }
    if (u == "TRUE" || u == "FALSE") {
      code_.push_back(u == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
      return Pushed();
    }
    // Keywords are ruled out before the name lookup, so a GUID name spelled like a keyword cannot
    // be used as an operand.
    if (IsForbidden(u)) return Fail("dependency expression: " + u + " is not allowed in a PEI dependency expression");
    if (u == "AND" || u == "OR" || t == ")") return Fail("dependency expression: operand expected before '" + t + "'");
    auto g = names_.Resolve(t);
    if (!g) return Fail("dependency expression: " + g.error());
    EmitPush(code_, *g);
    return Pushed();
  }

  // Called once per emitted operand. Left-grouped chains such as "A AND B AND C" never hold more
  // than two values; nesting on the right is what makes the depth grow.
  Status Pushed() {
    if (++depth_ > kDepexStackLimit) return Fail("dependency expression: more than 256 operands on the stack");
    return Success();
  }

  const std::vector<std::string>& toks_;
  const GuidNames& names_;
  size_t pos_ = 0;
  // Values the evaluator would hold at this point of the program, unlike nesting_, which counts
  // the parser's own recursion.
  size_t depth_ = 0;
  int nesting_ = 0;
  Bytes code_;
};

}  // namespace

Result<Bytes> CompileDepex(std::string_view text, const GuidNames& names, DepexKind kind) {
  auto toks = Tokenize(text);
  if (toks.empty()) return Fail("dependency expression is empty");
  if (kind == DepexKind::kDxe) {
    std::string first = Upper(toks[0]);
    if (first == "BEFORE" || first == "AFTER") {
      // The whole expression: BEFORE <guid> [END].
      if (toks.size() < 2 || toks.size() > 3 || (toks.size() == 3 && Upper(toks[2]) != "END"))
        return Fail("dependency expression: " + first + " <guid> must be the whole expression");
      auto g = names.Resolve(toks[1]);
      if (!g) return Fail("dependency expression: " + g.error());
      // 18 bytes prefilled with END: the opcode and the GUID overwrite the first 17, and the last
      // one stays as the terminator.
      Bytes code(2 + sizeof *g, EFI_DEP_END);
      code[0] = first == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER;
      std::memcpy(code.data() + 1, &*g, sizeof *g);
      return code;
    }
    if (first == "SOR") {
      if (toks.size() == 1) return Fail("dependency expression: SOR needs an expression after it");
      // The first token is SOR, so the first S in the text starts it and three characters further
      // the rest begins. Compiling the rest as a PEI expression refuses a second SOR, BEFORE or
      // AFTER.
      auto rest = CompileDepex(text.substr(text.find_first_of("Ss") + 3), names, DepexKind::kPei);
      if (!rest) return rest;
      Bytes code(rest->size() + 1, EFI_DEP_SOR);
      std::copy(rest->begin(), rest->end(), code.begin() + 1);
      return code;
    }
  }
  // One PUSH or END anywhere selects the postfix form, so an infix expression closed with END is
  // refused.
  bool postfix = std::any_of(toks.begin(), toks.end(), [](const std::string& t) {
    std::string u = Upper(t);
    return u == "PUSH" || u == "END";
  });
  if (postfix) return CompilePostfix(toks, names);
  return InfixParser(toks, names).Run();
}

DecodedDepex DecodeDepex(const uint8_t* data, size_t size, const GuidNames& names, DepexKind kind) {
  DecodedDepex out;
  std::string prefix;  // "SOR " of a DXE expression
  // Infix strings with the precedence of their top operator (3 operand, 2 NOT, 1 AND, 0 OR).
  struct Item {
    std::string text;
    int prec;
  };
  std::vector<Item> stack;
  bool ended = false, malformed = false;
  // Marks the program malformed as well, which leaves the infix text empty while the postfix text
  // goes on growing.
  auto problem = [&](std::string p) {
    out.problems.push_back(std::move(p));
    malformed = true;
  };
  auto word = [&](const std::string& w) {
    if (!out.postfix.empty()) out.postfix += ' ';
    out.postfix += w;
  };
  // Adds parentheses when the operand binds more loosely than its place needs, as an OR under an
  // AND does.
  auto wrap = [](const Item& it, int prec) { return it.prec < prec ? "(" + it.text + ")" : it.text; };
  size_t i = 0;
  while (i < size && !ended) {
    uint8_t op = data[i];
    std::string at = " at byte " + std::to_string(i);
    ++i;
    switch (op) {
      case EFI_DEP_PUSH: {
        if (size - i < sizeof(EFI_GUID)) {
          word("PUSH <truncated>");
          problem("PUSH" + at + " has no complete GUID");
          i = size;
          break;
        }
        EFI_GUID g;
        std::memcpy(&g, data + i, sizeof g);
        i += sizeof g;
        std::string n = names.Describe(g);
        word("PUSH " + n);
        stack.push_back({n, 3});
        // Comparing for equality reports the crossing of the limit, not each further push above
        // it.
        if (stack.size() == kDepexStackLimit + 1) problem("more than 256 operands on the stack" + at);
        break;
      }
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        word(op == EFI_DEP_TRUE ? "TRUE" : "FALSE");
        stack.push_back({op == EFI_DEP_TRUE ? "TRUE" : "FALSE", 3});
        if (stack.size() == kDepexStackLimit + 1) problem("more than 256 operands on the stack" + at);
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        bool isAnd = op == EFI_DEP_AND;
        word(isAnd ? "AND" : "OR");
        if (stack.size() < 2) {
          problem(std::string(isAnd ? "AND" : "OR") + at + " has fewer than two operands");
          stack.clear();
          break;
        }
        Item b = stack.back();
        stack.pop_back();
        Item a = stack.back();
        stack.pop_back();
        int prec = isAnd ? 1 : 0;
        // The right operand needs a higher precedence than the operator, so A AND (B AND C) keeps
        // its parentheses and compiles back to the same opcode order.
        stack.push_back({wrap(a, prec) + (isAnd ? " AND " : " OR ") + wrap(b, prec + 1), prec});
        break;
      }
      case EFI_DEP_NOT:
        word("NOT");
        if (stack.empty()) {
          problem("NOT" + at + " has no operand");
          break;
        }
        stack.back() = {"NOT " + wrap(stack.back(), 2), 2};
        break;
      case EFI_DEP_END:
        word("END");
        ended = true;
        break;
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_SOR: {
        // Indexed by opcode value: BEFORE is 0, AFTER 1 and SOR 9. The empty slots belong to
        // opcodes handled by other cases.
        static const char* kNames[] = {"BEFORE", "AFTER", "", "", "", "", "", "", "", "SOR"};
        const std::string name = kNames[op];
        if (kind == DepexKind::kPei) {
          word(name);
          problem(name + at + " is not allowed in a PEI dependency expression");
          // Skipping the operand keeps its bytes from being read as opcodes; the minimum stops at
          // the end of a truncated program.
          if (op != EFI_DEP_SOR) i = std::min(size, i + sizeof(EFI_GUID));  // BEFORE and AFTER carry a GUID
          break;
        }
        // The index has already moved past the opcode, so 1 means it stood at byte 0.
        if (i != 1) {
          word(name);
          problem(name + at + " must be the first opcode");
          i = size;
          break;
        }
        if (op == EFI_DEP_SOR) {
          word(name);
          prefix = "SOR ";
          break;
        }
        if (size - i < sizeof(EFI_GUID)) {
          word(name + " <truncated>");
          problem(name + at + " has no complete GUID");
          i = size;
          break;
        }
        EFI_GUID g;
        std::memcpy(&g, data + i, sizeof g);
        i += sizeof g;
        word(name + " " + names.Describe(g));
        // Pushed as a single operand, so the END that follows finds exactly one value.
        stack.push_back({name + " " + names.Describe(g), 3});
        if (i >= size || data[i] != EFI_DEP_END) problem(name + " must be followed by END");
        break;
      }
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", op);
        word(std::string("<") + buf + ">");
        problem(std::string("unknown opcode ") + buf + at);
        // The length of an unknown opcode's operand is unknown too, so decoding cannot continue;
        // "no END opcode" is then reported as well.
        i = size;
        break;
      }
    }
  }
  if (!ended) problem("no END opcode");
  else if (stack.size() != 1) problem("END leaves " + std::to_string(stack.size()) + " values instead of one");
  if (ended && i < size) out.notes.push_back(std::to_string(size - i) + " bytes after END are ignored");
  if (!malformed && stack.size() == 1) out.infix = prefix + stack.back().text;
  return out;
}

}  // namespace fwtool
