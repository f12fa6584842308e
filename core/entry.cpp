// SPDX-License-Identifier: MIT
// The foundation's image entry point, called by SEC.
#include "core/main.h"
#include "core/primitives.h"

namespace {
constexpr UINT8 kEntryPostCode = 0x10;
}  // namespace

extern "C" EFI_STATUS EFIAPI CoreEntry(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  PostCode(kEntryPostCode);
  return CoreMain(SecCoreData, PpiList, nullptr);
}
