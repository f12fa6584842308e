// SPDX-License-Identifier: MIT
// The test DXE core's entry: checks the HOB list, prints the report and the PEI timeline from the
// performance HOB on COM1, and ends QEMU with one status for a valid list and another for an invalid one.
#include "board/dxecore/dxe_core.h"

#include "board/dxecore/hob_check.h"
#include "board/lib/com1.h"
#include "board/lib/text.h"
#include "platform/hw/hw.h"

namespace dxecore {
namespace {

constexpr UINT32 kLineSize = 160;

void Line(board::TextBuffer& t) {
  t.Str("\n");
  board::Com1Write(t.Text());
}

BOOLEAN ZeroGuid(const EFI_GUID& g) {
  const UINT8* b = reinterpret_cast<const UINT8*>(&g);
  for (UINT32 i = 0; i < sizeof(g); ++i)
    if (b[i] != 0) return FALSE;
  return TRUE;
}

// One line per performance record: token, handle, start, end and duration in time-stamp ticks (guest
// instructions when QEMU runs with -icount shift=0).
void PrintTimeline(const HOB_CHECK_REPORT& r, UINT64 enteredAt) {
  char buf[kLineSize];
  if (r.PerfData == NULL) return;
  const auto* records = reinterpret_cast<const PERF_RECORD_VIEW*>(r.PerfData + 8);
  for (UINT32 i = 0; i < r.PerfRecords; ++i) {
    const PERF_RECORD_VIEW& p = records[i];
    board::TextBuffer t(buf, sizeof(buf));
    t.Str("Timeline: ");
    char token[8];
    for (UINT32 c = 0; c < 7; ++c) token[c] = char(p.Token[c]);
    token[7] = 0;
    t.Str(token).Str(" start ").Hex(p.StartTimestamp).Str(" end ").Hex(p.EndTimestamp);
    if (p.EndTimestamp >= p.StartTimestamp && p.EndTimestamp != 0) t.Str(" ticks ").Hex(p.EndTimestamp - p.StartTimestamp);
    if (!ZeroGuid(p.Handle)) {
      t.Str(" file ");
      t.Guid(p.Handle);
    }
    Line(t);
  }
  board::TextBuffer t(buf, sizeof(buf));
  t.Str("Timeline: DXE core entered at tick ").Hex(enteredAt);
  Line(t);
}

void PrintSummary(const HOB_CHECK_REPORT& r) {
  char buf[kLineSize];
  if (r.Phit != NULL) {
    board::TextBuffer t(buf, sizeof(buf));
    t.Str("Boot mode ").Hex(r.Phit->BootMode, 2).Str(", memory ").Hex(r.Phit->EfiMemoryBottom).Str("-")
        .Hex(r.Phit->EfiMemoryTop).Str(", free ").Hex(r.Phit->EfiFreeMemoryBottom).Str("-").Hex(r.Phit->EfiFreeMemoryTop);
    Line(t);
  }
  {
    board::TextBuffer t(buf, sizeof(buf));
    t.Str("HOBs ").Dec(r.HobCount).Str(": allocations ").Dec(r.AllocationCount).Str(", resources ")
        .Dec(r.ResourceCount).Str(", volumes ").Dec(r.VolumeCount).Str(", GUID ").Dec(r.GuidCount);
    Line(t);
  }
  if (r.Module != NULL) {
    board::TextBuffer t(buf, sizeof(buf));
    t.Str("Module HOB: image ").Hex(r.Module->MemoryAllocationHeader.MemoryBaseAddress).Str(" length ")
        .Hex(r.Module->MemoryAllocationHeader.MemoryLength).Str(" entry ").Hex(r.Module->EntryPoint);
    Line(t);
  }
  if (r.CoreVolume != NULL) {
    const auto* v = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(r.CoreVolume);
    board::TextBuffer t(buf, sizeof(buf));
    t.Str(r.CoreVolume->HobType == EFI_HOB_TYPE_FV2 ? "Core volume (FV2 HOB): " : "Core volume (FV HOB): ")
        .Hex(v->BaseAddress).Str(" length ").Hex(v->Length);
    Line(t);
  }
  {
    board::TextBuffer t(buf, sizeof(buf));
    t.Str("ACPI NVS memory (page tables): ").Dec(UINT32(r.AcpiNvsBytes / 4096)).Str(" pages");
    Line(t);
  }
  board::TextBuffer t(buf, sizeof(buf));
  t.Str("Memory type information entries ").Dec(r.MemoryTypeEntries).Str(", performance records ")
      .Dec(r.PerfRecords).Str(", flash layout entries ").Dec(r.LayoutEntries);
  Line(t);
}

// The CMOS manager's HOB and record, and the CMOS bytes that name and judge them: the manager dword in
// registers 0x42-0x45, two registers whose default is not 0 and one of the upper bank (0x72/0x73).
UINT8 Cmos(UINT8 reg) {
  constexpr UINT8 kNmiDisable = 0x80;
  hw::Out8(0x70, UINT8(reg | kNmiDisable));
  return hw::In8(0x71);
}

UINT8 UpperCmos(UINT8 reg) {
  hw::Out8(0x72, reg);
  return hw::In8(0x73);
}

void PrintCmosManager(const HOB_CHECK_REPORT& r) {
  if (r.CmosHob == NULL) return;
  char buf[kLineSize];
  const CMOS_MANAGER_HOB* h = r.CmosHob;
  {
    board::TextBuffer t(buf, sizeof(buf));
    t.Str("CMOS manager HOB: status ").Hex(h->CmosStatus, 8).Str(", checksum ").Hex(h->Checksum, 4)
        .Str(", registers ").Hex(h->FirstRegister, 2).Str("-").Hex(h->LastRegister, 2).Str(", tokens ")
        .Dec(h->TokenCount).Str(", defaults ").Dec(h->DefaultsCount).Str(", unsummed ").Dec(h->UnsummedCount)
        .Str(", no default ").Dec(h->NoDefaultCount);
    Line(t);
  }
  UINT32 dword = 0;
  for (UINT8 reg = 0x42; reg <= 0x45; ++reg) dword = (dword << 8) | Cmos(reg);
  board::TextBuffer t(buf, sizeof(buf));
  t.Str("CMOS manager record: ").Hex(r.CmosRecord, 8).Str(", CMOS 0x42-0x45 ").Hex(dword, 8)
      .Str(", CMOS 0x49 ").Hex(Cmos(0x49), 2).Str(", 0x6F ").Hex(Cmos(0x6F), 2).Str(", 0x90 ").Hex(UpperCmos(0x90), 2);
  Line(t);
}

// The error log as the boot leaves it: the log bytes of the three slots (CMOS 0x69, 0x6B, 0x6D) and the
// codes that waited for the numbered-variable service.
void PrintErrorLog(const HOB_CHECK_REPORT& r) {
  char buf[kLineSize];
  board::TextBuffer t(buf, sizeof(buf));
  t.Str("Error log: CMOS 0x69 ").Hex(Cmos(0x69), 2).Str(", 0x6B ").Hex(Cmos(0x6B), 2).Str(", 0x6D ")
      .Hex(Cmos(0x6D), 2).Str("; pending codes ").Dec(r.PendingErrors).Str(", stored ").Dec(r.PendingErrorsStored);
  Line(t);
}

}  // namespace
}  // namespace dxecore

// Entered from the foundation's long-mode hand-off with the HOB list in RCX.
extern "C" [[noreturn]] void EFIAPI DxeCoreEntry(VOID* HobList) {
  using namespace dxecore;
  const UINT64 enteredAt = hw::ReadTsc();
  char buf[kLineSize];
  {
    board::TextBuffer t(buf, sizeof(buf));
    t.Str(kEnteredLine).Hex(UINT64(reinterpret_cast<UINTN>(HobList)));
    Line(t);
  }
  HOB_CHECK_INPUT in{};
  in.HobList = HobList;
  in.EntryPoint = UINT64(reinterpret_cast<UINTN>(&DxeCoreEntry));
  in.CoreFileName = kDxeCoreFileName;
  in.FlashBase = kFlashBase;
  in.FlashSize = kFlashSize;
  HOB_CHECK_REPORT r;
  const BOOLEAN valid = CheckHobList(&in, &r);
  PrintSummary(r);
  PrintCmosManager(r);
  PrintErrorLog(r);
  PrintTimeline(r, enteredAt);
  board::TextBuffer t(buf, sizeof(buf));
  if (valid) {
    t.Str(kValidLine);
  } else {
    t.Str(kInvalidLine).Str(r.Reason);
    if (r.Where != 0) t.Str(" (at ").Hex(r.Where).Str(")");
  }
  Line(t);
  hw::Out8(kDebugExitPort, valid ? kExitValid : kExitInvalid);
  for (;;) hw::CpuDeadLoop();
}
