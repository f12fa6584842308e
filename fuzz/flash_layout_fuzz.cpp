// SPDX-License-Identifier: MIT
// Fuzzes the publication of firmware volumes from the flash layout table over an untrusted flash
// window: the table read from the boot volume, pre-memory publication, post-memory publication (in
// place and copied into memory, also on S3 resume), the DXE step with its hiding of PEI-only volumes
// and its nested volumes (plain, in stored or compressed sections, through the real Decompress PPI or
// the module's own stored-data path), the volume filter HOB and recovery entry.
//
// Input: byte 0 holds run flags, byte 1 the volume filter HOB; the rest is the flash image, copied to
// the start of a fixed window. Its start is the boot volume. The table's addresses are kept inside the
// window (an address that falls outside it is folded in; one whose range ends above 4 GiB is kept, so the
// range checks see it) and sizes are cut at the window's end, as a real flash map guarantees that a
// range the table names exists. Every byte of the window outside the boot volume and the entries'
// ranges is poisoned, so a read outside every range the flash vouches for is reported.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/ffs.h"
#include "core/fv.h"
#include "core/hob.h"
#include "core/ppi.h"
#include "core/private.h"
#include "core/services.h"
#include "flash/flash_layout.h"
#include "flash/recovery.h"
#include "image/decompress/decompress.h"
#include "pi/guids.h"
#include "sim/machine.h"

namespace {

constexpr uintptr_t kWindowBase = 0x0A000000;  // the seeds' volumes are placed here too
constexpr uint32_t kWindowSize = 0x40000;
constexpr uintptr_t kMemoryBase = 0x0B000000;
constexpr uint32_t kMemorySize = 0x200000;  // permanent memory: half stack, half free
constexpr uint32_t kTempHobBytes = 0x10000;

// Run flags (byte 0).
constexpr uint8_t kDecompressPpi = 0x01;   // install the Decompress PPI after memory
constexpr uint8_t kS3Resume = 0x02;        // boot mode S3 after memory
constexpr uint8_t kRecoveryAlready = 0x04; // another module chose recovery before the pre-memory entry
constexpr uint8_t kSkipPreMemory = 0x08;
constexpr uint8_t kSkipPostMemory = 0x10;
// Volume filter HOB (byte 1).
constexpr uint8_t kFilterPresent = 0x01, kFilterFlagSet = 0x02, kFilterValueSet = 0x04, kFilterShort = 0x08;

uint8_t* g_window = nullptr;
uint8_t* g_memory = nullptr;
alignas(8) uint8_t g_tempHobs[kTempHobBytes];

// Every byte a result claims must be readable: a claim reaching into poisoned bytes is reported.
void Touch(const void* p, uint64_t n) {
  if (n == 0) return;
  if (void* bad = __asan_region_is_poisoned(const_cast<void*>(p), size_t(n))) {
    std::fprintf(stderr, "published range %p+0x%llx reaches unreadable byte %p\n", p, (unsigned long long)n, bad);
    std::abort();
  }
}

bool InWindow(uint64_t address) { return address >= kWindowBase && address < kWindowBase + kWindowSize; }

// A range of the window that may be read.
struct Range {
  uint64_t begin, end;
};

// Keeps the table's ranges inside the window and adds them to the readable ranges.
void FixTable(const FLASH_LAYOUT_TABLE& table, std::vector<Range>* ranges) {
  for (uint32_t i = 0; i < table.Count; ++i) {
    uint8_t* at = const_cast<uint8_t*>(table.Entries) + i * sizeof(FLASH_AREA_ENTRY);
    FLASH_AREA_ENTRY e;
    std::memcpy(&e, at, sizeof(e));
    if (e.Address + e.Size > (uint64_t(1) << 32)) continue;  // refused before a byte is read
    if (!InWindow(e.Address)) e.Address = kWindowBase + uint32_t(e.Address) % kWindowSize;
    const uint64_t room = kWindowBase + kWindowSize - e.Address;
    if (e.Size > room) e.Size = uint32_t(room);
    std::memcpy(at, &e, sizeof(e));
    ranges->push_back({e.Address, e.Address + e.Size});
  }
}

// Poisons every byte of the window that lies outside all the ranges (merged first, so that no
// unpoisoning of one range cuts the partial last granule of another).
void PoisonOutside(std::vector<Range> ranges) {
  ASAN_POISON_MEMORY_REGION(g_window, kWindowSize);
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (r.begin >= r.end) continue;
    if (!merged.empty() && r.begin <= merged.back().end + 8)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  for (const Range& r : merged)
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(uintptr_t(r.begin)), size_t(r.end - r.begin));
}

// The foundation's own Decompress PPI member; sections reach it at whatever alignment the flash has.
constexpr EFI_PEI_DECOMPRESS_PPI kDecompress = {DecompressPpiDecompress};
constexpr EFI_PEI_PPI_DESCRIPTOR kDecompressDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiDecompressPpiGuid),
    const_cast<EFI_PEI_DECOMPRESS_PPI*>(&kDecompress)};

void Setup() {
  if (g_window != nullptr) return;
  g_window = static_cast<uint8_t*>(sim::MapFixed(kWindowBase, kWindowSize));
  g_memory = static_cast<uint8_t*>(sim::MapFixed(kMemoryBase, kMemorySize));
}

// What every published volume must satisfy: its header passes the foundation's check for the size
// announced, and all of its bytes are readable.
void CheckPublished(const EFI_PEI_SERVICES** services) {
  VOID* ppi = nullptr;
  for (UINTN i = 0; !EfiError((*services)->LocatePpi(services, &gEfiPeiFirmwareVolumeInfoPpiGuid, i, nullptr, &ppi));
       ++i) {
    auto* info = static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*>(ppi);
    if (EfiError(CheckVolumeMapping(info->FvInfo, info->FvInfoSize))) std::abort();
    Touch(info->FvInfo, info->FvInfoSize);
    if (info->ParentFvName != nullptr) Touch(info->ParentFvName, sizeof(EFI_GUID));
    if (info->ParentFileName != nullptr) Touch(info->ParentFileName, sizeof(EFI_GUID));
  }
  VOID* hob = nullptr;
  (*services)->GetHobList(services, &hob);
  for (VOID* h = hob; !EfiError(NextHobOfType(EFI_HOB_TYPE_FV, &h));) {
    auto* fv = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(h);
    Touch(HobAt(fv->BaseAddress), fv->Length);
  }
  for (VOID* h = hob; !EfiError(NextHobOfType(EFI_HOB_TYPE_FV2, &h));) {
    auto* fv = static_cast<EFI_HOB_FIRMWARE_VOLUME2*>(h);
    if (EfiError(CheckVolumeMapping(HobAt(fv->BaseAddress), fv->Length))) std::abort();
    Touch(HobAt(fv->BaseAddress), fv->Length);
  }
}

int RecoveryPpis(const EFI_PEI_SERVICES** services) {
  int n = 0;
  VOID* ppi = nullptr;
  while (!EfiError((*services)->LocatePpi(services, &gEfiPeiBootInRecoveryModePpiGuid, UINTN(n), nullptr, &ppi))) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Setup();
  const uint8_t flags = data[0], filter = data[1];
  const uint32_t length = uint32_t(size - 2 < kWindowSize ? size - 2 : kWindowSize);
  ASAN_UNPOISON_MEMORY_REGION(g_window, kWindowSize);
  std::memset(g_window, 0xFF, kWindowSize);  // erased flash
  std::memcpy(g_window, data + 2, length);
  sim::M().ioLog.clear();

  // A record as CoreMain leaves it, with the HOB list in temporary RAM.
  auto priv = std::make_unique<CORE_PRIVATE_DATA>();
  std::memset(priv.get(), 0, sizeof(CORE_PRIVATE_DATA));
  std::memcpy(&priv->ServiceTable, &kPeiServicesTemplate, sizeof(EFI_PEI_SERVICES));
  priv->Signature = CORE_PRIVATE_SIGNATURE;
  priv->PeiServices = &priv->ServiceTable;
  priv->NotifyFreeIndex = priv->DispatchNotifyBase = priv->DispatchBaseSeen = kPpiTopIndex;
  priv->HobList = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(g_tempHobs);
  if (EfiError(BuildPhit(BOOT_WITH_FULL_CONFIGURATION, g_tempHobs, kTempHobBytes))) std::abort();
  alignas(4) uint8_t idt[sizeof(UINTN) + 8] = {};
  IA32_DESCRIPTOR idtr{};
  idtr.Limit = 7;
  idtr.Base = reinterpret_cast<UINTN>(idt + sizeof(UINTN));
  sim::M().idtr = idtr;
  const EFI_PEI_SERVICES** services = ServicesOf(priv.get());
  WriteServicesPointer(services);

  // The boot volume is vouched for up to its own length (or the image when that is shorter).
  uint64_t bootLength = length;
  if (length >= kFvHeaderMinimum) {
    uint64_t fvLength = Get64(g_window + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
    if (fvLength < bootLength) bootLength = fvLength;
  }
  EFI_SEC_PEI_HAND_OFF sec{};
  sec.BootFirmwareVolumeBase = g_window;
  sec.BootFirmwareVolumeSize = UINTN(bootLength);
  InitializeFvLists(priv.get(), &sec);

  std::vector<Range> ranges{{kWindowBase, kWindowBase + bootLength}};
  FLASH_LAYOUT_TABLE table{};
  if (!EfiError(FindFlashLayoutTable(services, &table))) {
    FixTable(table, &ranges);
    FLASH_AREA_ENTRY e;
    for (uint32_t i = 0; i < table.Count; ++i) ReadFlashAreaEntry(&table, i, &e);
  }
  PoisonOutside(std::move(ranges));

  if (filter & kFilterPresent) {
    const UINT16 bytes = (filter & kFilterShort) ? 8 : 16;
    const UINT16 hobLength = UINT16(sizeof(EFI_HOB_GUID_TYPE) + bytes);
    EFI_HOB_GUID_TYPE* hob = nullptr;
    if (!EfiError((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, hobLength,
                                         reinterpret_cast<VOID**>(&hob)))) {
      hob->Name = gVolumeFilterHobGuid;
      uint8_t payload[16] = {};
      payload[0] = (filter & kFilterValueSet) ? 1 : 0;
      payload[8] = (filter & kFilterFlagSet) ? 1 : 0;
      std::memcpy(hob + 1, payload, bytes);
    }
  }
  if (flags & kRecoveryAlready) (*services)->SetBootMode(services, BOOT_IN_RECOVERY_MODE);

  if (!(flags & kSkipPreMemory)) FlashLayoutPreMemEntry(nullptr, services);
  if ((*services)->InstallPeiMemory(services, kMemoryBase, kMemorySize) != EFI_SUCCESS) std::abort();
  // S3 resume is chosen before memory; a boot that went into recovery stays there.
  EFI_BOOT_MODE mode = 0;
  (*services)->GetBootMode(services, &mode);
  if ((flags & kS3Resume) && mode != BOOT_IN_RECOVERY_MODE) (*services)->SetBootMode(services, BOOT_ON_S3_RESUME);
  if (flags & kDecompressPpi) (*services)->InstallPpi(services, &kDecompressDescriptor);
  if (!(flags & kSkipPostMemory)) FlashLayoutPostMemEntry(nullptr, services);
  PublishDxeVolumes(services);

  CheckPublished(services);
  const int recoveryPpis = RecoveryPpis(services);
  if (recoveryPpis > 1 || ((flags & kRecoveryAlready) && recoveryPpis != 0)) std::abort();
  VOID* hob = nullptr;
  (*services)->GetHobList(services, &hob);
  if (!EfiError(NextGuidHob(&gFlashLayoutHobGuid, &hob))) {
    const auto* g = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (g->Header.HobLength != sizeof(EFI_HOB_GUID_TYPE) + (table.Count + 1) * sizeof(FLASH_AREA_ENTRY)) std::abort();
  }

  ASAN_UNPOISON_MEMORY_REGION(g_window, kWindowSize);
  sim::M().idtr = IA32_DESCRIPTOR{};
  return 0;
}
