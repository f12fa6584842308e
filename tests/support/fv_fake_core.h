// SPDX-License-Identifier: MIT
// A minimal foundation instance for volume, section and dependency tests: a private record whose
// services table has the real file and volume services and a recording stand-in for the PPI services,
// with the services-pointer cell below a simulated IDT.
#pragma once

#include <memory>
#include <vector>

#include "core/private.h"
#include "pi/decompress.h"
#include "pi/guided_section.h"

namespace fvtest {

class FakeCore {
 public:
  FakeCore();
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  CORE_PRIVATE_DATA& Priv() { return *priv_; }
  const EFI_PEI_SERVICES** Services() { return ServicesOf(priv_.get()); }

  // Makes LocatePpi answer for this GUID (later additions are later instances).
  void AddPpi(const EFI_GUID& guid, void* ppi);

  // Every GUID LocatePpi was asked for, in order.
  std::vector<EFI_GUID> lookups;
  // Every notify descriptor NotifyPpi was given.
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifications;

 private:
  struct Entry {
    EFI_GUID guid;
    EFI_PEI_PPI_DESCRIPTOR descriptor;
  };
  static EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES** services, CONST EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi);
  static EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES** services, CONST EFI_PEI_NOTIFY_DESCRIPTOR* list);
  static FakeCore* current_;

  std::unique_ptr<CORE_PRIVATE_DATA> priv_;
  std::vector<std::unique_ptr<Entry>> ppis_;
  std::vector<UINT8> idt_;
};

// A GUIDed section extraction PPI: hands back a fresh copy of the bytes after DataOffset, so reads past
// the copy are caught. With echo set it hands back the section itself, an expansion that never ends.
class ExtractionPpi {
 public:
  ExtractionPpi();
  VOID* Ppi() { return &record_.ppi; }
  int calls = 0;
  EFI_STATUS result = EFI_SUCCESS;
  UINT32 authenticationStatus = 0;
  bool echo = false;

 private:
  struct Record {
    EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI ppi;
    ExtractionPpi* owner;
  };
  static EFI_STATUS EFIAPI Extract(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* This, CONST VOID* InputSection,
                                   VOID** OutputBuffer, UINTN* OutputSize, UINT32* AuthenticationStatus);
  Record record_;
  std::vector<std::unique_ptr<std::vector<UINT8>>> outputs_;
};

// A Decompress PPI for compression type 0 (stored): a fresh copy of the bytes after the 9-byte header.
class DecompressPpi {
 public:
  DecompressPpi();
  VOID* Ppi() { return &record_.ppi; }
  int calls = 0;

 private:
  struct Record {
    EFI_PEI_DECOMPRESS_PPI ppi;
    DecompressPpi* owner;
  };
  static EFI_STATUS EFIAPI Decompress(CONST EFI_PEI_DECOMPRESS_PPI* This, CONST EFI_COMPRESSION_SECTION* InputSection,
                                      VOID** OutputBuffer, UINTN* OutputSize);
  Record record_;
  std::vector<std::unique_ptr<std::vector<UINT8>>> outputs_;
};

}  // namespace fvtest
