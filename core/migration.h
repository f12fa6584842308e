// SPDX-License-Identifier: MIT
// The move of the foundation into permanent memory after a PEIM installed it: the IDT and the private
// record go to pool, a copy of the foundation is brought up, and its CoreMain is entered on the new
// stack; the second entry rebuilds what is address-bound and re-invokes what PEIMs asked for.
#pragma once

#include "core/main.h"
#include "core/private.h"

// Called by the dispatcher right after the PEIM that installed permanent memory returned (the
// dispatcher has already moved CurrentPeim past that PEIM and set ResumingAfterSwitch). Moves the IDT,
// brings up the foundation copy, then copies the private record to pool and enters the copy's second
// CoreMain on the new stack; does not return when the move happens. Returns, with SwitchStackPending cleared, when the
// running instance is already on a permanent-memory stack: a further InstallPeiMemory moves the HOB
// list but not the foundation. When no foundation copy can be brought up there is no code to switch
// to, and the fatal signal follows.
VOID SwitchToPermanentMemory(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv);

// Copies the IDT into a pool block behind a new services-pointer cell and loads the IDT register with
// the copy; the cell gets the services pointer. A table too large for pool goes to pages instead.
// Without an IDT, or without memory for it, the IDT stays.
VOID MigrateIdt(const EFI_PEI_SERVICES** services);

// Calls routine(secCoreData, ppiList, oldCoreData) with the stack pointer at stackTop (16-byte aligned).
// The current stack is abandoned: if the routine ever returns there is nothing to return to, and the
// processor stops.
[[noreturn]] VOID SwitchToStack(CORE_MAIN_ENTRY routine, const EFI_SEC_PEI_HAND_OFF* secCoreData,
                                const EFI_PEI_PPI_DESCRIPTOR* ppiList, CORE_PRIVATE_DATA* oldCoreData,
                                UINTN stackTop);

// The second entry of CoreMain up to dispatch: the record is the copy of the old one with this image's
// services (CpuIo and PciCfg kept), the cell points at it, "PreMem" ends and "PostMem" starts, the
// memory-discovered PPI is installed between "DisMem" marks, SEC's temporary-RAM-done PPI (when there
// is one) is called, the Load File PPI is republished, the post-memory init list runs and the re-entry
// requests are served.
VOID StartSecondInstance(CORE_PRIVATE_DATA* priv, const CORE_PRIVATE_DATA* oldCoreData);

// Payload of a re-entry request GUID HOB, left by a PEIM that wants one of its functions called again
// from its image loaded into memory.
struct REINVOKE_REQUEST {
  UINT32 FileHandle;     // 0: ignore the request
  UINT32 OldEntryPoint;  // entry point of the file's image as it ran before memory
  UINT32 OldFunction;    // address of the function in that image
};
static_assert(sizeof(REINVOKE_REQUEST) == 12);
static_assert(KEEL_OFFSET_OF(REINVOKE_REQUEST, OldFunction) == 8);

// For every re-entry request in list order: loads the file through instance 0 of the Load File PPI and,
// when the image moved, calls the function at its new place with (file handle, services pointer).
// Requests that are too short, name no file, cannot be loaded, did not move, or whose function would
// land outside the loaded image are skipped.
VOID ReinvokeAfterMemory(const EFI_PEI_SERVICES** services);

// Platform hook: the CoreMain of the foundation copy that the second entry runs in. The firmware build
// loads the copy from the boot volume (LoadFoundationFromVolume); the hosted build, whose foundation is
// the test program itself, yields the running CoreMain.
EFI_STATUS LoadFoundationImage(CORE_PRIVATE_DATA* priv, CORE_MAIN_ENTRY* coreMain);

// The first PEI-core file of the first dispatch volume, loaded with LoadPeimImage (into permanent
// memory and relocated); its CoreMain lies as far from its entry point as in the running image.
// EFI_NOT_FOUND without such a file; the load's status when it fails; EFI_LOAD_ERROR for an entry
// point this processor cannot call.
EFI_STATUS LoadFoundationFromVolume(CORE_PRIVATE_DATA* priv, CORE_MAIN_ENTRY* coreMain);
