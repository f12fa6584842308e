// SPDX-License-Identifier: MIT
// The recursive section search: plain sections in place, encapsulations through the PPIs that expand them,
// GUID-defined sections that need no processing in place when no PPI expands them.
#include "core/ffs.h"
#include "core/fv.h"
#include "core/primitives.h"
#include "pi/decompress.h"
#include "pi/fv_info.h"
#include "pi/guided_section.h"
#include "pi/guids.h"

namespace {

// Sections follow each other at 4-byte alignment.
constexpr UINT64 AlignSection(UINT64 size) { return (size + 3) & ~UINT64(3); }

// The smallest sections that hold the fields their expansion reads, after the common header (4 bytes,
// or 8 in the extended form); the definition GUID comes right after that header, DataOffset and the
// attributes after the GUID.
constexpr UINT32 kGuidedFieldsSize = sizeof(EFI_GUID_DEFINED_SECTION) - kSectionHeaderSize;
constexpr UINT32 kCompressionFieldsSize = kCompressionSectionHeaderSize - kSectionHeaderSize;
constexpr UINT32 kDataOffsetField = KEEL_OFFSET_OF(EFI_GUID_DEFINED_SECTION, DataOffset) - kSectionHeaderSize;
constexpr UINT32 kGuidedAttributesField = KEEL_OFFSET_OF(EFI_GUID_DEFINED_SECTION, Attributes) - kSectionHeaderSize;

// A GUID-defined section with authentication data that nothing checked: signed, not tested.
constexpr UINT32 kUntestedSignature = EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;

// PPIs the foundation knows to have other interfaces. A GUID-defined section that names one of them is
// never handed to it: its first member would be called with the extraction's arguments.
constexpr EFI_GUID kNotExtractionGuids[] = {
    gEfiPeiDecompressPpiGuid,          gEfiPeiLoadFilePpiGuid,           gEfiDxeIplPpiGuid,
    gEfiPeiStatusCodePpiGuid,          gEfiPeiResetPpiGuid,              gEfiPeiSecurity2PpiGuid,
    gEfiPeiFirmwareVolumeInfoPpiGuid,  gEfiPeiFirmwareVolumeInfo2PpiGuid, gEfiPeiLastLoadedImagePpiGuid,
    gEfiPeiMemoryDiscoveredPpiGuid,    gPerformanceHobGuid,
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

// What one search looks for and how it goes on.
struct SECTION_QUERY {
  EFI_SECTION_TYPE Type;
  UINTN Skip;  // matches still to pass over before the one asked for
  // FALSE: a successful expansion ends the scan of the list that holds it (FfsFindSectionData). TRUE: the
  // scan goes on after it, so every section of the file is counted in order (FindSectionData3).
  BOOLEAN ScanPastExpansions;
  VOID** Data;
  FOUND_SECTION* Found;          // may be NULL
  UINT32* AuthenticationStatus;  // of the section found; may be NULL
};

EFI_STATUS Search(const EFI_PEI_SERVICES** services, SECTION_QUERY* q, const UINT8* sections, UINT64 total,
                  UINT32 authentication, UINT32 depth);

// Expands one encapsulation section (its common header `header` bytes long) into the stream it encloses.
// EFI_NOT_FOUND when nothing expands it (the caller goes on with the next section); EFI_VOLUME_CORRUPTED
// for a section too short for its fields, a DataOffset outside it, or nesting too deep.
EFI_STATUS Expand(const EFI_PEI_SERVICES** services, const UINT8* section, UINT32 header, UINT32 size, UINT32 depth,
                  const UINT8** stream, UINT64* length, UINT32* authentication) {
  VOID* output = nullptr;
  UINTN outputSize = 0;
  if (section[3] == EFI_SECTION_GUID_DEFINED) {
    if (size < header + kGuidedFieldsSize) return EFI_VOLUME_CORRUPTED;
    EFI_GUID definition;  // aligned copy of a field flash may leave unaligned
    CopyMem(&definition, const_cast<UINT8*>(section + header), sizeof(definition));
    const UINT16 dataOffset = Get16(section + header + kDataOffsetField);
    const UINT16 attributes = Get16(section + header + kGuidedAttributesField);
    auto* ppi = IsKnownOtherPpi(&definition)
                    ? nullptr
                    : static_cast<EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI*>(LocateInterface(services, &definition));
    if (ppi == nullptr) {
      // Without an extraction PPI only a section that needs no processing can be read: its enclosed
      // stream lies at DataOffset, as stored.
      if (attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) return EFI_NOT_FOUND;
      if (dataOffset < header + kGuidedFieldsSize || dataOffset > size) return EFI_VOLUME_CORRUPTED;
      if (depth >= kMaxSectionNesting) return EFI_VOLUME_CORRUPTED;
      if (attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) *authentication |= kUntestedSignature;
      *stream = section + dataOffset;
      *length = size - dataOffset;
      return EFI_SUCCESS;
    }
    if (depth >= kMaxSectionNesting) return EFI_VOLUME_CORRUPTED;
    UINT32 extractionStatus = 0;
    if (EfiError(ppi->ExtractSection(ppi, section, &output, &outputSize, &extractionStatus))) return EFI_NOT_FOUND;
    *authentication |= extractionStatus;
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
  *stream = static_cast<const UINT8*>(output);
  *length = outputSize;
  return EFI_SUCCESS;
}

EFI_STATUS Search(const EFI_PEI_SERVICES** services, SECTION_QUERY* q, const UINT8* sections, UINT64 total,
                  UINT32 authentication, UINT32 depth) {
  // Every step moves forward by at least one header, so the walk ends.
  for (UINT64 off = 0; off < total;) {
    const UINT8* section = sections + off;
    UINT32 header, size;
    EFI_STATUS status = ReadSectionSize(section, total - off, &header, &size);
    if (EfiError(status)) return status;
    UINT8 sectionType = section[3];
    if (sectionType == q->Type) {
      if (q->Skip == 0) {
        *q->Data = const_cast<UINT8*>(section + header);
        if (q->Found != nullptr) {
          q->Found->Header = section;
          q->Found->HeaderSize = header;
          q->Found->DataSize = size - header;
        }
        if (q->AuthenticationStatus != nullptr) *q->AuthenticationStatus = authentication;
        return EFI_SUCCESS;
      }
      --q->Skip;
    } else if (sectionType == EFI_SECTION_GUID_DEFINED || sectionType == EFI_SECTION_COMPRESSION) {
      const UINT8* stream = nullptr;
      UINT64 length = 0;
      UINT32 inner = authentication;
      status = Expand(services, section, header, size, depth, &stream, &length, &inner);
      if (status == EFI_SUCCESS) {
        status = Search(services, q, stream, length, inner, depth + 1);
        if (status != EFI_NOT_FOUND || !q->ScanPastExpansions) return status;
      } else if (status != EFI_NOT_FOUND) {
        return status;
      }
    }
    off += AlignSection(size);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS StartSearch(const EFI_PEI_SERVICES** services, SECTION_QUERY* q, const VOID* sections, UINTN size) {
  if (q->Data == nullptr) return EFI_INVALID_PARAMETER;
  *q->Data = nullptr;
  if (q->AuthenticationStatus != nullptr) *q->AuthenticationStatus = 0;
  if (size == 0) return EFI_NOT_FOUND;
  if (sections == nullptr || services == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = Search(services, q, BytesOf(sections), size, 0, 0);
  if (status != EFI_SUCCESS) *q->Data = nullptr;
  return status;
}

}  // namespace

EFI_STATUS FindSectionInList(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, const VOID* sections,
                             UINTN size, VOID** data, UINT32* authenticationStatus, FOUND_SECTION* found) {
  SECTION_QUERY q = {type, 0, FALSE, data, found, authenticationStatus};
  return StartSearch(services, &q, sections, size);
}

EFI_STATUS FindSectionInstance(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, UINTN instance,
                               const VOID* sections, UINTN size, VOID** data, UINT32* authenticationStatus) {
  SECTION_QUERY q = {type, instance, TRUE, data, nullptr, authenticationStatus};
  return StartSearch(services, &q, sections, size);
}
