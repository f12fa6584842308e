// SPDX-License-Identifier: MIT
// The built-in modules CoreMain starts, in order: PreMemInitList on the first entry, PostMemInitList
// after the move into permanent memory. Each slot's comment names the module that belongs there; a
// module is added by putting its entry point at its slot, above the terminator.
#include "core/main.h"
#include "image/decompress/decompress.h"

constexpr EFI_PEIM_ENTRY_POINT2 PreMemInitList[] = {
    // 1. board early initialisation (LPC decode, Super I/O, board controller)
    // 2. platform data publisher
    // 3. CPU I/O PPI
    // 4. PCI configuration PPI
    // 5. numbered-variable service
    // 6. read-only variable PPIs
    // 7. capsule-update detection
    // 8. item-list PPI
    // 9. CMOS manager
    // 10. Status Code PPI
    // 11. pre-memory firmware-volume publication
    // 12. PCI register-table PPI
    nullptr,
};

constexpr EFI_PEIM_ENTRY_POINT2 PostMemInitList[] = {
    // 1. DXE IPL PPI
    InstallDecompressPpi,  // 2. Decompress PPI
    // 3. CPU I/O PPI, again
    // 4. PCI configuration PPI, again
    // 5. CMOS manager, post-memory step
    // 6. post-memory firmware-volume publication
    nullptr,
};
