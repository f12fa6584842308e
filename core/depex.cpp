// SPDX-License-Identifier: MIT
// The dependency-expression evaluator: a fixed stack of lazily evaluated entries.
#include "core/depex.h"

#include "core/primitives.h"
#include "pi/fv.h"

namespace {

// A computed value (Guid NULL) or a PUSH not looked up yet (Guid points into the expression).
struct DEPEX_ENTRY {
  BOOLEAN Value;
  const UINT8* Guid;
};

BOOLEAN Evaluate(const EFI_PEI_SERVICES** services, const DEPEX_ENTRY& entry) {
  if (entry.Guid == nullptr) return entry.Value;
  EFI_GUID guid;  // the expression's bytes carry no alignment
  CopyMem(&guid, const_cast<UINT8*>(entry.Guid), sizeof(guid));
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  return EfiError((*services)->LocatePpi(services, &guid, 0, &descriptor, &ppi)) ? FALSE : TRUE;
}

}  // namespace

BOOLEAN EvaluateDepex(const EFI_PEI_SERVICES** services, const VOID* expression, UINTN length) {
  if (services == nullptr || expression == nullptr) return FALSE;
  const UINT8* code = static_cast<const UINT8*>(expression);
  DEPEX_ENTRY stack[kDepexStackSize];
  UINT32 depth = 0;
  // Every opcode consumes at least one byte, so the loop ends with the expression.
  for (UINTN pc = 0; pc < length;) {
    UINT8 op = code[pc++];
    switch (op) {
      case EFI_DEP_PUSH:
        if (depth == kDepexStackSize || length - pc < sizeof(EFI_GUID)) return FALSE;
        stack[depth++] = DEPEX_ENTRY{FALSE, code + pc};
        pc += sizeof(EFI_GUID);
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (depth == kDepexStackSize) return FALSE;
        stack[depth++] = DEPEX_ENTRY{op == EFI_DEP_TRUE ? TRUE : FALSE, nullptr};
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        if (depth < 2) return FALSE;
        BOOLEAN top = Evaluate(services, stack[--depth]);
        // The lower operand stays unevaluated unless the top decides the result.
        if (op == EFI_DEP_AND && !top) stack[depth - 1] = DEPEX_ENTRY{FALSE, nullptr};
        if (op == EFI_DEP_OR && top) stack[depth - 1] = DEPEX_ENTRY{TRUE, nullptr};
        break;
      }
      case EFI_DEP_NOT:
        if (depth < 1) return FALSE;
        stack[depth - 1] = DEPEX_ENTRY{Evaluate(services, stack[depth - 1]) ? FALSE : TRUE, nullptr};
        break;
      case EFI_DEP_END:
        return depth == 1 ? Evaluate(services, stack[0]) : FALSE;
      default:  // BEFORE, AFTER, SOR and anything unknown
        return FALSE;
    }
  }
  return FALSE;
}
