// SPDX-License-Identifier: MIT
// Section PPIs for volume and section tests: a GUIDed section extraction PPI and a Decompress PPI for
// stored sections, each handing back fresh copies so that reads past them are caught.
#pragma once

#include <memory>
#include <vector>

#include "pi/decompress.h"
#include "pi/guided_section.h"

namespace fvtest {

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
