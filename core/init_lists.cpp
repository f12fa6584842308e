// SPDX-License-Identifier: MIT
// The built-in modules CoreMain starts, in order: PreMemInitList on the first entry, PostMemInitList
// after the move into permanent memory. Each slot's comment names the module that belongs there; a
// module is added by putting its entry point at its slot, above the terminator.
#include "core/main.h"
#include "flash/flash_layout.h"
#include "flash/recovery.h"
#include "image/decompress/decompress.h"
#include "image/dxe_ipl/dxe_ipl.h"
#include "platform/board.h"
#include "platform/cmos/cmos_manager.h"
#include "platform/cpu_io.h"
#include "platform/pci.h"
#include "statuscode/status_code.h"
#include "variable/numbered_variable.h"
#include "variable/platform_data.h"

constexpr EFI_PEIM_ENTRY_POINT2 PreMemInitList[] = {
    BoardEarlyInit,  // 1. board early initialisation (LPC decode, Super I/O, board controller)
    PlatformDataEntry,  // 2. platform data publisher
    CpuIoPreMemEntry,  // 3. CPU I/O PPI
    PciCfgPreMemEntry,  // 4. PCI configuration PPI
    NumberedVariableEntry,  // 5. numbered-variable service
    // 6. read-only variable PPIs
    // 7. capsule-update detection
    ItemListEntry,  // 8. item-list PPI
    CmosManagerPreMemEntry,  // 9. CMOS manager
    StatusCodeEntry,  // 10. Status Code PPI
    FlashLayoutPreMemEntry,  // 11. pre-memory firmware-volume publication
    PciRegisterTableEntry,  // 12. PCI register-table PPI
    nullptr,
};

constexpr EFI_PEIM_ENTRY_POINT2 PostMemInitList[] = {
    DxeIplPpiEntry,  // 1. DXE IPL PPI
    InstallDecompressPpi,  // 2. Decompress PPI
    CpuIoPostMemEntry,  // 3. CPU I/O PPI, again
    PciCfgPostMemEntry,  // 4. PCI configuration PPI, again
    CmosManagerPostMemEntry,  // 5. CMOS manager, post-memory step
    FlashLayoutPostMemEntry,  // 6. post-memory firmware-volume publication
    nullptr,
};
