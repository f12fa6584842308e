// SPDX-License-Identifier: MIT
// What the test PEIM publishes and what its pointer tables must yield once relocated; shared by the
// PEIM (freestanding) and the hosted tests that load it.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

// The PPI the test PEIM installs.
inline constexpr EFI_GUID gKeelTestPeimPpiGuid = EfiGuid(0x6B1E7C42, 0x0D3A, 0x4F95, 0x9A2C51E8B07D3F64);

typedef UINT32(EFIAPI* TEST_PEIM_OPERATION)(UINT32 value);

struct TEST_PEIM_PPI {
  // Runs the value through the PEIM's table of operations, in table order.
  TEST_PEIM_OPERATION Apply;
  // A table of string pointers: its entries are only right after relocation.
  const CHAR8* const* Names;
  UINT32 NameCount;
  // The services pointer the entry point was called with.
  UINT32 Reserved;
};

// Port and value the PEIM writes through the services table's CPU I/O PPI, and the progress code it
// reports.
constexpr UINT16 kTestPeimPort = 0x80;
constexpr UINT8 kTestPeimPostCode = 0x5A;
constexpr UINT32 kTestPeimProgressCode = 0x0003100F;

// The operations in table order: add 7, multiply by 3, exclusive-or 0x55AA, rotate left by 5.
constexpr UINT32 TestPeimApply(UINT32 v) {
  v = v + 7;
  v = v * 3;
  v = v ^ 0x55AA;
  return (v << 5) | (v >> 27);
}

inline constexpr const char* kTestPeimNames[] = {"alpha", "beta", "gamma", "delta"};
