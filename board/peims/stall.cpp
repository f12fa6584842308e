// SPDX-License-Identifier: MIT
// Stall PPI of the q35 board on the ACPI power-management timer of the ICH9 LPC bridge: 3.579545 MHz,
// 24 bits, free running. The PEIM opens the ACPI I/O block when nobody has, checks that the timer
// runs, installs the PPI and asks to run again from memory, where it reinstalls the PPI on its RAM
// copy so that later stalls do not execute from flash.
#include "board/lib/log.h"
#include "board/q35/ich9.h"
#include "pi/guids.h"
#include "pi/status_code.h"
#include "platform/hw/hw.h"
#include "platform/hw/pci_config.h"

namespace {

// A timer that does not change over this many reads is taken as stopped; the stall then fails
// instead of waiting forever.
constexpr UINT32 kStuckTimerReads = 1000000;

UINT16 TimerPort() {
  UINT32 pmBase = hw::PciConfigRead32(q35::kLpcBus, q35::kLpcDev, q35::kLpcFn, q35::kLpcPmBase) & q35::kPmBaseMask;
  return UINT16(pmBase + q35::kPm1TimerOffset);
}

UINT32 ReadTimer(UINT16 port) { return hw::In32(port) & q35::kPmTimerMask; }

// Timer ticks for a number of microseconds, rounded up: us * 3579545 / 10^6.
UINT64 TicksFor(UINTN microseconds) {
  UINT64 product = UINT64(microseconds) * q35::kPmTimerHz;
  return product / 1000000 + (product % 1000000 != 0 ? 1 : 0);
}

EFI_STATUS EFIAPI Stall(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_STALL_PPI* This, UINTN Microseconds) {
  UINT16 port = TimerPort();
  UINT64 want = TicksFor(Microseconds);
  UINT64 elapsed = 0;
  UINT32 last = ReadTimer(port);
  UINT32 unchanged = 0;
  while (elapsed < want) {
    UINT32 now = ReadTimer(port);
    if (now == last) {
      if (++unchanged >= kStuckTimerReads) return EFI_DEVICE_ERROR;
      continue;
    }
    unchanged = 0;
    elapsed += (now - last) & q35::kPmTimerMask;
    last = now;
  }
  return EFI_SUCCESS;
}

constexpr EFI_PEI_STALL_PPI kStallPpi = {1, Stall};
constexpr EFI_PEI_PPI_DESCRIPTOR kStallDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiStallPpiGuid),
    const_cast<EFI_PEI_STALL_PPI*>(&kStallPpi)};

// Opens the ACPI I/O block at the default base unless it is already decoded somewhere.
void EnablePmTimer() {
  UINT8 cntl = hw::PciConfigRead8(q35::kLpcBus, q35::kLpcDev, q35::kLpcFn, q35::kLpcAcpiCntl);
  UINT32 base = hw::PciConfigRead32(q35::kLpcBus, q35::kLpcDev, q35::kLpcFn, q35::kLpcPmBase) & q35::kPmBaseMask;
  if ((cntl & q35::kAcpiEnable) != 0 && base != 0) return;
  hw::PciConfigWrite32(q35::kLpcBus, q35::kLpcDev, q35::kLpcFn, q35::kLpcPmBase, q35::kDefaultPmBase | 1);
  hw::PciConfigWrite8(q35::kLpcBus, q35::kLpcDev, q35::kLpcFn, q35::kLpcAcpiCntl, UINT8(cntl | q35::kAcpiEnable));
}

// The flash part is mapped from 0xFFA00000 up to 4 GiB; anywhere else this PEIM runs from a RAM copy.
bool RunsInFlash() { return UINTN(&Stall) >= 0xFFA00000; }

bool TimerRuns(UINT16 port) {
  UINT32 first = ReadTimer(port);
  for (UINT32 i = 0; i < kStuckTimerReads; ++i)
    if (ReadTimer(port) != first) return true;
  return false;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StallPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  board::Line line(PeiServices);
  EFI_PEI_PPI_DESCRIPTOR* installed = nullptr;
  VOID* ppi = nullptr;
  EFI_STATUS s = (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, &installed, &ppi);
  if (!EfiError(s) && !RunsInFlash()) {
    // Running again, from memory: hand the PPI over to this copy.
    s = (*PeiServices)->ReInstallPpi(PeiServices, installed, &kStallDescriptor);
    line.Str("Stall: running again from memory at ").Hex(UINTN(&StallPeimEntry), 8).Str(", PPI reinstalled: ");
    line.Str(EfiError(s) ? "failed\n" : "ok\n");
    line.Send();
    return s;
  }

  EnablePmTimer();
  UINT16 port = TimerPort();
  if (!TimerRuns(port)) {
    line.Str("Stall: ACPI PM timer at port ").Hex(port, 4).Str(" does not run; no Stall PPI\n");
    line.Send();
    return EFI_DEVICE_ERROR;
  }
  // Calibration check: the time-stamp counter across a 100 us stall (358 timer ticks, so the figure is
  // good to a third of a percent).
  UINT64 t0 = hw::ReadTsc();
  Stall(PeiServices, &kStallPpi, 100);
  UINT64 tscPer100Us = hw::ReadTsc() - t0;
  s = (*PeiServices)->InstallPpi(PeiServices, &kStallDescriptor);
  // A services table without the shadow service leaves the PPI running from flash; calling through an
  // empty slot would run whatever lies at address 0.
  EFI_STATUS shadow = EFI_UNSUPPORTED;
  if ((*PeiServices)->RegisterForShadow != nullptr) shadow = (*PeiServices)->RegisterForShadow(FileHandle);
  line.Str("Stall: running at ").Hex(UINTN(&StallPeimEntry), 8).Str(", ACPI PM timer at port ").Hex(port, 4);
  line.Str(", TSC ").Dec(UINT32(tscPer100Us / 100)).Str(" ticks/us, shadow ").Str(EfiError(shadow) ? "refused\n" : "requested\n");
  line.Send();
  return s;
}
