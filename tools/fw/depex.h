// SPDX-License-Identifier: MIT
// PEI dependency expressions: compiled from readable text into the byte-coded postfix program of a
// PEI_DEPEX section, and decoded back for the inspector.
//
// Two text forms are accepted:
//   postfix  PUSH <guid> PUSH <guid> AND END     (END may be left out; it is appended)
//   infix    gEfiPeiMemoryDiscoveredPpiGuid AND (<guid> OR NOT <guid>)
// with TRUE and FALSE in both. Precedence in the infix form: NOT, then AND, then OR; parentheses group.
// A <guid> is a name of the GuidNames table or the registry form. Keywords are case-insensitive.
// In a PEI expression BEFORE, AFTER and SOR are refused: the foundation treats them as false, so the
// PEIM would never run. DXE and MM expressions (DXE_DEPEX and MM_DEPEX sections, the same byte code)
// also take "BEFORE <guid>" or "AFTER <guid>" as the whole expression, and "SOR" before an expression
// (schedule on request).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/fw/bytes.h"
#include "tools/fw/guid_text.h"

namespace fwtool {

// The largest number of stack entries the foundation's evaluator holds.
constexpr size_t kDepexStackLimit = 256;

// Which dispatcher evaluates the expression.
enum class DepexKind { kPei, kDxe };

Result<Bytes> CompileDepex(std::string_view text, const GuidNames& names, DepexKind kind = DepexKind::kPei);

struct DecodedDepex {
  std::string postfix;                // every opcode, GUIDs by name where known
  std::string infix;                  // readable form; empty when the program is malformed
  std::vector<std::string> problems;  // why the foundation would evaluate the program as false, if it would
  std::vector<std::string> notes;     // remarks that do not change the result (bytes after END)
};

DecodedDepex DecodeDepex(const uint8_t* data, size_t size, const GuidNames& names, DepexKind kind = DepexKind::kPei);

}  // namespace fwtool
