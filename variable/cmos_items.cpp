// SPDX-License-Identifier: MIT
// Numbered items held in CMOS: the maps that name them, bit-field reads and writes through a bank's
// index and data ports, the banks' checksum ranges and the clearing of the banks. Every port access
// goes through the CPU I/O PPI of the services table (the ports themselves when the slot is empty).
#include "core/primitives.h"
#include "pi/cpu_io.h"
#include "variable/defaults.h"
#include "variable/guid_hob.h"

namespace {

constexpr UINT8 kCmosLastOffset = 0x7F;
constexpr UINT8 kCmosCenturyOffset = 0x32;  // the RTC's century byte, kept by a clear
constexpr UINT8 kCmosFirstClearedOffset = 0x10;  // bank 0 below this holds the clock and its status

UINT8 PortRead(CONST EFI_PEI_SERVICES** services, UINT8 port) {
  EFI_PEI_CPU_IO_PPI* io = (*services)->CpuIo;
  if (io != nullptr && io->IoRead8 != nullptr) return io->IoRead8(services, io, port);
  return IoRead8(port);
}

VOID PortWrite(CONST EFI_PEI_SERVICES** services, UINT8 port, UINT8 value) {
  EFI_PEI_CPU_IO_PPI* io = (*services)->CpuIo;
  if (io != nullptr && io->IoWrite8 != nullptr) io->IoWrite8(services, io, port, value);
  else IoWrite8(port, value);
}

UINT8 ReadByte(CONST EFI_PEI_SERVICES** services, const CMOS_BANK& bank, UINT8 offset) {
  PortWrite(services, bank.IndexPort, UINT8(offset | kCmosIndexNmiOff));
  return PortRead(services, bank.DataPort);
}

VOID WriteByte(CONST EFI_PEI_SERVICES** services, const CMOS_BANK& bank, UINT8 offset, UINT8 value) {
  PortWrite(services, bank.IndexPort, UINT8(offset | kCmosIndexNmiOff));
  PortWrite(services, bank.DataPort, value);
}

// Bank i of the table, or NULL when the table ends before it.
const CMOS_BANK* BankAt(const CMOS_BANK* banks, UINTN i) {
  if (banks == nullptr) return nullptr;
  for (UINTN k = 0; k < kCmosMaxBanks; ++k) {
    if (banks[k].Ranges == nullptr) return nullptr;
    if (k == i) return &banks[k];
  }
  return nullptr;
}

// A range a list may hold: both offsets inside the bank, first not after last, and none of the
// list's end marks (a 0 first or last offset).
bool UsableRange(const CMOS_CHECKSUM_RANGE& r) {
  return r.First != 0 && r.Last != 0 && r.First <= r.Last && r.Last <= kCmosLastOffset &&
         r.ChecksumHigh <= kCmosLastOffset && r.ChecksumLow <= kCmosLastOffset;
}

UINT16 RangeSum(CONST EFI_PEI_SERVICES** services, const CMOS_BANK& bank, const CMOS_CHECKSUM_RANGE& r) {
  UINT16 sum = 0;
  for (UINTN o = r.First; o <= r.Last; ++o) sum = UINT16(sum + ReadByte(services, bank, UINT8(o)));
  return sum;
}

UINT32 TrailingZeros(UINT8 mask) {
  UINT32 n = 0;
  while (n < 8 && (mask & (1u << n)) == 0) ++n;
  return n;
}

}  // namespace

const CMOS_BANK* CmosBankTableOf(CONST EFI_PEI_SERVICES** PeiServices) {
  auto* d = static_cast<const CMOS_BANK_HOB_DATA*>(LocateGuidHob(PeiServices, &gCmosBankHobGuid, nullptr));
  if (d == nullptr || d->BankTable == 0) return nullptr;
  return reinterpret_cast<const CMOS_BANK*>(UINTN(d->BankTable));
}

const CMOS_MAP_ENTRY* FindCmosItem(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, const EFI_GUID* Guid) {
  if (Guid == nullptr || Id == 0) return nullptr;
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  for (auto* d = static_cast<const CMOS_MAP_HOB_DATA*>(LocateGuidHob(PeiServices, &gCmosMapHobGuid, &hob));
       d != nullptr; d = static_cast<const CMOS_MAP_HOB_DATA*>(LocateNextGuidHob(PeiServices, &gCmosMapHobGuid, &hob))) {
    if (GuidHobPayloadSize(hob) < sizeof(CMOS_MAP_HOB_DATA) || d->Map == 0 || !CompareGuid(&d->Vendor, Guid)) continue;
    auto* e = reinterpret_cast<const CMOS_MAP_ENTRY*>(UINTN(d->Map));
    for (UINTN i = 0; i < kCmosMaxMapEntries && e[i].Id != 0; ++i)
      if (e[i].Id == Id) return &e[i];
  }
  return nullptr;
}

UINT8 CmosReadItem(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks, const CMOS_MAP_ENTRY* Entry) {
  const CMOS_BANK* bank = BankAt(Banks, Entry->Bank);
  if (bank == nullptr || Entry->Offset > kCmosLastOffset) return 0xFF;
  UINT8 byte = ReadByte(PeiServices, *bank, Entry->Offset);
  UINT32 shift = TrailingZeros(Entry->Mask);
  return shift >= 8 ? 0 : UINT8((byte & Entry->Mask) >> shift);
}

VOID CmosWriteItemInRange(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks, const CMOS_MAP_ENTRY* Entry,
                          UINT8 RangeIndex, UINT8 Value) {
  const CMOS_BANK* bank = BankAt(Banks, Entry->Bank);
  if (bank == nullptr || Entry->Offset > kCmosLastOffset) return;
  UINT32 shift = TrailingZeros(Entry->Mask);
  UINT8 bits = shift >= 8 ? 0 : UINT8((UINT32(Value) << shift) & Entry->Mask);
  UINT8 kept = 0;
  if (Entry->Mask != 0xFF) kept = UINT8(ReadByte(PeiServices, *bank, Entry->Offset) & ~Entry->Mask);
  WriteByte(PeiServices, *bank, Entry->Offset, UINT8(kept | bits));
  if (RangeIndex == kNoChecksumRange) return;
  // The index must name a range before the list's end.
  for (UINTN i = 0; i < kCmosMaxRanges && i <= RangeIndex; ++i) {
    const CMOS_CHECKSUM_RANGE& r = bank->Ranges[i];
    if (!UsableRange(r)) return;
    if (i != RangeIndex) continue;
    UINT16 sum = RangeSum(PeiServices, *bank, r);
    WriteByte(PeiServices, *bank, r.ChecksumHigh, UINT8(sum >> 8));
    WriteByte(PeiServices, *bank, r.ChecksumLow, UINT8(sum));
  }
}

VOID CmosWriteItem(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks, const CMOS_MAP_ENTRY* Entry,
                   UINT8 Value) {
  CmosWriteItemInRange(PeiServices, Banks, Entry, Entry->RangeIndex, Value);
}

VOID CmosClearBanks(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks) {
  for (UINTN b = 0; const CMOS_BANK* bank = BankAt(Banks, b); ++b) {
    for (UINTN o = b == 0 ? kCmosFirstClearedOffset : 0; o <= kCmosLastOffset; ++o) {
      // The century byte belongs to the clock: clearing it would make the year read as 00xx.
      if (b == 0 && o == kCmosCenturyOffset) continue;
      WriteByte(PeiServices, *bank, UINT8(o), 0);
    }
  }
}

BOOLEAN CmosChecksumsValid(CONST EFI_PEI_SERVICES** PeiServices, const CMOS_BANK* Banks) {
  for (UINTN b = 0; const CMOS_BANK* bank = BankAt(Banks, b); ++b) {
    for (UINTN i = 0; i < kCmosMaxRanges; ++i) {
      const CMOS_CHECKSUM_RANGE& r = bank->Ranges[i];
      if (!UsableRange(r)) break;
      UINT16 stored = UINT16((ReadByte(PeiServices, *bank, r.ChecksumHigh) << 8) |
                             ReadByte(PeiServices, *bank, r.ChecksumLow));
      if (RangeSum(PeiServices, *bank, r) != stored) return FALSE;
    }
  }
  return TRUE;
}
