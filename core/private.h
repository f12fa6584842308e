// SPDX-License-Identifier: MIT
// CORE_PRIVATE_DATA: the foundation's private record, one per foundation instance, living on the stack of
// the current CoreMain. Every subsystem-1 module keeps its state here.
#pragma once

#include "pi/base.h"
#include "pi/hob.h"
#include "pi/last_loaded_image.h"
#include "pi/pei_services.h"

struct PECOFF_LOADER;

constexpr UINT32 CORE_PRIVATE_SIGNATURE = 0x43696550;  // "PeiC"

constexpr int kPpiCapacity = 128;
constexpr int kDispatchFvCapacity = 8;
constexpr int kVolumeCapacity = 8;
constexpr int kPeimsPerFv = 64;

struct CORE_FV_RECORD {
  EFI_FIRMWARE_VOLUME_HEADER* FvHeader;
  UINT8 PeimState[kPeimsPerFv];
  EFI_PEI_FILE_HANDLE PeimHandle[kPeimsPerFv];
  UINT8 ListBuilt;
  UINT8 AprioriCount;  // apriori PEIMs at the head of PeimHandle (kept per volume; fills padding)
  UINT32 AuthenticationStatus;  // as the FV-info2 PPI announced it (0 for the boot volume and FV-info)
};

struct CORE_PRIVATE_DATA {
  UINT32 Signature;
  EFI_PEI_SERVICES* PeiServices;  // its address is the services pointer

  // PPI database
  INT32 PpiCount;
  INT32 NotifyFreeIndex;
  INT32 DispatchNotifyBase;
  INT32 PpisSeenByDispatch;
  INT32 DispatchBaseSeen;
  VOID* PpiEntries[kPpiCapacity];  // EFI_PEI_PPI_DESCRIPTOR* or EFI_PEI_NOTIFY_DESCRIPTOR*

  // Dispatch FV table and dispatcher state
  UINT32 FvCount;
  CORE_FV_RECORD Fv[kDispatchFvCapacity];
  EFI_PEI_FILE_HANDLE CurrentPeimList[kPeimsPerFv];
  UINT32 AprioriCount;
  UINT32 CurrentFv;
  UINT32 CurrentPeim;
  EFI_PEI_FILE_HANDLE CurrentFileHandle;
  UINT8 PeimPending;
  UINT8 PeimDispatched;
  UINT8 ResumingAfterSwitch;

  // Volume list of FfsFindNextVolume
  UINT32 VolumeCount;
  EFI_FIRMWARE_VOLUME_HEADER* Volumes[kVolumeCapacity];

  // HOB list and memory
  EFI_HOB_HANDOFF_INFO_TABLE* HobList;
  UINT8 SwitchStackPending;
  UINT8 MemoryInstalled;
  EFI_PHYSICAL_ADDRESS PhysicalMemoryBegin;
  UINT64 StackSize;

  VOID* Security2Ppi;
  EFI_PEI_SERVICES ServiceTable;

  // PEIM loading
  EFI_PEI_PPI_DESCRIPTOR* LoadFileDescriptor;
  PECOFF_LOADER* ImageLoader;
  VOID* ReadRoutineCopy;
  EFI_PEI_PPI_DESCRIPTOR* ImageInfoDescriptor;
  LAST_LOADED_IMAGE LastImage;
};

#if defined(__i386__)
static_assert(KEEL_OFFSET_OF(CORE_PRIVATE_DATA, PeiServices) == 4,
              "only the signature may lie before the services pointer");
static_assert(sizeof(CORE_FV_RECORD) == 332);
#endif

// The record from a services pointer: step back over the signature.
inline CORE_PRIVATE_DATA* PrivateFromServices(const EFI_PEI_SERVICES** services) {
  return reinterpret_cast<CORE_PRIVATE_DATA*>(reinterpret_cast<UINT8*>(const_cast<EFI_PEI_SERVICES**>(services)) -
                                              KEEL_OFFSET_OF(CORE_PRIVATE_DATA, PeiServices));
}

inline const EFI_PEI_SERVICES** ServicesOf(CORE_PRIVATE_DATA* p) {
  return const_cast<const EFI_PEI_SERVICES**>(&p->PeiServices);
}
