// SPDX-License-Identifier: MIT
// The PEIM dispatcher: walks the dispatch FV table and runs every PEIM whose dependencies are met.
#pragma once

#include "core/private.h"

// States of a PEIM position (PeimState of CORE_FV_RECORD).
constexpr UINT8 PeimIdle = 0;             // not run yet (also after a failed load or refused authentication)
constexpr UINT8 PeimRan = 1;              // entry point called
constexpr UINT8 PeimShadowRequested = 2;  // called RegisterForShadow while running
constexpr UINT8 PeimShadowRan = 3;        // ran a second time, from permanent memory

// Runs the shadow requests left before memory (once memory exists, in every dispatch volume), then
// dispatch passes until a pass runs nothing or leaves nothing waiting. Does not return when a PEIM
// installs permanent memory and the move into it happens.
VOID DispatchPeims(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv);
inline VOID PeiDispatcher(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv) {
  DispatchPeims(secCoreData, priv);
}

// Fills CurrentPeimList with the PEIMs of dispatch-table volume fvIndex, apriori PEIMs first (their
// number in AprioriCount), then the rest in volume order; the list is built once and kept in the
// volume's record, as is its apriori count. Names the apriori file repeats, or that match no PEIM, are
// skipped; names are read only from inside the apriori file's raw section.
VOID BuildPeimList(CORE_PRIVATE_DATA* priv, UINT32 fvIndex);

// TRUE for apriori positions, for PEIMs without a depex section, and when the depex is satisfied. A
// PEIM whose sections are malformed is not satisfied; *sectionStatus (when not NULL) then gets the
// section search's status, and EFI_SUCCESS otherwise.
BOOLEAN PeimDependenciesMet(CORE_PRIVATE_DATA* priv, EFI_PEI_FILE_HANDLE handle, UINT32 position,
                            EFI_STATUS* sectionStatus = nullptr);

// Asks the first Security2 PPI seen: EFI_NOT_FOUND without one (the PEIM may run), EFI_SECURITY_VIOLATION
// when it defers the PEIM, otherwise its status (which does not block the PEIM).
EFI_STATUS AuthenticatePeim(CORE_PRIVATE_DATA* priv, EFI_FIRMWARE_VOLUME_HEADER* fv, EFI_PEI_FILE_HANDLE handle);

// Service slot 24. EFI_NOT_FOUND unless handle is the PEIM being dispatched and that PEIM has run (a
// PEIM still being loaded or authenticated, or not run, cannot ask); EFI_ALREADY_STARTED when it already
// asked or already ran again; otherwise the PEIM is run once more from permanent memory.
EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle);

// First foundation entry: a dispatch notification on the Security2 PPI keeps the first one installed.
VOID RegisterSecurity2Notification(CORE_PRIVATE_DATA* priv);
EFI_STATUS EFIAPI Security2Notify(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                  VOID* Ppi);
