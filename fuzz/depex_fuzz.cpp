// SPDX-License-Identifier: MIT
// Fuzzes the dependency-expression evaluator with untrusted programs. Input: byte 0 says which of the
// GUIDs the program pushes count as installed (a GUID is installed when bit (its first byte mod 8) of
// byte 0 is set); the rest is the program, in a buffer of exactly its size. Checks that the evaluator
// stays inside the program, ends, never looks up more GUIDs than the program pushes, gives the same
// answer twice, and is false for any program that does not end in EFI_DEP_END.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/depex.h"
#include "core/private.h"
#include "pi/fv.h"

namespace {

uint8_t g_installed;
size_t g_lookups;

EFI_STATUS EFIAPI Locate(CONST EFI_PEI_SERVICES**, CONST EFI_GUID* guid, UINTN instance,
                         EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  ++g_lookups;
  uint8_t first = reinterpret_cast<const uint8_t*>(guid)[0];
  if (instance != 0 || !(g_installed & (1u << (first & 7)))) return EFI_NOT_FOUND;
  if (descriptor) *descriptor = nullptr;
  if (ppi) *ppi = nullptr;
  return EFI_SUCCESS;
}

// Pushes in the program as the evaluator would decode it up to its end (or its first failure point).
size_t CountPushes(const uint8_t* code, size_t length, bool* ended) {
  size_t pushes = 0;
  *ended = false;
  for (size_t pc = 0; pc < length;) {
    uint8_t op = code[pc++];
    if (op == EFI_DEP_PUSH) {
      if (length - pc < 16) return pushes;
      ++pushes;
      pc += 16;
    } else if (op == EFI_DEP_END) {
      *ended = true;
      return pushes;
    } else if (op > EFI_DEP_END || op <= EFI_DEP_AFTER) {
      return pushes;
    }
  }
  return pushes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_installed = data[0];
  size_t length = size - 1;
  auto program = std::make_unique<uint8_t[]>(length ? length : 1);
  if (length) std::memcpy(program.get(), data + 1, length);

  static EFI_PEI_SERVICES table;
  table.LocatePpi = Locate;
  static EFI_PEI_SERVICES* pointer = &table;
  const EFI_PEI_SERVICES** services = const_cast<const EFI_PEI_SERVICES**>(&pointer);

  g_lookups = 0;
  BOOLEAN first = EvaluateDepex(services, program.get(), length);
  size_t lookups = g_lookups;
  g_lookups = 0;
  BOOLEAN second = EvaluateDepex(services, program.get(), length);
  bool ended;
  size_t pushes = CountPushes(program.get(), length, &ended);
  if (first != second || lookups != g_lookups) std::abort();
  if (lookups > pushes) std::abort();
  if (first && !ended) std::abort();
  return 0;
}
