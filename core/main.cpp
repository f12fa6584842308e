// SPDX-License-Identifier: MIT
// CoreMain: the order of the foundation's steps from the first entry to the end of PEI, the init-list
// runner and the fatal signal.
#include "core/main.h"

#include "core/dispatcher.h"
#include "core/fv.h"
#include "core/hob.h"
#include "core/memory.h"
#include "core/migration.h"
#include "core/peim_load.h"
#include "core/perf.h"
#include "core/ppi.h"
#include "core/primitives.h"
#include "core/services.h"
#include "pi/guids.h"

namespace {

constexpr CHAR16 kPreMemToken[] = u"PreMem";
constexpr CHAR16 kPostMemToken[] = u"PostMem";

// The DXE IPL PPI's only member ends PEI: (the PPI, the services pointer, the HOB list).
struct DXE_IPL_PPI_VIEW {
  EFI_STATUS(EFIAPI* Entry)(const DXE_IPL_PPI_VIEW* This, EFI_PEI_SERVICES** PeiServices, VOID* HobList);
};

// The fatal signal's shape, in port writes.
constexpr UINT32 kGroupsPerCycle = 2;
constexpr UINT32 kBurstsPerGroup = 3;
constexpr UINT32 kBurstWrites = 500000;
constexpr UINT32 kGroupPauseWrites = 800000;
constexpr UINT32 kCyclePauseWrites = 1200000;
constexpr UINT8 kSignalOn = 0x03;
constexpr UINT8 kSignalOff = 0x00;

VOID WriteSignal(UINT8 value, UINT32 count) {
  for (UINT32 i = 0; i < count; ++i) IoWrite8(kFatalSignalPort, value);
}

// The last-loaded-image PPI: its descriptor is pool so that it moves with the HOB list; its interface is
// the record's LastImage. Without pool the PPI is simply absent.
VOID InstallLastLoadedImagePpi(CORE_PRIVATE_DATA* priv) {
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  VOID* buffer;
  if (EfiError(AllocatePool(services, sizeof(EFI_PEI_PPI_DESCRIPTOR), &buffer))) return;
  auto* descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(buffer);
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = GuidPtr(gEfiPeiLastLoadedImagePpiGuid);
  descriptor->Ppi = &priv->LastImage;
  priv->ImageInfoDescriptor = descriptor;
  InstallPpi(services, descriptor);
}

// After the dispatcher: hand over to the DXE IPL, or signal that permanent memory never came.
EFI_STATUS EndOfPei(CORE_PRIVATE_DATA* priv, const EFI_SEC_PEI_HAND_OFF* secCoreData) {
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  if (!priv->MemoryInstalled) {
    ReportError(services, kErrorMajor, kMemoryNotInstalled);
    FatalSignalLoop();
  }
  // Dispatch notifications run after each PEIM the dispatcher tries; when the second instance had no
  // PEIM left to try, those on the memory-discovered PPI and the post-memory list's PPIs are still due.
  RunDispatchNotifications(services);
  PerfMark(services, kPostMemToken, nullptr, TRUE, 0);
  auto* ipl = static_cast<const DXE_IPL_PPI_VIEW*>(LocatePpiInterface(services, &gEfiDxeIplPpiGuid));
  if (ipl == nullptr || ipl->Entry == nullptr) {
    // Nothing can load DXE; the caller decides what follows.
    ReportError(services, kErrorMajor, kDxeIplNotFound);
    return EFI_NOT_FOUND;
  }
  auto** entryServices = const_cast<EFI_PEI_SERVICES**>(services);
  ipl->Entry(ipl, entryServices, priv->HobList);
  // The IPL came back: PEIMs it made dispatchable get their chance, then it is tried once more. The
  // list is read again: a further installation of memory in between moves it, and the old one is stale.
  PeiDispatcher(secCoreData, priv);
  ipl->Entry(ipl, entryServices, priv->HobList);
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS StartFirstInstance(CORE_PRIVATE_DATA* priv, const EFI_SEC_PEI_HAND_OFF* secCoreData,
                              const EFI_PEI_PPI_DESCRIPTOR* ppiList, UINT64 startTime) {
  if (secCoreData == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(priv, sizeof(CORE_PRIVATE_DATA));
  CopyRecord(&priv->ServiceTable, &kPeiServicesTemplate);
  priv->Signature = CORE_PRIVATE_SIGNATURE;
  priv->PeiServices = &priv->ServiceTable;
  priv->SwitchStackPending = 0;
  priv->MemoryInstalled = 0;
  priv->HobList = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(secCoreData->PeiTemporaryRamBase);
  EFI_STATUS status =
      BuildPhit(BOOT_WITH_FULL_CONFIGURATION, secCoreData->PeiTemporaryRamBase, secCoreData->PeiTemporaryRamSize);
  if (EfiError(status)) return status;
  priv->NotifyFreeIndex = kPpiTopIndex;
  priv->DispatchNotifyBase = kPpiTopIndex;
  priv->DispatchBaseSeen = kPpiTopIndex;

  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  WriteServicesPointer(services);
  // The first mark creates the performance HOB, so its descriptor is the first PPI.
  PerfMark(services, kPreMemToken, nullptr, FALSE, startTime);
  if (ppiList != nullptr) InstallPpi(services, ppiList);  // a bad SEC list is not fatal
  InstallLastLoadedImagePpi(priv);
  RegisterSecurity2Notification(priv);
  InitializeFvLists(priv, secCoreData);
  PublishLoadFilePpi(priv);
  return EFI_SUCCESS;
}

VOID RunInitList(const EFI_PEI_SERVICES** services, const EFI_PEIM_ENTRY_POINT2* list) {
  if (list == nullptr) return;
  for (const EFI_PEIM_ENTRY_POINT2* entry = list; *entry != nullptr; ++entry) (*entry)(nullptr, services);
}

VOID FatalSignalLoop() {
  for (;;) {
    for (UINT32 group = 0; group < kGroupsPerCycle; ++group) {
      for (UINT32 burst = 0; burst < kBurstsPerGroup; ++burst) {
        WriteSignal(kSignalOff, 1);
        WriteSignal(kSignalOn, kBurstWrites);
        WriteSignal(kSignalOff, kBurstWrites);
      }
      WriteSignal(kSignalOff, kGroupPauseWrites);
    }
    WriteSignal(kSignalOff, kCyclePauseWrites);
  }
}

EFI_STATUS EFIAPI CoreMain(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList,
                           CORE_PRIVATE_DATA* OldCoreData) {
  // The private record lives in this frame for the whole of this instance.
  CORE_PRIVATE_DATA priv;
  if (OldCoreData == nullptr) {
    UINT64 startTime = ReadTsc();
    EFI_STATUS status = StartFirstInstance(&priv, SecCoreData, PpiList, startTime);
    if (EfiError(status)) return status;
    RunInitList(ServicesOf(&priv), PreMemInitList);
  } else {
    // On the permanent-memory stack, with the pool copy of the first instance's record.
    StartSecondInstance(&priv, OldCoreData);
  }
  // A PEIM installs permanent memory in here and the first instance's dispatcher moves to the second
  // entry; the first instance returns only when that never happened. The second resumes the
  // interrupted pass.
  PeiDispatcher(SecCoreData, &priv);
  return EndOfPei(&priv, SecCoreData);
}
