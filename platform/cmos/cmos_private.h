// SPDX-License-Identifier: MIT
// What the CMOS manager's files share among themselves: the defaults buffer and the platform hooks.
#pragma once

#include "pi/cmos_manager.h"

// Makes the record's defaults table a writable copy in the HOB list unless it already is one (a
// table in flash is never written). EFI_OUT_OF_RESOURCES when there is no room for the copy.
EFI_STATUS CmosEnsureWritableDefaults(CMOS_MANAGER* Manager);
// Whether Table..Table+Count lies inside the current HOB list (pool and HOBs are writable memory).
BOOLEAN CmosInHobList(CONST EFI_PEI_SERVICES** PeiServices, const VOID* Table, UINTN Bytes);

// A platform hook: a test of the platform and the status bit it decides.
typedef BOOLEAN (*CMOS_HOOK_TEST)(CONST EFI_PEI_SERVICES** PeiServices);
struct CMOS_HOOK {
  CMOS_HOOK_TEST Test;
  UINT32 Bit;
  BOOLEAN ClearWhenFalse;  // otherwise the bit is only ever set
};
// In the order CreateCmosManager runs them: battery, first boot, first-boot policy, bootstrap processor.
extern const CMOS_HOOK CmosPlatformHooks[];
extern const UINT32 kCmosPlatformHookCount;
// The power-loss hook: TRUE while the chipset reports the clock's power as good.
BOOLEAN CmosPowerGoodHook(CONST EFI_PEI_SERVICES** PeiServices);

BOOLEAN CmosBatteryGoodHook(CONST EFI_PEI_SERVICES** PeiServices);
BOOLEAN CmosFirstBootHook(CONST EFI_PEI_SERVICES** PeiServices);
BOOLEAN CmosLoadOnFirstBootPolicy(CONST EFI_PEI_SERVICES** PeiServices);
BOOLEAN CmosBootProcessorHook(CONST EFI_PEI_SERVICES** PeiServices);
