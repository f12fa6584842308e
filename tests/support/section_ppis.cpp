// SPDX-License-Identifier: MIT
// Section PPIs for volume and section tests.
#include "tests/support/section_ppis.h"

#include "pi/fv.h"

namespace fvtest {

namespace {

// Serves section extraction and stored-section decompression through C-style PPIs whose static
// functions reach their C++ object by an owner pointer kept beside the PPI. Output copies are held
// in outputs_, so buffers from earlier calls stay valid as long as the object does; echo mode
// returns the input instead.
uint32_t SectionSize(const VOID* section) { return Size24(static_cast<const UINT8*>(section)); }

}  // namespace

// The record stores this, so the object must stay at its address while its PPI is in use.
ExtractionPpi::ExtractionPpi() : record_{{Extract}, this} {}

EFI_STATUS EFIAPI ExtractionPpi::Extract(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* This, CONST VOID* InputSection,
                                         VOID** OutputBuffer, UINTN* OutputSize, UINT32* AuthenticationStatus) {
  // Works because ppi is the first member of Record; a copy of the PPI alone would have no owner
  // behind it.
  ExtractionPpi* self = reinterpret_cast<const Record*>(This)->owner;
  ++self->calls;
  if (EfiError(self->result)) return self->result;
  if (self->echo) {
    *OutputBuffer = const_cast<VOID*>(InputSection);
    *OutputSize = SectionSize(InputSection);
  } else {
    auto* in = static_cast<const UINT8*>(InputSection);
    // DataOffset is little-endian after the 4-byte header and 16-byte GUID: bytes 18 00 start the
    // copy at 24.
    UINT16 dataOffset = UINT16(in[20] | (in[21] << 8));
    uint32_t size = SectionSize(InputSection);
    // An offset equal to the size passes and yields an empty output.
    if (dataOffset > size) return EFI_VOLUME_CORRUPTED;
    auto out = std::make_unique<std::vector<UINT8>>(in + dataOffset, in + size);
    *OutputBuffer = out->data();
    *OutputSize = out->size();
    self->outputs_.push_back(std::move(out));
  }
  *AuthenticationStatus = self->authenticationStatus;
  return EFI_SUCCESS;
}

DecompressPpi::DecompressPpi() : record_{{Decompress}, this} {}

EFI_STATUS EFIAPI DecompressPpi::Decompress(CONST EFI_PEI_DECOMPRESS_PPI* This, CONST EFI_COMPRESSION_SECTION* InputSection,
                                            VOID** OutputBuffer, UINTN* OutputSize) {
  DecompressPpi* self = reinterpret_cast<const Record*>(This)->owner;
  ++self->calls;
  auto* in = reinterpret_cast<const UINT8*>(InputSection);
  // The type byte follows the 4-byte section header and the 4-byte uncompressed length.
  if (in[8] != EFI_NOT_COMPRESSED) return EFI_UNSUPPORTED;
  uint32_t size = SectionSize(InputSection);
  auto out = std::make_unique<std::vector<UINT8>>(in + kCompressionSectionHeaderSize, in + size);
  *OutputBuffer = out->data();
  *OutputSize = out->size();
  self->outputs_.push_back(std::move(out));
  return EFI_SUCCESS;
}

}  // namespace fvtest
