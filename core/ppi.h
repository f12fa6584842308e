// SPDX-License-Identifier: MIT
// The PPI database: installed PPIs and registered notifications in one 128-entry table of the private
// record, the four PPI services, dispatch notifications and the repair of pointers into a moved HOB list.
#pragma once

#include "core/private.h"

// Highest index of the table; notifications grow down from here, PPIs up from 0.
constexpr INT32 kPpiTopIndex = kPpiCapacity - 1;

// Services of the services table.
EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
EFI_STATUS EFIAPI ReInstallPpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                               CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);
EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_GUID* Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);

// Runs the dispatch notifications that became due: every (dispatch notification, PPI) pair is matched
// exactly once, including pairs that notify functions create while this runs. The dispatcher calls it
// after every PEIM it tried.
VOID RunDispatchNotifications(const EFI_PEI_SERVICES** services);

// After the HOB list was copied from oldHobList to newHobList: database entries that point into the old
// list, and the GUID and interface pointers of those moved descriptors that point into it, are moved by
// the same distance. The old list must still be intact (its PHIT bounds the old range). Descriptors
// outside the old list are never written.
VOID RelocatePpiPointers(const EFI_PEI_SERVICES** services, const VOID* oldHobList, const VOID* newHobList);

// A block of memory copied elsewhere as a whole: what lay at Base + n now lies at NewBase + n.
struct MOVED_RANGE {
  UINT64 Base;
  UINT64 Size;
  UINT64 NewBase;
};
// The address p has after the moves (p itself when it lies in none of them; low 32 bits compared).
const VOID* MovedAddress(const MOVED_RANGE* ranges, UINTN count, const VOID* p);
// RelocatePpiPointers for several blocks at once: a descriptor in one of them may point into another.
VOID RelocatePpiPointersIn(const EFI_PEI_SERVICES** services, const MOVED_RANGE* ranges, UINTN count);

// The interface of the first installed PPI with this GUID, or NULL.
VOID* LocatePpiInterface(const EFI_PEI_SERVICES** services, const EFI_GUID* guid);
