// SPDX-License-Identifier: MIT
// ICH9 LPC bridge registers the board PEIMs use (Intel I/O Controller Hub 9 datasheet: LPC interface
// configuration, ACPI power-management I/O registers).
#pragma once

#include "pi/base.h"

namespace q35 {

constexpr UINT32 kLpcBus = 0, kLpcDev = 31, kLpcFn = 0;
constexpr UINT32 kLpcPmBase = 0x40;      // PMBASE: I/O base of the ACPI registers, bits 15:7
constexpr UINT32 kLpcAcpiCntl = 0x44;    // ACPI_CNTL: bit 7 enables decode of PMBASE
constexpr UINT8 kAcpiEnable = 0x80;
constexpr UINT16 kPmBaseMask = 0xFF80;
constexpr UINT16 kDefaultPmBase = 0x0600;  // where the board puts the ACPI block when nobody has
constexpr UINT16 kPm1TimerOffset = 0x08;   // PM1_TMR: 24-bit free-running counter
constexpr UINT32 kPmTimerHz = 3579545;
constexpr UINT32 kPmTimerMask = 0x00FFFFFF;

constexpr UINT16 kResetControl = 0xCF9;  // RST_CNT: bit 1 system reset, bit 2 reset CPU
constexpr UINT8 kResetSys = 0x02;
constexpr UINT8 kResetCpu = 0x04;

}  // namespace q35
