// SPDX-License-Identifier: MIT
// Leaving temporary RAM: the moved IDT, the record in pool, the stack switch into the second CoreMain,
// the second entry's rebuild and the re-invocation of functions PEIMs asked for.
#include "core/migration.h"

#include "core/fv.h"
#include "core/hob.h"
#include "core/memory.h"
#include "core/peim_load.h"
#include "core/perf.h"
#include "core/ppi.h"
#include "core/primitives.h"
#include "core/services.h"
#include "pi/guids.h"
#include "pi/load_file.h"
#include "pi/temporary_ram.h"

namespace {

constexpr CHAR16 kPreMemToken[] = u"PreMem";
constexpr CHAR16 kPostMemToken[] = u"PostMem";
constexpr CHAR16 kDisMemToken[] = u"DisMem";

// Announces permanent memory; it has no interface.
constexpr EFI_PEI_PPI_DESCRIPTOR kMemoryDiscoveredDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiMemoryDiscoveredPpiGuid),
    nullptr};

constexpr UINTN kCellSize = sizeof(const EFI_PEI_SERVICES**);
// The second stack starts this far below the top of its range.
constexpr UINTN kStackTopGap = 16;
constexpr UINTN kStackAlignment = 16;
constexpr UINT64 kAddressLimit = UINT64(1) << 32;

// What SwitchToStack hands to the new stack; it lies on the old one, which stays intact until the
// trampoline has read it.
struct STACK_CALL {
  CORE_MAIN_ENTRY Routine;
  const EFI_SEC_PEI_HAND_OFF* SecCoreData;
  const EFI_PEI_PPI_DESCRIPTOR* PpiList;
  CORE_PRIVATE_DATA* OldCoreData;
};

VOID StackTrampoline(VOID* context, VOID*) {
  STACK_CALL call;
  CopyRecord(&call, static_cast<const STACK_CALL*>(context));
  call.Routine(call.SecCoreData, call.PpiList, call.OldCoreData);
  // The old stack was abandoned; no instance can go on from here.
  hw::CpuDeadLoop();
}

// Whether the running instance's stack lies inside a stack that InstallPeiMemory allocated, i.e. this
// instance already runs from permanent memory.
BOOLEAN OnPermanentStack(const EFI_PEI_SERVICES** services) {
  UINT8 marker = 0;
  const UINT64 here = AddressOf(&marker);
  VOID* hob = Phit(services);
  while (!EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &hob))) {
    auto* a = static_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob);
    if (a->Header.HobLength < sizeof(EFI_HOB_MEMORY_ALLOCATION) ||
        !CompareGuid(&a->AllocDescriptor.Name, &gEfiHobMemoryAllocStackGuid))
      continue;
    UINT64 base = a->AllocDescriptor.MemoryBaseAddress;
    if (here >= base && here - base < a->AllocDescriptor.MemoryLength) return TRUE;
  }
  return FALSE;
}

// The temporary RAM is left for good once permanent memory is announced: the HOB list (with the pages
// taken before memory), the record, the IDT and the services-pointer cell have all moved, and the
// stack is the new one. SEC's temporary-RAM-done PPI, when it handed one over, may now switch the RAM
// off. A temporary-RAM-support PPI is not used for the move: it would copy the temporary RAM as one block
// and go on on the first instance's stack, while this foundation copies what it needs itself and
// starts its second instance on a fresh stack, never returning to a frame of the first.
VOID LeaveTemporaryRam(const EFI_PEI_SERVICES** services) {
  auto* done = static_cast<const EFI_PEI_TEMPORARY_RAM_DONE_PPI*>(
      LocatePpiInterface(services, &gEfiTemporaryRamDonePpiGuid));
  if (done != nullptr && done->TemporaryRamDone != nullptr) (void)done->TemporaryRamDone();
}

}  // namespace

VOID MigrateIdt(const EFI_PEI_SERVICES** services) {
  IA32_DESCRIPTOR idtr;
  ReadIdtr(&idtr);
  if (idtr.Base < kCellSize) return;
  const UINTN size = UINTN(idtr.Limit) + 1;
  VOID* block;
  if (EfiError(AllocatePool(services, kCellSize + size, &block))) {
    // A table too large for one pool block goes to pages: left in temporary RAM, the IDT and the cell
    // in front of it would vanish with that RAM.
    const UINTN pages = (kCellSize + size + kPageSize - 1) / kPageSize;
    EFI_PHYSICAL_ADDRESS at = 0;
    if (EfiError(AllocatePages(services, EfiBootServicesData, pages, &at)) || at == 0) return;
    block = HobAt(at);
  }
  UINT8* idt = static_cast<UINT8*>(block) + kCellSize;
  CopyMem(idt, reinterpret_cast<VOID*>(idtr.Base), size);
  idtr.Base = reinterpret_cast<UINTN>(idt);
  WriteIdtr(&idtr);
  WriteServicesPointer(services);
}

VOID SwitchToStack(CORE_MAIN_ENTRY routine, const EFI_SEC_PEI_HAND_OFF* secCoreData,
                   const EFI_PEI_PPI_DESCRIPTOR* ppiList, CORE_PRIVATE_DATA* oldCoreData, UINTN stackTop) {
  STACK_CALL call = {routine, secCoreData, ppiList, oldCoreData};
  hw::SwitchStack(StackTrampoline, &call, nullptr, reinterpret_cast<VOID*>(stackTop));
}

VOID SwitchToPermanentMemory(const EFI_SEC_PEI_HAND_OFF* secCoreData, CORE_PRIVATE_DATA* priv) {
  if (!priv->SwitchStackPending) return;
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  if (OnPermanentStack(services)) {
    // Already moved once: the list followed the new memory, the foundation stays where it runs.
    priv->SwitchStackPending = 0;
    return;
  }
  MigrateIdt(services);
  // The foundation copy is loaded before the record is copied: the load's last-loaded-image
  // notifications may install PPIs, register notifications or announce volumes, and all of that has to
  // reach the record the second instance goes on with, not the one left behind.
  CORE_MAIN_ENTRY coreMain = nullptr;
  if (EfiError(LoadFoundationImage(priv, &coreMain)) || coreMain == nullptr) FatalSignalLoop();
  VOID* copy;
  if (EfiError(AllocatePool(services, sizeof(CORE_PRIVATE_DATA), &copy))) FatalSignalLoop();
  CopyMem(copy, priv, sizeof(CORE_PRIVATE_DATA));
  UINTN top = UINTN(priv->PhysicalMemoryBegin + priv->StackSize - kStackTopGap) & ~(kStackAlignment - 1);
  SwitchToStack(coreMain, secCoreData, nullptr, static_cast<CORE_PRIVATE_DATA*>(copy), top);
}

VOID StartSecondInstance(CORE_PRIVATE_DATA* priv, const CORE_PRIVATE_DATA* oldCoreData) {
  CopyMem(priv, const_cast<CORE_PRIVATE_DATA*>(oldCoreData), sizeof(CORE_PRIVATE_DATA));
  // This image's services; the CPU I/O and PCI configuration interfaces set before memory stay until
  // the post-memory init list sets them again.
  CopyRecord(&priv->ServiceTable, &kPeiServicesTemplate);
  priv->ServiceTable.CpuIo = oldCoreData->ServiceTable.CpuIo;
  priv->ServiceTable.PciCfg = oldCoreData->ServiceTable.PciCfg;
  priv->PeiServices = &priv->ServiceTable;
  priv->SwitchStackPending = 0;

  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  WriteServicesPointer(services);
  PerfMark(services, kPreMemToken, nullptr, TRUE, 0);
  PerfMark(services, kPostMemToken, nullptr, FALSE, 0);
  // The descriptor moved with the HOB list; its interface is this record's LastImage now.
  if (priv->ImageInfoDescriptor != nullptr) priv->ImageInfoDescriptor->Ppi = &priv->LastImage;
  PerfMark(services, kDisMemToken, nullptr, FALSE, 0);
  InstallPpi(services, &kMemoryDiscoveredDescriptor);
  PerfMark(services, kDisMemToken, nullptr, TRUE, 0);
  LeaveTemporaryRam(services);
  PublishLoadFilePpi(priv);
  RunInitList(services, PostMemInitList);
  ReinvokeAfterMemory(services);
}

VOID ReinvokeAfterMemory(const EFI_PEI_SERVICES** services) {
  VOID* hob;
  if (EfiError((*services)->GetHobList(services, &hob))) return;
  while (!EfiError(NextGuidHob(&gReinvokeRequestHobGuid, &hob))) {
    auto* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (guidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(REINVOKE_REQUEST)) continue;
    REINVOKE_REQUEST request;
    CopyMem(&request, const_cast<EFI_HOB_GUID_TYPE*>(guidHob + 1), sizeof(request));
    if (request.FileHandle == 0) continue;
    // Only the first Load File PPI is asked, and the last-loaded image stays as it is.
    auto* loader = static_cast<const EFI_PEI_LOAD_FILE_PPI*>(LocatePpiInterface(services, &gEfiPeiLoadFilePpiGuid));
    if (loader == nullptr || loader->LoadFile == nullptr) return;
    auto* file = reinterpret_cast<EFI_PEI_FILE_HANDLE>(UINTN(request.FileHandle));
    EFI_PHYSICAL_ADDRESS address = 0, entry = 0;
    UINT64 size = 0;
    UINT32 authentication = 0;
    if (EfiError(loader->LoadFile(loader, file, &address, &size, &entry, &authentication))) continue;
    UINT64 distance = entry - request.OldEntryPoint;
    if (distance == 0) continue;
    UINT64 function = request.OldFunction + distance;
    // The function must lie in the image just loaded: a request whose addresses do not belong to that
    // file's image would send the call anywhere.
    if (function == 0 || function >= kAddressLimit || function < address || function - address >= size) continue;
    reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(UINTN(function))(file, services);
  }
}

EFI_STATUS LoadFoundationFromVolume(CORE_PRIVATE_DATA* priv, CORE_MAIN_ENTRY* coreMain) {
  if (priv->FvCount == 0) return EFI_NOT_FOUND;
  EFI_PEI_FILE_HANDLE file = nullptr;
  EFI_STATUS status = FindFileInFv(priv->Fv[0].FvHeader, nullptr, EFI_FV_FILETYPE_PEI_CORE, &file, nullptr);
  if (EfiError(status)) return status;
  EFI_PHYSICAL_ADDRESS entry = 0;
  UINT32 authentication = 0;
  status = LoadPeimImage(ServicesOf(priv), file, &entry, &authentication);
  if (EfiError(status)) return status;
  if (entry == 0 || entry >= kAddressLimit) return EFI_LOAD_ERROR;
  // CoreMain keeps its distance from the entry point in every copy of the image (the distance may be
  // negative; the 32-bit sum wraps back to the right address).
  const UINTN distance = reinterpret_cast<UINTN>(&CoreMain) - reinterpret_cast<UINTN>(&CoreEntry);
  *coreMain = reinterpret_cast<CORE_MAIN_ENTRY>(UINTN(entry) + distance);
  return EFI_SUCCESS;
}
