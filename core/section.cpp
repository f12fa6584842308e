// SPDX-License-Identifier: MIT
// The recursive section search: plain sections in place, encapsulations through the PPIs that expand them.
#include "core/ffs.h"
#include "core/fv.h"
#include "core/primitives.h"
#include "pi/decompress.h"
#include "pi/guided_section.h"
#include "pi/guids.h"

namespace {

// Sections follow each other at 4-byte alignment.
constexpr UINT64 AlignSection(UINT64 size) { return (size + 3) & ~UINT64(3); }

// The smallest sections that hold the fields their expansion reads, after the common header (4 bytes,
// or 8 in the extended form); the definition GUID comes right after that header.
constexpr UINT32 kGuidedFieldsSize = sizeof(EFI_GUID_DEFINED_SECTION) - kSectionHeaderSize;
constexpr UINT32 kCompressionFieldsSize = kCompressionSectionHeaderSize - kSectionHeaderSize;

// PPIs the foundation knows to have other interfaces. A GUID-defined section that names one of them is
// never handed to it: its first member would be called with the extraction's arguments.
constexpr EFI_GUID kNotExtractionGuids[] = {
    gEfiPeiDecompressPpiGuid,    gEfiPeiLoadFilePpiGuid,           gEfiDxeIplPpiGuid,
    gEfiPeiStatusCodePpiGuid,    gEfiPeiResetPpiGuid,              gEfiPeiSecurity2PpiGuid,
    gEfiPeiFirmwareVolumeInfoPpiGuid, gEfiPeiLastLoadedImagePpiGuid, gEfiPeiMemoryDiscoveredPpiGuid,
    gPerformanceHobGuid,
};

BOOLEAN IsKnownOtherPpi(const EFI_GUID* guid) {
  for (const EFI_GUID& other : kNotExtractionGuids)
    if (CompareGuid(guid, &other)) return TRUE;
  return FALSE;
}

VOID* LocateInterface(const EFI_PEI_SERVICES** services, const EFI_GUID* guid) {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  if (EfiError((*services)->LocatePpi(services, guid, 0, &descriptor, &ppi))) return nullptr;
  return ppi;
}

EFI_STATUS Search(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, const UINT8* sections,
                  UINT64 total, VOID** data, FOUND_SECTION* found, UINT32* authenticationStatus, UINT32 depth);

// Expands one encapsulation section. EFI_NOT_FOUND when no PPI expands it (the caller goes on with the
// next section); otherwise the result of searching the expansion, which ends the enclosing scan.
EFI_STATUS Expand(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, const UINT8* section,
                  UINT32 header, UINT32 size, VOID** data, FOUND_SECTION* found, UINT32* authenticationStatus,
                  UINT32 depth, BOOLEAN* expanded) {
  *expanded = FALSE;
  VOID* output = nullptr;
  UINTN outputSize = 0;
  UINT32 sectionType = section[3];
  if (sectionType == EFI_SECTION_GUID_DEFINED) {
    if (size < header + kGuidedFieldsSize) return EFI_VOLUME_CORRUPTED;
    EFI_GUID definition;  // aligned copy of a field flash may leave unaligned
    CopyMem(&definition, const_cast<UINT8*>(section + header), sizeof(definition));
    if (IsKnownOtherPpi(&definition)) return EFI_NOT_FOUND;
    auto* ppi = static_cast<EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI*>(LocateInterface(services, &definition));
    if (ppi == nullptr) return EFI_NOT_FOUND;
    if (depth >= kMaxSectionNesting) return EFI_VOLUME_CORRUPTED;
    UINT32 extractionStatus = 0;
    if (EfiError(ppi->ExtractSection(ppi, section, &output, &outputSize, &extractionStatus))) return EFI_NOT_FOUND;
    if (authenticationStatus != nullptr) *authenticationStatus |= extractionStatus;
  } else {
    if (size < header + kCompressionFieldsSize) return EFI_VOLUME_CORRUPTED;
    auto* ppi = static_cast<EFI_PEI_DECOMPRESS_PPI*>(LocateInterface(services, &gEfiPeiDecompressPpiGuid));
    if (ppi == nullptr) return EFI_NOT_FOUND;
    if (depth >= kMaxSectionNesting) return EFI_VOLUME_CORRUPTED;
    if (EfiError(ppi->Decompress(ppi, reinterpret_cast<const EFI_COMPRESSION_SECTION*>(section), &output,
                                 &outputSize)))
      return EFI_NOT_FOUND;
  }
  if (output == nullptr && outputSize != 0) return EFI_NOT_FOUND;  // a PPI that produced nothing usable
  *expanded = TRUE;
  return Search(services, type, static_cast<const UINT8*>(output), outputSize, data, found,
                authenticationStatus, depth + 1);
}

EFI_STATUS Search(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, const UINT8* sections,
                  UINT64 total, VOID** data, FOUND_SECTION* found, UINT32* authenticationStatus, UINT32 depth) {
  // Every step moves forward by at least one header, so the walk ends.
  for (UINT64 off = 0; off < total;) {
    const UINT8* section = sections + off;
    UINT32 header, size;
    EFI_STATUS status = ReadSectionSize(section, total - off, &header, &size);
    if (EfiError(status)) return status;
    UINT8 sectionType = section[3];
    if (sectionType == type) {
      *data = const_cast<UINT8*>(section + header);
      if (found != nullptr) {
        found->Header = section;
        found->HeaderSize = header;
        found->DataSize = size - header;
      }
      return EFI_SUCCESS;
    }
    if (sectionType == EFI_SECTION_GUID_DEFINED || sectionType == EFI_SECTION_COMPRESSION) {
      BOOLEAN expanded;
      status = Expand(services, type, section, header, size, data, found, authenticationStatus, depth, &expanded);
      if (expanded || status != EFI_NOT_FOUND) return status;
    }
    off += AlignSection(size);
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS FindSectionInList(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, const VOID* sections,
                             UINTN size, VOID** data, UINT32* authenticationStatus, FOUND_SECTION* found) {
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  if (authenticationStatus != nullptr) *authenticationStatus = 0;
  if (size == 0) return EFI_NOT_FOUND;
  if (sections == nullptr || services == nullptr) return EFI_INVALID_PARAMETER;
  return Search(services, type, BytesOf(sections), size, data, found, authenticationStatus, 0);
}
