// SPDX-License-Identifier: MIT
// Memory initialisation of the q35 board. QEMU's RAM needs no training: the PEIM takes the RAM size
// from QEMU's firmware configuration interface (the sizes QEMU stores in CMOS when that interface is
// absent), describes the RAM in resource descriptor HOBs, leaves the CPU HOB and installs the top of
// low memory as permanent PEI memory. After the move into memory it reports how much of the temporary
// RAM was used (SEC painted it).
#include "board/lib/log.h"
#include "board/q35/temp_ram.h"
#include "pi/guids.h"
#include "pi/hob.h"
#include "platform/hw/hw.h"

namespace {

// CMOS bytes QEMU fills in: RAM above 16 MiB in 64 KiB units (0x34 low, 0x35 high) and RAM above
// 4 GiB in 64 KiB units (0x5B, 0x5C, 0x5D, low byte first).
constexpr UINT8 kCmosAbove16M = 0x34;
constexpr UINT8 kCmosAbove4G = 0x5B;
constexpr UINT64 k16M = 0x01000000, k1M = 0x00100000, k4G = 0x100000000ull;
// The hole below 4 GiB: q35 never puts low RAM above 0xB0000000 (PCI and the flash live there).
constexpr UINT64 kLowMemoryLimit = 0xB0000000;
// Permanent PEI memory: the top 64 MiB of low memory, or less on a small machine, but never less than
// 4 MiB and never below 16 MiB (the temporary RAM at 8 MiB must stay clear of it).
constexpr UINT64 kPeiMemorySize = 0x04000000;
constexpr UINT64 kMinPeiMemorySize = 0x00400000;

constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kRamAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

// QEMU's firmware configuration interface: a 16-bit item selector and a byte-wide data port. Item
// 0x0000 reads "QEMU" when the interface exists; item 0x0003 is the RAM size, 8 bytes little-endian.
// CMOS is no source to prefer: loading CMOS defaults clears the RAM-size bytes, which QEMU never
// writes again.
constexpr UINT16 kFwCfgSelector = 0x510, kFwCfgData = 0x511;
constexpr UINT16 kFwCfgSignature = 0x0000, kFwCfgRamSize = 0x0003;
// Low RAM on q35: all of it below 0xB0000000; from that size on QEMU puts 2 GiB low and the rest above
// 4 GiB.
constexpr UINT64 kQ35SplitAt = 0xB0000000, kQ35LowWhenSplit = 0x80000000;
constexpr UINT64 kMaxHighRam = (1ull << 52) - 0x100000000ull;

UINT8 ReadCmos(UINT8 index) {
  hw::Out8(0x70, index);  // bit 7 clear: the NMI mask stays as QEMU keeps it (NMIs are never raised)
  return hw::In8(0x71);
}

UINT64 FwCfgRead(UINT16 item, UINTN bytes) {
  hw::Out16(kFwCfgSelector, item);
  UINT64 v = 0;
  for (UINTN i = 0; i < bytes; ++i) v |= UINT64(hw::In8(kFwCfgData)) << (8 * i);
  return v;
}

// The RAM size from the firmware configuration interface; false when it is absent or says 0.
bool FwCfgRamSize(UINT64* size) {
  if (FwCfgRead(kFwCfgSignature, 4) != 0x554D4551) return false;  // "QEMU"
  *size = FwCfgRead(kFwCfgRamSize, 8);
  return *size != 0;
}

struct RamLayout {
  UINT64 lowTop, highSize;
  bool fromFwCfg;
};

RamLayout FindRam() {
  UINT64 total = 0;
  if (FwCfgRamSize(&total)) {
    UINT64 low = total >= kQ35SplitAt ? kQ35LowWhenSplit : total;
    // No processor addresses more than 2^52 bytes: a larger size is not RAM that can be described.
    UINT64 high = total - low;
    if (high > kMaxHighRam) high = kMaxHighRam;
    return {low, high, true};
  }
  UINT64 above16M = UINT64(ReadCmos(kCmosAbove16M)) | (UINT64(ReadCmos(kCmosAbove16M + 1)) << 8);
  UINT64 above4G = UINT64(ReadCmos(kCmosAbove4G)) | (UINT64(ReadCmos(kCmosAbove4G + 1)) << 8) |
                   (UINT64(ReadCmos(kCmosAbove4G + 2)) << 16);
  // No RAM above 16 MiB in CMOS says nothing about the RAM below it: report none at all.
  UINT64 lowTop = above16M == 0 ? 0 : k16M + (above16M << 16);
  return {lowTop, above4G << 16, false};
}

EFI_STATUS AddRam(const EFI_PEI_SERVICES** services, UINT64 base, UINT64 length) {
  VOID* hob = nullptr;
  EFI_STATUS s = (*services)->CreateHob(services, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                        sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &hob);
  if (EfiError(s)) return s;
  auto* r = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
  r->Owner = EFI_GUID{};
  r->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  r->ResourceAttribute = kRamAttributes;
  r->PhysicalStart = base;
  r->ResourceLength = length;
  return EFI_SUCCESS;
}

// Physical address width: CPUID 0x80000008 EAX[7:0] when the processor has that leaf, else 36 with
// PAE and 32 without.
UINT8 AddressWidth() {
  if (hw::Cpuid(0x80000000, 0).Eax >= 0x80000008) {
    UINT8 w = UINT8(hw::Cpuid(0x80000008, 0).Eax & 0xFF);
    if (w >= 32 && w <= 52) return w;
  }
  return (hw::Cpuid(1, 0).Edx & (1u << 6)) ? 36 : 32;
}

EFI_STATUS AddCpuHob(const EFI_PEI_SERVICES** services, UINT8 width) {
  VOID* hob = nullptr;
  EFI_STATUS s = (*services)->CreateHob(services, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), &hob);
  if (EfiError(s)) return s;
  auto* c = static_cast<EFI_HOB_CPU*>(hob);
  c->SizeOfMemorySpace = width;
  c->SizeOfIoSpace = 16;
  for (UINT8& b : c->Reserved) b = 0;
  return EFI_SUCCESS;
}

// Lowest painted word of a range painted from its bottom: the part above it was used.
UINT32 UsedFromTop(UINTN base, UINTN size) {
  const volatile UINT32* w = reinterpret_cast<const volatile UINT32*>(base);
  UINTN n = size / 4, i = 0;
  while (i < n && w[i] == TEMP_RAM_PAINT) ++i;
  return UINT32((n - i) * 4);
}

UINT32 UsedFromBottom(UINTN base, UINTN size) {
  const volatile UINT32* w = reinterpret_cast<const volatile UINT32*>(base);
  UINTN n = size / 4;
  while (n > 0 && w[n - 1] == TEMP_RAM_PAINT) --n;
  return UINT32(n * 4);
}

// Runs in the foundation's second instance, on the permanent-memory stack: the temporary RAM is no
// longer used, so its paint shows the high-water marks of the whole pre-memory phase.
EFI_STATUS EFIAPI OnMemoryDiscovered(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi) {
  auto services = const_cast<const EFI_PEI_SERVICES**>(PeiServices);
  board::Line line(services);
  line.Str("Memory: temporary RAM high-water: stack ").Dec(UsedFromTop(TEMP_RAM_STACK_BASE, TEMP_RAM_STACK_SIZE));
  line.Str(" of ").Dec(TEMP_RAM_STACK_SIZE).Str(" bytes, HOB area ").Dec(UsedFromBottom(TEMP_RAM_HOB_BASE, TEMP_RAM_HOB_SIZE));
  line.Str(" of ").Dec(TEMP_RAM_HOB_SIZE).Str(" bytes\n");
  line.Send();
  board::Line where(services);
  where.Str("Memory: foundation now at ").Hex(UINTN((*services)->InstallPpi), 8).Str(" (InstallPpi), services at ");
  where.Hex(UINTN(services), 8).Str("\n");
  where.Send();
  return EFI_SUCCESS;
}

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kMemoryNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    GuidPtr(gEfiPeiMemoryDiscoveredPpiGuid), OnMemoryDiscovered};

}  // namespace

extern "C" EFI_STATUS EFIAPI MemoryInitPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  RamLayout ram = FindRam();
  UINT64 lowTop = ram.lowTop > kLowMemoryLimit ? kLowMemoryLimit : ram.lowTop;
  UINT64 highSize = ram.highSize;

  board::Line line(PeiServices);
  line.Str("Memory: running at ").Hex(UINTN(&MemoryInitPeimEntry), 8).Str(", foundation at ");
  line.Hex(UINTN((*PeiServices)->InstallPpi), 8).Str(" (InstallPpi); ").Str(ram.fromFwCfg ? "fw_cfg" : "CMOS");
  line.Str(": low RAM to ").Hex(lowTop, 8).Str(", ").Hex(highSize).Str(" bytes above 4 GiB\n");
  line.Send();

  UINT64 size = kPeiMemorySize;
  if (lowTop < k16M || lowTop - k16M < kMinPeiMemorySize) {
    board::Log(PeiServices, ram.fromFwCfg ? "Memory: fw_cfg reports too little RAM above 16 MiB; no permanent memory\n"
                                          : "Memory: CMOS reports too little RAM above 16 MiB; no permanent memory\n");
    return EFI_OUT_OF_RESOURCES;
  }
  if (lowTop - k16M < size) size = lowTop - k16M;
  UINT64 base = lowTop - size;

  // The temporary RAM lies inside the first range; it is ordinary RAM once PEI has left it.
  EFI_STATUS s = AddRam(PeiServices, 0, 0xA0000);
  if (!EfiError(s)) s = AddRam(PeiServices, k1M, lowTop - k1M);
  if (!EfiError(s) && highSize != 0) s = AddRam(PeiServices, k4G, highSize);
  UINT8 width = AddressWidth();
  if (!EfiError(s)) s = AddCpuHob(PeiServices, width);
  if (EfiError(s)) {
    board::Log(PeiServices, "Memory: out of HOB space; no permanent memory\n");
    return s;
  }
  (*PeiServices)->NotifyPpi(PeiServices, &kMemoryNotify);

  board::Line inst(PeiServices);
  inst.Str("Memory: installing ").Hex(base, 8).Str("-").Hex(base + size - 1, 8).Str(" as PEI memory, address width ");
  inst.Dec(width).Str("\n");
  inst.Send();
  return (*PeiServices)->InstallPeiMemory(PeiServices, base, size);
}
