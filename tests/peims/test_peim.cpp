// SPDX-License-Identifier: MIT
// A PEIM for the image tests: tables of function and string pointers that are right only once its base
// relocations are applied, a PPI that uses them, and an entry point that reaches the hardware only
// through the services table (CPU I/O PPI, status code) and installs the PPI.
#include "pi/cpu_io.h"
#include "tests/peims/test_peim.h"

namespace {

UINT32 EFIAPI Add7(UINT32 v) { return v + 7; }
UINT32 EFIAPI Times3(UINT32 v) { return v * 3; }
UINT32 EFIAPI Flip(UINT32 v) { return v ^ 0x55AA; }
UINT32 EFIAPI Rotate5(UINT32 v) { return (v << 5) | (v >> 27); }

// Pointer tables: each entry is an absolute address, patched by a HIGHLOW relocation.
constexpr TEST_PEIM_OPERATION kOperations[] = {Add7, Times3, Flip, Rotate5};
constexpr const CHAR8* kNames[] = {"alpha", "beta", "gamma", "delta"};

UINT32 EFIAPI Apply(UINT32 value) {
  for (TEST_PEIM_OPERATION op : kOperations) value = op(value);
  return value;
}

constexpr TEST_PEIM_PPI kPpi = {Apply, kNames, sizeof(kNames) / sizeof(kNames[0]), 0};
constexpr EFI_PEI_PPI_DESCRIPTOR kDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID*>(&gKeelTestPeimPpiGuid),
    const_cast<TEST_PEIM_PPI*>(&kPpi)};

}  // namespace

extern "C" EFI_STATUS EFIAPI TestPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  const EFI_PEI_SERVICES* services = *PeiServices;
  if (services->CpuIo != nullptr) {
    services->CpuIo->IoWrite8(PeiServices, services->CpuIo, kTestPeimPort, kTestPeimPostCode);
  }
  services->ReportStatusCode(PeiServices, 0x00000001 /*progress*/, kTestPeimProgressCode, 0, nullptr, nullptr);
  return services->InstallPpi(PeiServices, &kDescriptor);
}
