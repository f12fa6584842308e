// SPDX-License-Identifier: MIT
// Dispatch passes over the dispatch FV table, the run of one PEIM, shadow re-runs, Security2 and
// RegisterForShadow.
#include "core/dispatcher.h"

#include "core/file_report.h"
#include "core/fv.h"
#include "core/migration.h"
#include "core/peim_load.h"
#include "core/perf.h"
#include "core/ppi.h"
#include "core/primitives.h"
#include "core/services.h"
#include "image/loader/pecoff.h"
#include "pi/guids.h"
#include "pi/security2.h"

namespace {

constexpr CHAR16 kPeimToken[] = u"PEIM";

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kSecurity2Notify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    GuidPtr(gEfiPeiSecurity2PpiGuid), Security2Notify};

BOOLEAN ShadowAllowed(const CORE_PRIVATE_DATA* priv) {
  return priv->MemoryInstalled && !(priv->HobList != nullptr && priv->HobList->BootMode == BOOT_ON_S3_RESUME);
}

// Reports a PEIM of dispatch volume f that could not be loaded. Before memory, an image that cannot
// run where it lies waits for memory like a PEIM whose dependencies are not met yet: the pass is left
// with a PEIM pending, so the pass after the move into memory loads it there.
VOID ReportNotLoaded(CORE_PRIVATE_DATA* priv, UINT32 f, EFI_PEI_FILE_HANDLE handle, EFI_STATUS failure) {
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  const EFI_FIRMWARE_VOLUME_HEADER* fv = priv->Fv[f].FvHeader;
  UINT32 offset = UINT32(reinterpret_cast<UINTN>(handle) - reinterpret_cast<UINTN>(fv));
  if (failure == EFI_NOT_READY && !priv->MemoryInstalled) {
    priv->PeimPending = 1;
    UINT32 reason = PeimInPlaceVerdict(services, handle) == IMAGE_NOT_IN_PLACE_BASE ? FileReportBaseNotInPlace
                                                                                    : FileReportLayoutNotInPlace;
    ReportFileError(services, EFI_ERROR_MINOR, kPeimNotRunInPlace, fv, offset, reason, 0, failure);
    return;
  }
  ReportFileError(services, EFI_ERROR_MAJOR, kPeimNotLoaded, fv, offset, FileReportNotLoaded, 0, failure);
}

// Loads a PEIM of dispatch volume f; FALSE, after a report that names the file, when no loader
// succeeded or the entry point is not an address this processor can call (0, or above 4 GiB).
BOOLEAN Load(CORE_PRIVATE_DATA* priv, UINT32 f, EFI_PEI_FILE_HANDLE handle, EFI_PEIM_ENTRY_POINT2* entry,
             UINT32* authenticationState) {
  EFI_PHYSICAL_ADDRESS address = 0;
  *authenticationState = 0;
  EFI_STATUS failure = EFI_NOT_FOUND;
  if (EfiError(LoadPeimImage(ServicesOf(priv), handle, &address, authenticationState, &failure))) {
    ReportNotLoaded(priv, f, handle, failure);
    return FALSE;
  }
  if (address == 0 || address > UINT64(UINTN(-1))) {
    ReportNotLoaded(priv, f, handle, EFI_LOAD_ERROR);
    return FALSE;
  }
  *entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(UINTN(address));
  return TRUE;
}

// Calls the entry point between the start and the end of the PEIM's performance record.
VOID RunMarked(CORE_PRIVATE_DATA* priv, EFI_PEI_FILE_HANDLE handle, EFI_PEIM_ENTRY_POINT2 entry) {
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  PerfMark(services, kPeimToken, handle, FALSE, 0);
  entry(handle, services);
  PerfMark(services, kPeimToken, handle, TRUE, 0);
}

// Runs again, from permanent memory, every PEIM that asked for it before memory existed. No
// authentication is asked for: each of them was authenticated when it ran. Every dispatch volume is
// visited, not only those up to the one where memory was installed: a PEIM of a later volume may have
// asked in an earlier pass, and a request made after memory has already been served at once.
VOID RerunShadowRequests(CORE_PRIVATE_DATA* priv) {
  UINT32 savedFv = priv->CurrentFv, savedPeim = priv->CurrentPeim;
  EFI_PEI_FILE_HANDLE savedHandle = priv->CurrentFileHandle;
  for (UINT32 f = 0; f < priv->FvCount && f < UINT32(kDispatchFvCapacity); ++f) {
    CORE_FV_RECORD* record = &priv->Fv[f];
    for (UINT32 p = 0; p < UINT32(kPeimsPerFv) && record->PeimHandle[p] != nullptr; ++p) {
      if (record->PeimState[p] != PeimShadowRequested) continue;
      EFI_PEI_FILE_HANDLE handle = record->PeimHandle[p];
      EFI_PEIM_ENTRY_POINT2 entry;
      UINT32 authenticationState;
      if (Load(priv, f, handle, &entry, &authenticationState)) {
        record->PeimState[p] = PeimShadowRan;
        priv->CurrentFv = f;
        priv->CurrentPeim = p;
        priv->CurrentFileHandle = handle;
        RunMarked(priv, handle, entry);
      }
      RunDispatchNotifications(ServicesOf(priv));
    }
  }
  priv->CurrentFv = savedFv;
  priv->CurrentPeim = savedPeim;
  priv->CurrentFileHandle = savedHandle;
}

// One position of the current volume's list.
VOID DispatchPosition(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv, UINT32 f, UINT32 p) {
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  CORE_FV_RECORD* record = &priv->Fv[f];
  EFI_PEI_FILE_HANDLE handle = priv->CurrentPeimList[p];
  priv->CurrentPeim = p;
  priv->CurrentFileHandle = handle;
  if (record->PeimState[p] != PeimIdle) return;
  EFI_STATUS sections = EFI_SUCCESS;
  if (!PeimDependenciesMet(priv, handle, p, &sections)) {
    priv->PeimPending = 1;
    if (EfiError(sections)) {
      UINT32 offset = UINT32(reinterpret_cast<UINTN>(handle) - reinterpret_cast<UINTN>(record->FvHeader));
      ReportFileError(services, EFI_ERROR_MAJOR, kVolumeDamaged, record->FvHeader, offset, FileReportSections, 0,
                      sections);
    }
    return;
  }
  EFI_PEIM_ENTRY_POINT2 entry = nullptr;
  UINT32 authenticationState = 0;
  BOOLEAN ran = FALSE;
  if (Load(priv, f, handle, &entry, &authenticationState)) {
    PerfMark(services, kPeimToken, handle, FALSE, 0);
    EFI_STATUS verdict = AuthenticatePeim(priv, record->FvHeader, handle);
    if (verdict != EFI_SECURITY_VIOLATION && authenticationState == 0) {
      record->PeimState[p] = PeimRan;
      entry(handle, services);
      priv->PeimDispatched = 1;
      ran = TRUE;
    }
    PerfMark(services, kPeimToken, handle, TRUE, 0);
  }
  RunDispatchNotifications(services);

  if (priv->SwitchStackPending) {
    // The second instance resumes after this PEIM, in this pass.
    priv->CurrentPeim = p + 1;
    priv->ResumingAfterSwitch = 1;
    SwitchToPermanentMemory(secCoreData, priv);
    // Back here only when the move did not happen: dispatch goes on in place.
    priv->CurrentPeim = p;
    priv->ResumingAfterSwitch = 0;
  }

  if (ran && record->PeimState[p] == PeimShadowRequested && ShadowAllowed(priv)) {
    // Asked while memory already existed: it is running from memory, so it runs again at once.
    RunMarked(priv, handle, entry);
    record->PeimState[p] = PeimShadowRan;
    RunDispatchNotifications(services);
  }
}

}  // namespace

VOID DispatchPeims(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv) {
  if (ShadowAllowed(priv)) RerunShadowRequests(priv);
  do {
    if (priv->ResumingAfterSwitch) {
      priv->ResumingAfterSwitch = 0;  // the interrupted pass keeps its flags
    } else {
      priv->PeimPending = 0;
      priv->PeimDispatched = 0;
    }
    // FvCount is read again after every volume: volumes announced during the pass are reached in it.
    for (UINT32 f = priv->CurrentFv; f < priv->FvCount && f < UINT32(kDispatchFvCapacity); ++f) {
      priv->CurrentFv = f;
      if (priv->CurrentPeim == 0) BuildPeimList(priv, f);
      for (UINT32 p = priv->CurrentPeim; p < UINT32(kPeimsPerFv) && priv->CurrentPeimList[p] != nullptr; ++p)
        DispatchPosition(secCoreData, priv, f, p);
      priv->CurrentFileHandle = nullptr;
      priv->CurrentPeim = 0;
      ZeroMem(priv->CurrentPeimList, sizeof(priv->CurrentPeimList));
    }
    priv->CurrentFv = 0;
  } while (priv->PeimPending && priv->PeimDispatched);
}

EFI_STATUS AuthenticatePeim(CORE_PRIVATE_DATA* priv, EFI_FIRMWARE_VOLUME_HEADER* fv, EFI_PEI_FILE_HANDLE handle) {
  auto* security = static_cast<EFI_PEI_SECURITY2_PPI*>(priv->Security2Ppi);
  if (security == nullptr) return EFI_NOT_FOUND;
  BOOLEAN defer = FALSE;
  EFI_STATUS status = security->AuthenticationState(ServicesOf(priv), security, 0, fv, handle, &defer);
  return defer ? EFI_SECURITY_VIOLATION : status;
}

EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle) {
  const EFI_PEI_SERVICES** services = ReadServicesPointer();
  if (services == nullptr || FileHandle == nullptr) return EFI_NOT_FOUND;
  CORE_PRIVATE_DATA* priv = PrivateFromServices(services);
  if (FileHandle != priv->CurrentFileHandle || priv->CurrentFv >= UINT32(kDispatchFvCapacity) ||
      priv->CurrentPeim >= UINT32(kPeimsPerFv))
    return EFI_NOT_FOUND;
  CORE_FV_RECORD* record = &priv->Fv[priv->CurrentFv];
  // The position must hold this very file. Between the move into memory and the resumed pass the
  // position is already past the PEIM that installed memory while CurrentFileHandle still names it; a
  // request then (from one of its notifications) must not mark the PEIM after it.
  if (record->PeimHandle[priv->CurrentPeim] != FileHandle) return EFI_NOT_FOUND;
  UINT8* state = &record->PeimState[priv->CurrentPeim];
  // A PEIM that has not run (its loader or the Security2 PPI asking while it is being dispatched, or
  // one that failed to load or was deferred) is not the running PEIM: a request for it would later run
  // it unauthenticated, or through an entry point that was never loaded.
  if (*state == PeimIdle) return EFI_NOT_FOUND;
  if (*state >= PeimShadowRequested) return EFI_ALREADY_STARTED;
  *state = PeimShadowRequested;
  return EFI_SUCCESS;
}

VOID RegisterSecurity2Notification(CORE_PRIVATE_DATA* priv) {
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  (*services)->NotifyPpi(services, &kSecurity2Notify);
}

EFI_STATUS EFIAPI Security2Notify(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                  VOID* Ppi) {
  CORE_PRIVATE_DATA* priv = PrivateFromServices(const_cast<const EFI_PEI_SERVICES**>(PeiServices));
  if (priv->Security2Ppi == nullptr) priv->Security2Ppi = Ppi;
  return EFI_SUCCESS;
}
