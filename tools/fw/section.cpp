// SPDX-License-Identifier: MIT
// Section builders and section-list handling.
#include "tools/fw/section.h"

#include <cstring>

#include "tools/fw/depex.h"

namespace fwtool {

// Turns payloads into firmware sections held as byte vectors and walks finished section lists. The
// specific builders check or lay out their own header fields and data, then hand the result to
// MakeSection, which puts the common 4-byte header (24-bit size, type) in front, so the size limit
// is enforced in one place. Failures come back as a Result carrying text for the user.
// JoinSections and SplitSections are counterparts: one pads each part to a multiple of 4, the
// other steps over those gaps. No state is kept between calls.
Result<Bytes> MakeSection(uint8_t type, const Bytes& payload) {
  uint64_t size = uint64_t(payload.size()) + sizeof(EFI_COMMON_SECTION_HEADER);
  if (size > kMax24)
    return Fail(std::string(SectionTypeName(type)) + " section of " + std::to_string(size) +
                " bytes does not fit the 24-bit size field (largest 16777215)");
  Bytes s(4);
  Put24(s.data(), uint32_t(size));
  s[3] = type;
  Append(s, payload);
  return s;
}

Result<Bytes> MakeImageSection(uint8_t type, const Bytes& image) {
  if (type == EFI_SECTION_PE32 || type == EFI_SECTION_PIC) {
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
      return Fail("PE32 section: input is not a PE/COFF image (no \"MZ\" signature)");
  } else if (type == EFI_SECTION_TE) {
    if (image.size() < 40 || image[0] != 'V' || image[1] != 'Z')
      return Fail("TE section: input is not a TE image (no \"VZ\" signature)");
  } else {
    return Fail("not an image section type");
  }
  return MakeSection(type, image);
}

Result<Bytes> MakeUserInterfaceSection(std::string_view name) {
  Bytes payload;
  // Each round decodes one code point and moves i by its encoded length. For C3 A9 the lead byte
  // gives cp = 3 and len = 2, the second byte makes it (3 << 6) | 0x29 = 0xE9, and E9 00 is
  // stored.
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else return Fail("user-interface name: only UTF-8 code points up to U+FFFF are allowed");
    if (i + len > name.size()) return Fail("user-interface name: truncated UTF-8 sequence");
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xC0) != 0x80) return Fail("user-interface name: bad UTF-8 sequence");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The name ends at the first NUL, so one inside it would cut the name short for a reader.
    if (cp == 0) return Fail("user-interface name: contains a NUL character");
    payload.push_back(uint8_t(cp));
    payload.push_back(uint8_t(cp >> 8));
    i += len;
  }
  payload.push_back(0);
  payload.push_back(0);
  return MakeSection(EFI_SECTION_USER_INTERFACE, payload);
}

Result<Bytes> MakeFreeformSubtypeSection(const EFI_GUID& subtype, const Bytes& data) {
  Bytes payload(sizeof subtype);
  std::memcpy(payload.data(), &subtype, sizeof subtype);
  Append(payload, data);
  return MakeSection(EFI_SECTION_FREEFORM_SUBTYPE_GUID, payload);
}

Result<Bytes> MakeGuidDefinedSection(const EFI_GUID& guid, uint16_t attributes, const Bytes& extraHeader,
                                     const Bytes& content) {
  Bytes extra = extraHeader;
  // The CRC covers the content alone, without any section header, and takes the place of the
  // caller's extra header data.
  if (GuidEqual(guid, kCrc32SectionGuid)) {
    if (!extraHeader.empty()) return Fail("GUID-defined section: the CRC-32 header is computed, not given");
    extra.resize(4);
    Put32(extra.data(), Crc32(content.data(), content.size()));
    attributes |= EFI_GUIDED_SECTION_AUTH_STATUS_VALID;
  }
  // Counted from the start of the section, including the 4 bytes MakeSection adds later: 24
  // without extra data, 28 with the CRC. The same shift puts DataOffset at payload byte 16, which
  // is section byte 20.
  uint64_t dataOffset = sizeof(EFI_GUID_DEFINED_SECTION) + extra.size();
  if (dataOffset > 0xFFFF) return Fail("GUID-defined section: header data too large for DataOffset");
  Bytes payload(sizeof(EFI_GUID) + 4);
  std::memcpy(payload.data(), &guid, sizeof guid);
  Put16(payload.data() + 16, uint16_t(dataOffset));
  Put16(payload.data() + 18, attributes);
  Append(payload, extra);
  Append(payload, content);
  return MakeSection(EFI_SECTION_GUID_DEFINED, payload);
}

Result<Bytes> MakeCompressionSection(const CompressionMethod& method, const Bytes& content) {
  if (!method.encode) return Fail(std::string("compression '") + method.name + "' has no encoder in this build");
  auto packed = method.encode(content);
  if (!packed) return Fail(std::string("compression '") + method.name + "': " + packed.error());
  Bytes payload(5);
  // The uncompressed length and the method's type byte go before the packed data, so the data
  // starts 9 bytes into the section.
  Put32(payload.data(), uint32_t(content.size()));
  payload[4] = method.type;
  Append(payload, *packed);
  return MakeSection(EFI_SECTION_COMPRESSION, payload);
}

Result<Bytes> MakeDepexSection(std::string_view expression, const GuidNames& names, uint8_t sectionType) {
  if (sectionType != EFI_SECTION_PEI_DEPEX && sectionType != EFI_SECTION_DXE_DEPEX && sectionType != kSectionMmDepex)
    return Fail("section type " + std::to_string(sectionType) + " is no dependency section");
  auto code = CompileDepex(expression, names, sectionType == EFI_SECTION_PEI_DEPEX ? DepexKind::kPei : DepexKind::kDxe);
  if (!code) return code.TakeError();
  return MakeSection(sectionType, *code);
}

Result<std::vector<SectionSpan>> SplitSections(const Bytes& list) {
  std::vector<SectionSpan> out;
  size_t off = 0;
  while (off < list.size()) {
    size_t left = list.size() - off;
    if (left < 4) return Fail("section list: " + std::to_string(left) + " stray bytes at offset " + std::to_string(off));
    uint32_t size = Get24(&list[off]);
    if (size == kMax24) return Fail("section at offset " + std::to_string(off) + ": extended size is not supported");
    // This also keeps the loop moving: a size of 0 would leave off where it is.
    if (size < 4) return Fail("section at offset " + std::to_string(off) + ": size " + std::to_string(size) + " is smaller than its header");
    if (size > left)
      return Fail("section at offset " + std::to_string(off) + ": size " + std::to_string(size) +
                  " runs past the end of the list (" + std::to_string(left) + " bytes left)");
    out.push_back({off, size, list[off + 3]});
    // A section of 0x15 bytes at offset 0 puts the next one at 0x18. When the list stops at 0x15,
    // off becomes the list's length and the loop ends.
    size_t next = AlignUp(off + size, 4);
    // The gap after the last section may be missing or present; in between it must be zeros or missing.
    off = next < list.size() ? next : list.size();
  }
  return out;
}

Bytes JoinSections(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) {
    // Fill goes in before a part and not after it, so the last part gets no trailing gap: parts of
    // 5 and 8 bytes give 5 + 3 + 8 = 16 bytes.
    AppendFill(out, AlignUp(out.size(), 4) - out.size(), 0);
    Append(out, p);
  }
  return out;
}

// The default case keeps the result from being null, which MakeSection needs as it builds a
// std::string from it.
const char* SectionTypeName(uint8_t type) {
  switch (type) {
    case EFI_SECTION_COMPRESSION: return "compression";
    case EFI_SECTION_GUID_DEFINED: return "guid-defined";
    case EFI_SECTION_DISPOSABLE: return "disposable";
    case EFI_SECTION_PE32: return "pe32";
    case EFI_SECTION_PIC: return "pic";
    case EFI_SECTION_TE: return "te";
    case EFI_SECTION_DXE_DEPEX: return "dxe-depex";
    case EFI_SECTION_VERSION: return "version";
    case EFI_SECTION_USER_INTERFACE: return "ui";
    case EFI_SECTION_COMPATIBILITY16: return "compatibility16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "fv-image";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "freeform-subtype-guid";
    case EFI_SECTION_RAW: return "raw";
    case EFI_SECTION_PEI_DEPEX: return "pei-depex";
    case kSectionMmDepex: return "mm-depex";
    default: return "unknown";
  }
}

}  // namespace fwtool
