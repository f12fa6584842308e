// SPDX-License-Identifier: MIT
// Hosted SEC: fixed memory, the hand-off record, the IDT, the boot volume and the switch to the
// temporary-RAM stack.
#include "sim/sec.h"

#include <cstring>

#include "core/main.h"
#include "pi/fv.h"
#include "pi/guids.h"
#include "sim/machine.h"
#include "sim/stack_annotation.h"

// Builds the state a PEI core expects at entry, in this process, and runs code on a stack inside
// the simulated temporary RAM. The constructor picks the boot volume, maps memory, then writes the
// hand-off record and clears the IDT area in the RAM just mapped. Each run loads the IDT register,
// repaints the stack and goes through Trampoline, with pending_ carrying the function across the
// switch. The usage queries read what the run left in temporary RAM, so they must come before the
// destructor unmaps it.
extern "C" void sim_call_on_stack(hw::SwitchStackEntry entry, VOID* context1, VOID* context2, VOID* top);

namespace sim {

namespace {

void StartSwitch(void** fakeStack, const void* bottom, size_t size) { StartStackSwitch(fakeStack, bottom, size); }
void FinishSwitch(void* fakeStack, const void** oldBottom, size_t* oldSize) {
  FinishStackSwitch(fakeStack, oldBottom, oldSize);
}
void Unpoison(uint32_t base, uint32_t size) { UnpoisonRange(base, size); }

HostedSec* g_current = nullptr;

constexpr uint32_t kBootFvLength = 0x1000;
// Read enabled and reported, memory mapped, erased bytes read as 0xFF.
constexpr uint32_t kBootFvAttributes = 0x00000002 | 0x00000004 | 0x00000400 | EFI_FVB2_ERASE_POLARITY;

constexpr uint32_t kHandOffOffset = 0x000;
constexpr uint32_t kIdtOffset = 0x100;  // 8-byte aligned; the services-pointer cell is the 4 bytes below

}  // namespace

std::vector<uint8_t> EmptyFirmwareVolume(uint32_t length) {
  std::vector<uint8_t> fv(length, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER h{};
  // The header struct already holds one block map entry; the extra one is the zero terminator
  // written after it. length must be at least this large, because the copies below are not bounded
  // by it.
  constexpr uint16_t kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  std::memset(h.ZeroVector, 0, sizeof h.ZeroVector);
  h.FileSystemGuid = gEfiFirmwareFileSystem2Guid;
  h.FvLength = length;
  h.Signature = EFI_FVH_SIGNATURE;
  h.Attributes = kBootFvAttributes;
  h.HeaderLength = kHeaderLength;
  h.ExtHeaderOffset = 0;
  h.Revision = EFI_FVH_REVISION;
  h.BlockMap[0] = {1, length};
  std::memcpy(fv.data(), &h, sizeof h);
  const EFI_FV_BLOCK_MAP_ENTRY end{0, 0};
  std::memcpy(fv.data() + sizeof h, &end, sizeof end);
  // The 16-bit words of the header sum to zero.
  uint16_t sum = 0;
  // The Checksum field is still zero here, so the sum covers the other words. A sum of 0x1234
  // gives 0xEDCC, and the two add up to 0x10000, which is zero in 16 bits.
  for (uint32_t i = 0; i < kHeaderLength; i += 2) sum = uint16_t(sum + (fv[i] | (fv[i + 1] << 8)));
  uint16_t checksum = uint16_t(0x10000 - sum);
  std::memcpy(fv.data() + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, sizeof checksum);
  return fv;
}

HostedSec::HostedSec() : HostedSec(Options{}) {}

HostedSec* HostedSec::Current() { return g_current; }

HostedSec::HostedSec(Options options) : options_(std::move(options)) {
  g_current = this;
  bfv_ = options_.bootFirmwareVolume.empty() ? EmptyFirmwareVolume(kBootFvLength) : options_.bootFirmwareVolume;
  Map();
  BuildSecData();
}

// Poison is lifted before unmapping, so that a later mapping at the same addresses does not
// inherit red zones from halted frames.
HostedSec::~HostedSec() {
  if (g_current == this) g_current = nullptr;
  Unpoison(kTemporaryRamBase, kTemporaryRamSize);
  Unmap(TemporaryRam(), kTemporaryRamSize);
  if (options_.mapPermanentMemory) {
    Unpoison(kPermanentMemoryBase, kPermanentMemorySize);
    Unmap(PermanentMemory(), kPermanentMemorySize);
  }
  if (bootVolumeMapping_ != 0) Unmap(bootVolume_, bootVolumeMapping_);
  // Cleared only while it still points at this object's IDT; ServicesPointer would otherwise read
  // through an unmapped base.
  if (M().idtr.Base == reinterpret_cast<UINTN>(idt_)) M().idtr = IA32_DESCRIPTOR{};
}

void HostedSec::Map() {
  MapFixed(kTemporaryRamBase, kTemporaryRamSize);
  if (options_.mapPermanentMemory) MapFixed(kPermanentMemoryBase, kPermanentMemorySize);
  bootVolume_ = bfv_.data();
  if (options_.bootFirmwareVolumeAddress != 0) {
    // Rounds up to whole 4 KiB pages: 0x1234 bytes become 0x2000.
    bootVolumeMapping_ = (bfv_.size() + 0xFFF) & ~size_t(0xFFF);
    bootVolume_ = static_cast<uint8_t*>(MapFixed(options_.bootFirmwareVolumeAddress, bootVolumeMapping_));
    std::memcpy(bootVolume_, bfv_.data(), bfv_.size());
  }
}

void HostedSec::BuildSecData() {
  // Offset 0x3F000, the last 4 KiB of temporary RAM.
  uint8_t* data = TemporaryRam() + (kSecDataBase - kTemporaryRamBase);
  handOff_ = reinterpret_cast<EFI_SEC_PEI_HAND_OFF*>(data + kHandOffOffset);
  *handOff_ = EFI_SEC_PEI_HAND_OFF{};
  handOff_->DataSize = sizeof(EFI_SEC_PEI_HAND_OFF);
  handOff_->BootFirmwareVolumeBase = bootVolume_;
  handOff_->BootFirmwareVolumeSize = bfv_.size();
  handOff_->TemporaryRamBase = TemporaryRam();
  handOff_->TemporaryRamSize = kTemporaryRamSize;
  handOff_->PeiTemporaryRamBase = reinterpret_cast<VOID*>(uintptr_t(kPeiTemporaryRamBase));
  handOff_->PeiTemporaryRamSize = kPeiTemporaryRamSize;
  handOff_->StackBase = TemporaryRam();
  handOff_->StackSize = kSecStackSize;
  idt_ = data + kIdtOffset;
  // Starts one UINTN below the IDT so the services-pointer cell is cleared too; ServicesPointer
  // then gives NULL until a boot fills it.
  std::memset(idt_ - sizeof(UINTN), 0, sizeof(UINTN) + kIdtGates * 8);
}

void HostedSec::LoadIdt() {
  IA32_DESCRIPTOR idtr{};
  // The limit is the last valid byte offset: 32 gates of 8 bytes give 255.
  idtr.Limit = uint16_t(kIdtGates * 8 - 1);
  idtr.Base = reinterpret_cast<UINTN>(idt_);
  hw::WriteIdtr(&idtr);
}

void HostedSec::PaintStack() {
  Unpoison(kTemporaryRamBase, kSecStackSize);
  std::memset(TemporaryRam(), kStackPaint, kSecStackSize);
}

// Runs on the new stack. The first call saves the host stack's bounds, which both ways back need;
// a halt inside the pending function skips the last call, and RunOnTemporaryStack makes up for it.
void HostedSec::Trampoline(void* self, void*) {
  auto* sec = static_cast<HostedSec*>(self);
  FinishSwitch(nullptr, &sec->hostStackBottom_, &sec->hostStackSize_);
  (*sec->pending_)();
  StartSwitch(nullptr, sec->hostStackBottom_, sec->hostStackSize_);
}

std::string HostedSec::RunOnTemporaryStack(const std::function<void()>& fn) {
  LoadIdt();
  PaintStack();
  // Holds the caller's function by address, valid just for this call, hence the reset before
  // returning.
  pending_ = &fn;
  std::string reason = Run([this] {
    void* fakeStack = nullptr;
    StartSwitch(&fakeStack, TemporaryRam(), kSecStackSize);
    sim_call_on_stack(&Trampoline, this, nullptr, TemporaryRam() + kSecStackSize);
    FinishSwitch(fakeStack, nullptr, nullptr);
  });
  if (!reason.empty()) {
    // The halt jumped from a frame on another stack straight back to the host stack.
    StartSwitch(nullptr, hostStackBottom_, hostStackSize_);
    FinishSwitch(nullptr, nullptr, nullptr);
  }
  pending_ = nullptr;
  return reason;
}

std::string HostedSec::Boot() {
  // Reset first, so a halt leaves it false; entryStatus then keeps its earlier value.
  entryReturned = false;
  return RunOnTemporaryStack([this] {
    entryStatus = CoreEntry(handOff_, options_.ppiList);
    entryReturned = true;
  });
}

uint32_t HostedSec::StackBytesUsed() const {
  Unpoison(kTemporaryRamBase, kSecStackSize);
  const uint8_t* p = TemporaryRam();
  // The stack grows down, so paint is counted from the bottom: 0x1F000 intact bytes mean 0x1000
  // used. A deepest byte that happens to equal the paint counts as unused.
  uint32_t untouched = 0;
  while (untouched < kSecStackSize && p[untouched] == kStackPaint) ++untouched;
  return kSecStackSize - untouched;
}

uint32_t HostedSec::HobBytesUsed() const {
  auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(uintptr_t(kPeiTemporaryRamBase));
  if (phit->Header.HobType != EFI_HOB_TYPE_HANDOFF) return 0;
  // The list starts at the region's base, so a free bottom of 0x07FE0400 means 0x400 bytes used.
  return uint32_t(phit->EfiFreeMemoryBottom - kPeiTemporaryRamBase);
}

const EFI_PEI_SERVICES** HostedSec::ServicesPointer() const {
  UINTN base = M().idtr.Base;
  // A base this low, such as zero after a reset, has no room for the cell and the subtraction
  // would wrap.
  if (base < sizeof(UINTN)) return nullptr;
  const EFI_PEI_SERVICES** services;
  std::memcpy(&services, reinterpret_cast<const void*>(base - sizeof(UINTN)), sizeof services);
  return services;
}

const EFI_HOB_HANDOFF_INFO_TABLE* HostedSec::HobList() const {
  const EFI_PEI_SERVICES** services = ServicesPointer();
  if (services == nullptr || *services == nullptr) return nullptr;
  VOID* list = nullptr;
  if (EfiError((*services)->GetHobList(services, &list))) return nullptr;
  return static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
}

}  // namespace sim
