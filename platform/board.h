// SPDX-License-Identifier: MIT
// Board early initialisation: LPC decode windows, the Super I/O programming and the board controller's
// register tables, and the board controller mailbox.
#pragma once

#include "pi/pei_services.h"

// One LPC window for SetLpcDecode.
struct LPC_DECODE_WINDOW {
  UINT16 Base;
  UINT8 SizeOrIndex;
  UINT8 Unused;
  UINT32 Type;
};

// One Super I/O step: AndMask 0xFF writes OrValue; any other mask reads Port, ANDs, ORs and writes back.
struct SIO_INIT_ENTRY {
  UINT16 Port;
  UINT8 AndMask;
  UINT8 OrValue;
};

// One board controller register write.
struct BOARD_REGISTER_ENTRY {
  UINT16 Register;
  UINT8 Data;
  UINT8 Unused;
};

static_assert(sizeof(LPC_DECODE_WINDOW) == 8);
static_assert(KEEL_OFFSET_OF(LPC_DECODE_WINDOW, Type) == 4);
static_assert(sizeof(SIO_INIT_ENTRY) == 4);
static_assert(sizeof(BOARD_REGISTER_ENTRY) == 4);

// The board controller mailbox.
constexpr UINT16 kBcControl = 0xA00;
constexpr UINT16 kBcStatus = 0xA01;
constexpr UINT16 kBcSetup = 0xA02;
constexpr UINT16 kBcMode = 0xA03;
constexpr UINT16 kBcData = 0xA04;
constexpr UINT16 kBcCount = 0xA05;
constexpr UINT16 kBcRegisterLow = 0xA06;
constexpr UINT16 kBcRegisterHigh = 0xA07;
constexpr UINT16 kBcClose = 0xA08;
constexpr UINT8 kBcStatusDone = 0x01;
// Status reads per transaction before it is given up.
constexpr UINT32 kBcDonePolls = 4095;

// Command bit 0 set: a one-byte write of *(UINT8*)Data; clear: a one-byte read stored zero-extended as
// 16 bits at Data. EFI_TIMEOUT when the controller never reports the transaction done (a read then
// stores 0); the mailbox is closed either way.
EFI_STATUS BoardControllerAccess(UINT16 Register, VOID* Data, UINT8 Command);

// Pre-memory init-list entry (the list's first). Returns the status of the last board controller write.
EFI_STATUS EFIAPI BoardEarlyInit(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
