// SPDX-License-Identifier: MIT
// The hosted build's foundation copy: the test program is the foundation, so the copy the second entry
// runs in is the running image, and its CoreMain is the running CoreMain. The foundation's file, when
// the boot volume has one, is still loaded the way the firmware build loads it.
#include "core/fv.h"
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
  // A boot volume that carries a PEI-core file has it loaded as the firmware build does (pages, the
  // last-loaded image and its notifications); the copy entered is still the running program.
  EFI_PEI_FILE_HANDLE file = nullptr;
  if (priv->FvCount != 0 &&
      !EfiError(FindFileInFv(priv->Fv[0].FvHeader, nullptr, EFI_FV_FILETYPE_PEI_CORE, &file, nullptr))) {
    CORE_MAIN_ENTRY loaded = nullptr;
    EFI_STATUS status = LoadFoundationFromVolume(priv, &loaded);
    if (EfiError(status)) return status;
  }
  // The switch to the new stack follows at once: the move's last step after this hook.
  sim::StartStackSwitch(nullptr, reinterpret_cast<const void*>(uintptr_t(priv->PhysicalMemoryBegin)),
                        size_t(priv->StackSize));
  *coreMain = HostedSecondEntry;
  return EFI_SUCCESS;
}
