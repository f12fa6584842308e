// SPDX-License-Identifier: MIT
// SEC in C++: sets up the IDT in temporary RAM, finds the boot firmware volume, the PEI core file and
// its entry point, builds the hand-off record and enters the PEI core. Runs in place from flash on the
// temporary stack, after reset.S has switched to 32-bit flat protected mode.
#include "board/lib/com1.h"
#include "board/lib/text.h"
#include "board/q35/temp_ram.h"
#include "board/sec/fv_walk.h"
#include "pi/pei_services.h"
#include "platform/hw/hw.h"

extern "C" const UINT8 SecExceptionStubs[];  // reset.S: 32 stubs, 16 bytes apart

namespace {

// The flash part: 6 MiB below 4 GiB. Volumes never start in the bottom 576 KiB (the variable and
// data stores), so the search for the boot volume stops above them.
constexpr UINTN kVolumeAreaBase = 0xFFA90000;
constexpr UINT32 kVolumeAreaSize = 0x570000;  // up to 4 GiB
constexpr UINT16 kSelCode32 = 0x08;

struct __attribute__((packed)) IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Reserved;
  UINT8 Type;
  UINT16 OffsetHigh;
};
static_assert(sizeof(IDT_GATE) == 8);

typedef EFI_STATUS(EFIAPI* PEI_CORE_ENTRY)(const EFI_SEC_PEI_HAND_OFF* SecCoreData,
                                           const EFI_PEI_PPI_DESCRIPTOR* PpiList);

void Say(const char* text) { board::Com1Write(text); }

[[noreturn]] void Fail(const char* what, EFI_STATUS status) {
  char line[96];
  board::TextBuffer t(line, sizeof(line));
  t.Str("SEC: ").Str(what).Str(" (status ").Hex(status).Str(")\n");
  Say(t.Text());
  hw::CpuDeadLoop();
}

// 32 interrupt gates onto the stubs of reset.S; the 4 bytes below the IDT are the services cell.
void SetUpIdt() {
  auto* gates = reinterpret_cast<volatile IDT_GATE*>(UINTN(TEMP_RAM_IDT));
  for (UINT32 v = 0; v < TEMP_RAM_IDT_GATES; ++v) {
    UINTN handler = UINTN(SecExceptionStubs) + 16 * v;
    gates[v].OffsetLow = UINT16(handler);
    gates[v].Selector = kSelCode32;
    gates[v].Reserved = 0;
    gates[v].Type = 0x8E;  // present, ring 0, 32-bit interrupt gate
    gates[v].OffsetHigh = UINT16(handler >> 16);
  }
  *reinterpret_cast<volatile UINT32*>(UINTN(TEMP_RAM_SERVICES_CELL)) = 0;
  IA32_DESCRIPTOR idtr;
  idtr.Limit = TEMP_RAM_IDT_GATES * 8 - 1;
  idtr.Base = TEMP_RAM_IDT;
  hw::WriteIdtr(&idtr);
}

}  // namespace

// Frame built by SecExceptionCommon: pushal's registers, then the vector, the error code and what the
// processor pushed.
struct SEC_EXCEPTION_FRAME {
  UINT32 Edi, Esi, Ebp, Esp, Ebx, Edx, Ecx, Eax;
  UINT32 Vector;
  UINT32 ErrorCode;
  UINT32 Eip;
  UINT32 Cs;
  UINT32 Eflags;
};

extern "C" [[noreturn]] void SecExceptionHandler(const SEC_EXCEPTION_FRAME* f) {
  char line[160];
  board::TextBuffer t(line, sizeof(line));
  t.Str("\nCPU exception ").Hex(f->Vector, 2).Str(" at EIP ").Hex(f->Eip, 8).Str(", error code ").Hex(f->ErrorCode);
  t.Str(", EAX ").Hex(f->Eax, 8).Str(" ESP ").Hex(f->Esp + 20, 8).Str("\n");
  Say(t.Text());
  hw::CpuDeadLoop();
}

extern "C" [[noreturn]] void SecMain() {
  board::Com1Init();
  SetUpIdt();
  Say("SEC: 32-bit flat mode\n");

  const UINT8* fv = nullptr;
  UINT32 fvLength = 0;
  EFI_STATUS s = sec::FindBootVolume(reinterpret_cast<const UINT8*>(kVolumeAreaBase), kVolumeAreaSize, &fv, &fvLength);
  if (s != EFI_SUCCESS) Fail("no boot firmware volume ends at 4 GiB", s);
  sec::FOUND_FILE core;
  s = sec::FindFileOfType(fv, fvLength, EFI_FV_FILETYPE_PEI_CORE, &core);
  if (s != EFI_SUCCESS) Fail("no PEI core file in the boot firmware volume", s);
  sec::FOUND_IMAGE image;
  s = sec::FindImageSection(core, &image);
  if (s != EFI_SUCCESS) Fail("no TE or PE32 section in the PEI core file", s);
  UINTN entry = 0;
  s = sec::ImageEntryPoint(image, UINTN(image.Image), &entry);
  if (s != EFI_SUCCESS) Fail("PEI core image cannot run in place", s);

  auto* handOff = reinterpret_cast<EFI_SEC_PEI_HAND_OFF*>(UINTN(TEMP_RAM_HANDOFF));
  handOff->DataSize = sizeof(EFI_SEC_PEI_HAND_OFF);
  handOff->BootFirmwareVolumeBase = const_cast<UINT8*>(fv);
  handOff->BootFirmwareVolumeSize = fvLength;
  handOff->TemporaryRamBase = reinterpret_cast<VOID*>(UINTN(TEMP_RAM_BASE));
  handOff->TemporaryRamSize = TEMP_RAM_SIZE;
  handOff->PeiTemporaryRamBase = reinterpret_cast<VOID*>(UINTN(TEMP_RAM_HOB_BASE));
  handOff->PeiTemporaryRamSize = TEMP_RAM_HOB_SIZE;
  handOff->StackBase = reinterpret_cast<VOID*>(UINTN(TEMP_RAM_STACK_BASE));
  handOff->StackSize = TEMP_RAM_STACK_SIZE;

  char line[160];
  board::TextBuffer t(line, sizeof(line));
  t.Str("SEC: boot volume ").Hex(UINTN(fv), 8).Str(" size ").Hex(fvLength).Str("\n");
  Say(t.Text());
  board::TextBuffer u(line, sizeof(line));
  u.Str("SEC: PEI core ").Str(image.SectionType == EFI_SECTION_TE ? "TE" : "PE32").Str(" image at ");
  UINT64 base = image.SectionType == EFI_SECTION_TE ? Get64(image.Image + 16) : UINTN(image.Image);
  u.Hex(UINTN(image.Image), 8).Str(", load base ").Hex(base, 8).Str(", entry ").Hex(entry, 8).Str("\n");
  Say(u.Text());

  s = reinterpret_cast<PEI_CORE_ENTRY>(entry)(handOff, nullptr);
  Fail("PEI core returned", s);
}
