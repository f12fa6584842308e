// SPDX-License-Identifier: MIT
// The hosted build's foundation copy: the test program is the foundation, so the copy the second entry
// runs in is the running image, and its CoreMain is the running CoreMain.
#include "core/migration.h"
#include "sim/sec.h"
#include "sim/stack_annotation.h"

namespace {

// Runs first on the permanent-memory stack: completes the stack switch announced below.
EFI_STATUS EFIAPI HostedSecondEntry(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList,
                                    CORE_PRIVATE_DATA* OldCoreData) {
  sim::FinishStackSwitch(nullptr, nullptr, nullptr);
  return CoreMain(SecCoreData, PpiList, OldCoreData);
}

}  // namespace

EFI_STATUS LoadFoundationImage(CORE_PRIVATE_DATA* priv, CORE_MAIN_ENTRY* coreMain) {
  sim::HostedSec* sec = sim::HostedSec::Current();
  if (sec != nullptr && sec->options().foundationCopyFails) return EFI_NOT_FOUND;
  // The switch to the new stack follows at once: the move's last step after this hook.
  sim::StartStackSwitch(nullptr, reinterpret_cast<const void*>(uintptr_t(priv->PhysicalMemoryBegin)),
                        size_t(priv->StackSize));
  *coreMain = HostedSecondEntry;
  return EFI_SUCCESS;
}
