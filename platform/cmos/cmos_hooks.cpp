// SPDX-License-Identifier: MIT
// The CMOS manager's platform hooks: battery, first boot, the first-boot policy, the bootstrap
// processor, and the clock's power as the chipset reports it.
#include "core/primitives.h"
#include "pi/guids.h"
#include "pi/read_only_variable.h"
#include "platform/cmos/cmos_io.h"
#include "platform/cmos/cmos_private.h"
#include "platform/pci.h"

namespace {

constexpr UINT32 kApicBaseMsr = 0x1B;
constexpr UINT64 kApicBaseBsp = UINT64(1) << 8;

// GEN_PMCON_3 of the LPC bridge: bit 2 is set when the RTC lost its power.
constexpr UINT16 kGenPmCon3 = 0xA4;
constexpr UINT8 kRtcPowerFailed = 0x04;

// "MonotonicCounter" is a 64-bit counter; the buffer leaves room for a little more.
constexpr UINTN kMonotonicCounterRoom = 12;
constexpr CHAR16 kMonotonicCounterName[] = u"MonotonicCounter";

}  // namespace

BOOLEAN CmosBatteryGoodHook(CONST EFI_PEI_SERVICES** PeiServices) {
  return (CmosIndexRead8(kRtcIndexPort, kRtcDataPort, kRtcRegisterD | kRtcNmiDisable) & kRtcValidRamAndTime) != 0;
}

BOOLEAN CmosFirstBootHook(CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  if (EfiError((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariablePpiGuid, 0, &descriptor, &ppi)) ||
      ppi == nullptr)
    return TRUE;
  auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(ppi);
  if (variables->PeiGetVariable == nullptr) return TRUE;
  UINT8 counter[kMonotonicCounterRoom];
  UINTN size = sizeof(counter);
  return EfiError(variables->PeiGetVariable(PeiServices, kMonotonicCounterName, &gEfiGlobalVariableGuid, nullptr,
                                            &size, counter));
}

BOOLEAN CmosLoadOnFirstBootPolicy(CONST EFI_PEI_SERVICES** PeiServices) { return TRUE; }

BOOLEAN CmosBootProcessorHook(CONST EFI_PEI_SERVICES** PeiServices) {
  return (ReadMsr(kApicBaseMsr) & kApicBaseBsp) != 0;
}

BOOLEAN CmosPowerGoodHook(CONST EFI_PEI_SERVICES** PeiServices) {
  return (PciRead8(kLpcBus, kLpcDevice, kLpcFunction, kGenPmCon3) & kRtcPowerFailed) == 0;
}

constexpr CMOS_HOOK CmosPlatformHooks[] = {
    {CmosBatteryGoodHook, CMOS_STATUS_BATTERY_GOOD, TRUE},
    {CmosFirstBootHook, CMOS_STATUS_FIRST_BOOT, FALSE},
    {CmosLoadOnFirstBootPolicy, CMOS_STATUS_LOAD_ON_FIRST_BOOT, FALSE},
    {CmosBootProcessorHook, CMOS_STATUS_BSP, FALSE},
};
constexpr UINT32 kCmosPlatformHookCount = sizeof(CmosPlatformHooks) / sizeof(CmosPlatformHooks[0]);
