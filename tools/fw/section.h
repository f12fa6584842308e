// SPDX-License-Identifier: MIT
// Sections: building each kind, and splitting and joining section lists. A section list is sections
// back to back, each starting at a multiple of 4 from the start of the list; the gap before the next
// section is filled with zeros and is not counted in the section's Size.
#pragma once

#include <string_view>
#include <vector>

#include "pi/fv.h"
#include "tools/fw/bytes.h"
#include "tools/fw/compression.h"
#include "tools/fw/guid_text.h"

namespace fwtool {

// Largest section or file size the 24-bit Size field holds. Extended sizes are not produced: the
// foundation does not parse them.
constexpr uint32_t kMax24 = 0xFFFFFF;
// MM_DEPEX (the former SMM_DEPEX): a DXE-style dependency expression of an MM driver.
constexpr uint8_t kSectionMmDepex = 0x1C;

// A section of the given type around payload.
Result<Bytes> MakeSection(uint8_t type, const Bytes& payload);
// PE32 or TE section; the image's signature is checked so that a wrong input file is caught here.
Result<Bytes> MakeImageSection(uint8_t type, const Bytes& image);
// USER_INTERFACE: the name as NUL-terminated UTF-16LE (input is UTF-8, code points up to U+FFFF).
Result<Bytes> MakeUserInterfaceSection(std::string_view name);
// FREEFORM_SUBTYPE_GUID: the sub-type GUID, then data.
Result<Bytes> MakeFreeformSubtypeSection(const EFI_GUID& subtype, const Bytes& data);
// GUID_DEFINED around a section list. extraHeader is GUID-specific header data placed before the
// content (DataOffset = 24 + its size). For the CRC-32 GUID the 4-byte CRC of the content is computed
// here and AUTH_STATUS_VALID is set; extraHeader must then be empty.
Result<Bytes> MakeGuidDefinedSection(const EFI_GUID& guid, uint16_t attributes, const Bytes& extraHeader,
                                     const Bytes& content);
// COMPRESSION around a section list, encoded with the method.
Result<Bytes> MakeCompressionSection(const CompressionMethod& method, const Bytes& content);
// A dependency section compiled from text (see depex.h): PEI_DEPEX, DXE_DEPEX or MM_DEPEX.
Result<Bytes> MakeDepexSection(std::string_view expression, const GuidNames& names,
                               uint8_t sectionType = EFI_SECTION_PEI_DEPEX);

struct SectionSpan {
  size_t offset;  // from the start of the list
  uint32_t size;  // Size field, without the gap after it
  uint8_t type;
};

// Splits a list into its top-level sections; every section must be complete and 4-byte placed.
Result<std::vector<SectionSpan>> SplitSections(const Bytes& list);
// Joins sections or section lists into one list.
Bytes JoinSections(const std::vector<Bytes>& parts);

// Section type names as the tools write and accept them ("pe32", "te", "raw", ...).
const char* SectionTypeName(uint8_t type);

}  // namespace fwtool
