// SPDX-License-Identifier: MIT
// Hosted SEC: what the reset-vector code gives the foundation on a real board, built in the test
// process. Temporary RAM and permanent memory at fixed 32-bit addresses, the hand-off record, an IDT
// with the services-pointer cell in front of it, the boot firmware volume and the stack switch into
// temporary RAM; afterwards, the temporary-RAM high-water marks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pi/hob.h"
#include "pi/pei_services.h"

namespace sim {

// The hosted memory map. Everything lies below 0x08000000: clear of AddressSanitizer's shadow
// (0x1FFFF000-0x3FFFFFFF on i386), of the address where a 32-bit executable is loaded (0x08048000, or
// 0x56xxxxxx for position-independent ones) and of the libraries and stack near the top.
//
// Temporary RAM (256 KiB): the stack at its bottom, so that an overflow runs into the unmapped page
// below and faults instead of overwriting HOBs; the PEI temporary RAM (the HOB list) above it; SEC's own
// data (hand-off record, IDT) in the last 4 KiB.
constexpr uint32_t kTemporaryRamBase = 0x07FC0000;
constexpr uint32_t kTemporaryRamSize = 0x00040000;
constexpr uint32_t kSecStackSize = 0x00020000;
constexpr uint32_t kPeiTemporaryRamBase = kTemporaryRamBase + kSecStackSize;
constexpr uint32_t kSecDataSize = 0x1000;
constexpr uint32_t kPeiTemporaryRamSize = kTemporaryRamSize - kSecStackSize - kSecDataSize;
constexpr uint32_t kSecDataBase = kPeiTemporaryRamBase + kPeiTemporaryRamSize;
// Permanent memory (63 MiB from 1 MiB), what a memory-initialisation module would find and install.
constexpr uint32_t kPermanentMemoryBase = 0x00100000;
constexpr uint32_t kPermanentMemorySize = 0x03F00000;

// IDT SEC hands over: 32 zeroed gates, with the four-byte services-pointer cell right below its base.
constexpr uint32_t kIdtGates = 32;
// The byte painted over the stack before the switch; what is still paint afterwards was never used.
constexpr uint8_t kStackPaint = 0xA5;

class HostedSec {
 public:
  struct Options {
    // SEC's PPI list handed to CoreEntry (NULL: none). The descriptors must outlive the boot.
    const EFI_PEI_PPI_DESCRIPTOR* ppiList = nullptr;
    // The boot firmware volume; empty: a minimal FFS2 volume without files.
    std::vector<uint8_t> bootFirmwareVolume;
    // Whether the simulated permanent memory is mapped (tests that map their own leave it out).
    bool mapPermanentMemory = true;
    // Makes the move into permanent memory find no foundation copy to switch to.
    bool foundationCopyFails = false;
    // A fixed address to map the boot volume at, so that images laid out for it run in place there;
    // 0 keeps it in host memory.
    uint32_t bootFirmwareVolumeAddress = 0;
  };

  HostedSec();
  explicit HostedSec(Options options);
  ~HostedSec();
  HostedSec(const HostedSec&) = delete;
  HostedSec& operator=(const HostedSec&) = delete;

  // The hosted SEC of the running test or boot (one exists at a time), or NULL.
  static HostedSec* Current();
  const Options& options() const { return options_; }

  const EFI_SEC_PEI_HAND_OFF* HandOff() const { return handOff_; }
  const EFI_PEI_PPI_DESCRIPTOR* PpiList() const { return options_.ppiList; }
  void SetPpiList(const EFI_PEI_PPI_DESCRIPTOR* list) { options_.ppiList = list; }

  // Loads the IDT, paints the stack and runs fn on the temporary-RAM stack inside sim::Run. Returns the
  // halt reason, or "" when fn returned.
  std::string RunOnTemporaryStack(const std::function<void()>& fn);
  // CoreEntry(hand-off, PPI list) on the temporary-RAM stack. When CoreEntry returns, its status is in
  // entryStatus and entryReturned is set.
  std::string Boot();
  bool entryReturned = false;
  EFI_STATUS entryStatus = EFI_SUCCESS;

  // High-water marks of the last run: stack bytes ever used (below the top), and bytes of the HOB list
  // in PEI temporary RAM (from the temporary-RAM PHIT, which stays as it was when memory was installed).
  uint32_t StackBytesUsed() const;
  uint32_t HobBytesUsed() const;

  // The services pointer in the cell below the current IDT base, and the HOB list its GetHobList
  // service gives; NULL before a boot wrote them. After a halt the foundation's record is still
  // readable where its frame was.
  const EFI_PEI_SERVICES** ServicesPointer() const;
  const EFI_HOB_HANDOFF_INFO_TABLE* HobList() const;

  uint8_t* TemporaryRam() const { return reinterpret_cast<uint8_t*>(uintptr_t(kTemporaryRamBase)); }
  uint8_t* PermanentMemory() const { return reinterpret_cast<uint8_t*>(uintptr_t(kPermanentMemoryBase)); }

 private:
  void Map();
  void BuildSecData();
  void LoadIdt();
  void PaintStack();
  static void Trampoline(void* self, void* unused);

  Options options_;
  std::vector<uint8_t> bfv_;
  uint8_t* bootVolume_ = nullptr;  // where the hand-off's boot volume lies
  size_t bootVolumeMapping_ = 0;   // bytes mapped for it at the fixed address, 0 when none
  EFI_SEC_PEI_HAND_OFF* handOff_ = nullptr;
  uint8_t* idt_ = nullptr;
  const std::function<void()>* pending_ = nullptr;
  // The host stack the run came from, for the sanitizer's view of stack switches.
  const void* hostStackBottom_ = nullptr;
  size_t hostStackSize_ = 0;
};

// A minimal FFS2 volume without files: header and block map, the rest erased (0xFF).
std::vector<uint8_t> EmptyFirmwareVolume(uint32_t length);

}  // namespace sim
