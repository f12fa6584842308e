// SPDX-License-Identifier: MIT
// Board early initialisation: opens the LPC windows, programs the Super I/O chip from its table and
// writes the board controller's register tables. Straight-line programming from constant tables.
#include "core/primitives.h"
#include "platform/board.h"
#include "platform/pci.h"

namespace {

constexpr LPC_DECODE_WINDOW kLpcWindows[] = {
    {0x2E, 2, 0, kLpcConfigPortOrGeneric},   // Super I/O configuration port 0x2E/0x2F
    {0x60, 0, 0, kLpcKeyboardFirst},         // keyboard controller
    {0xA00, 128, 0, kLpcConfigPortOrGeneric},  // generic range 0xA00-0xA7F: the board controller
};

constexpr UINT16 kIndex = 0x2E, kData = 0x2F;
constexpr UINT8 kWrite = 0xFF;  // AndMask of an entry that writes without reading

// Index port 0x2E, data port 0x2F; register 0x07 selects the logical device.
constexpr SIO_INIT_ENTRY SuperIoInitTable[] = {
    {kIndex, kWrite, 0x55},                           // enter configuration mode
    {kIndex, kWrite, 0x07}, {kData, kWrite, 0x3F},    // logical device 0x3F
    {kIndex, kWrite, 0x24}, {kData, 0xFB, 0x04},      // register 0x24: set bit 2, keep the others
    {kIndex, kWrite, 0x07}, {kData, kWrite, 0x0C},    // logical device 0x0C
    {kIndex, kWrite, 0x64}, {kData, kWrite, 0x0F},
    {kIndex, kWrite, 0x65}, {kData, kWrite, 0x80},
    {kIndex, kWrite, 0x66}, {kData, kWrite, 0x00},
    {kIndex, kWrite, 0x67}, {kData, kWrite, 0x0A},
    {kIndex, kWrite, 0x07}, {kData, kWrite, 0x0C},    // logical device 0x0C
    {kIndex, kWrite, 0x79}, {kData, kWrite, 0x81},
    {kIndex, kWrite, 0x7A}, {kData, kWrite, 0x60},
    {kIndex, kWrite, 0x7B}, {kData, kWrite, 0x00},
    {kIndex, kWrite, 0x41}, {kData, kWrite, 0x01},
    {kIndex, kWrite, 0x4C}, {kData, kWrite, 0x81},
    {kIndex, kWrite, 0x07}, {kData, kWrite, 0x01},    // logical device 0x01
    {kIndex, kWrite, 0x30}, {kData, kWrite, 0x01},    // activate
    {kIndex, kWrite, 0x07}, {kData, kWrite, 0x01},    // logical device 0x01
    {kIndex, kWrite, 0xF0}, {kData, kWrite, 0x00},
    {kIndex, kWrite, 0x07}, {kData, kWrite, 0x0C},    // logical device 0x0C
    {kIndex, kWrite, 0x70}, {kData, kWrite, 0x3F},
    {kIndex, kWrite, 0x71}, {kData, kWrite, 0x8A},
    {kIndex, kWrite, 0x72}, {kData, kWrite, 0x40},
    {kIndex, kWrite, 0x73}, {kData, kWrite, 0x0A},
    {0xA65, 0x00, 0x0F},                              // board-controller range: read, then write 0x0F
    {kIndex, kWrite, 0xAA},                           // leave configuration mode
};
static_assert(sizeof(SuperIoInitTable) / sizeof(SIO_INIT_ENTRY) == 47);

constexpr UINT8 kCommandTableA = 5, kCommandTableB = 3;

constexpr BOARD_REGISTER_ENTRY BoardRegisterTableA[] = {
    {0x08CC, 0x13, 0}, {0x08D0, 0x13, 0}, {0x088C, 0x10, 0}, {0x0890, 0x10, 0}, {0x0894, 0x10, 0},
    {0x0898, 0x12, 0}, {0x089C, 0x12, 0}, {0x08A0, 0x10, 0}, {0x08A4, 0x12, 0}, {0x08A8, 0x10, 0},
    {0x0820, 0x12, 0}, {0x0824, 0x12, 0}, {0x0878, 0x12, 0}, {0x0880, 0x12, 0}, {0x0884, 0x12, 0},
    {0x08E4, 0x12, 0}, {0x083C, 0x10, 0}, {0x0840, 0x10, 0}, {0x0844, 0x10, 0}, {0x0848, 0x10, 0},
    {0x084C, 0x10, 0}, {0x0850, 0x10, 0}, {0x0814, 0x13, 0}, {0x0950, 0x03, 0}, {0x1150, 0x01, 0},
};
static_assert(sizeof(BoardRegisterTableA) / sizeof(BOARD_REGISTER_ENTRY) == 25);

constexpr BOARD_REGISTER_ENTRY BoardRegisterTableB[] = {
    {0x00F8, 0x10, 0}, {0x00F9, 0x00, 0}, {0x00F0, 0x30, 0}, {0x00FA, 0x00, 0}, {0x00FB, 0x00, 0},
    {0x00EA, 0x00, 0}, {0x00EB, 0x00, 0}, {0x00EF, 0x7C, 0}, {0x0005, 0x0F, 0}, {0x0014, 0x00, 0},
    {0x0018, 0x2F, 0}, {0x0019, 0x2F, 0}, {0x001A, 0x2F, 0}, {0x001B, 0x2F, 0},
};
static_assert(sizeof(BoardRegisterTableB) / sizeof(BOARD_REGISTER_ENTRY) == 14);

struct FINAL_WRITE {
  BOARD_REGISTER_ENTRY Entry;
  UINT8 Command;
};
constexpr FINAL_WRITE kFinalWrites[] = {
    {{0x000B, 0x01, 0}, 3},
    {{0x003F, 0x32, 0}, 9},
    {{0x000B, 0x03, 0}, 3},
    {{0x0581, 0xFF, 0}, 3},
};

void ApplySuperIoTable() {
  for (const SIO_INIT_ENTRY& e : SuperIoInitTable) {
    UINT8 v = e.OrValue;
    if (e.AndMask != kWrite) v = UINT8((IoRead8(e.Port) & e.AndMask) | e.OrValue);
    IoWrite8(e.Port, v);
  }
}

template <UINTN N>
EFI_STATUS WriteBoardTable(const BOARD_REGISTER_ENTRY (&table)[N], UINT8 command) {
  EFI_STATUS s = EFI_SUCCESS;
  for (const BOARD_REGISTER_ENTRY& e : table)
    s = BoardControllerAccess(e.Register, const_cast<UINT8*>(&e.Data), command);
  return s;
}

}  // namespace

EFI_STATUS BoardControllerAccess(UINT16 Register, VOID* Data, UINT8 Command) {
  bool write = Command & 1;
  IoWrite8(kBcStatus, IoRead8(kBcStatus));  // acknowledge what the last transaction left
  IoWrite8(kBcSetup, 0x00);
  IoWrite8(kBcMode, 0x80);
  IoWrite8(kBcData, Command);
  IoWrite8(kBcCount, 0x01);
  IoWrite8(kBcSetup, 0x04);
  if (write) IoWrite8(kBcData, *static_cast<const UINT8*>(Data));
  IoWrite8(kBcRegisterLow, UINT8(Register));
  IoWrite8(kBcRegisterHigh, UINT8(Register >> 8));
  IoWrite8(kBcControl, 0x01);
  // A controller that never finishes costs kBcDonePolls status reads, then the mailbox is closed.
  bool done = false;
  for (UINT32 poll = 0; poll < kBcDonePolls && !done; ++poll) done = IoRead8(kBcStatus) & kBcStatusDone;
  IoWrite8(kBcClose, 0x31);
  IoWrite8(kBcControl, 0xC0);
  if (!write) {
    UINT16 value = done ? IoRead8(kBcData) : 0;
    CopyMem(Data, &value, sizeof(value));
  }
  return done ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS EFIAPI BoardEarlyInit(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  for (const LPC_DECODE_WINDOW& w : kLpcWindows) SetLpcDecode(w.Base, w.SizeOrIndex, w.Type);
  ApplySuperIoTable();
  WriteBoardTable(BoardRegisterTableA, kCommandTableA);
  WriteBoardTable(BoardRegisterTableB, kCommandTableB);
  EFI_STATUS s = EFI_SUCCESS;
  for (const FINAL_WRITE& f : kFinalWrites)
    s = BoardControllerAccess(f.Entry.Register, const_cast<UINT8*>(&f.Entry.Data), f.Command);
  return s;
}
