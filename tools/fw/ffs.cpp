// SPDX-License-Identifier: MIT
// FFS file builders.
#include "tools/fw/ffs.h"

#include <cstdlib>
#include <cstring>

#include "pi/guids.h"
#include "tools/fw/section.h"

namespace fwtool {
namespace {

// Builds complete FFS files in memory and reads or rewrites single fields of existing file
// headers. The builders all end in Finish, which puts the 24-byte header in front of the data and
// fills in size, checksums and state. Files made of sections first go through BuildFfsFile, which
// lays the sections out with alignment padding; raw and pad files skip that step, and the apriori
// file is wrapped in a RAW section and then takes the same route. One table of type names serves
// lookups in both directions.
constexpr size_t kHeader = sizeof(EFI_FFS_FILE_HEADER);

// Returns the attribute's three-bit code, or -1 for a size that has none, such as 32 or 2048.
// Values up to 8 share code 0: FFS files start on 8-byte boundaries, and the 24-byte header
// carries that over to the data.
int AlignmentCode(uint32_t alignment) {
  if (alignment <= 8) return 0;
  for (int i = 1; i < 8; ++i)
    if (kFfsAlignments[i] == alignment) return i;
  return -1;
}

// Sections whose data is aligned with the file: images, and volumes (an FV-image section's volume
// must lie at the alignment its attributes ask for).
bool IsImageSection(uint8_t type) {
  return type == EFI_SECTION_PE32 || type == EFI_SECTION_TE || type == EFI_SECTION_PIC ||
         type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
}

// For a TE section: (40 - StrippedSize) modulo the alignment, when that is a multiple of 4 (so RAW
// padding can reach it); 0 otherwise and for other sections.
size_t TeBaseOffset(const Bytes& list, const SectionSpan& s, uint32_t alignment) {
  // StrippedSize sits at bytes 6 and 7 of the TE header, so at least 8 bytes must follow the
  // 4-byte section header before it can be read.
  if (s.type != EFI_SECTION_TE || s.size < 4 + 8) return 0;
  const uint8_t* te = list.data() + s.offset + 4;
  if (te[0] != 'V' || te[1] != 'Z') return 0;
  int64_t k = 40 - int64_t(Get16(te + 6));
  // C++ % keeps the sign of a negative k, so the alignment is added before reducing again. With
  // StrippedSize 456 and alignment 4096, k is -416 and m is 3680.
  int64_t m = ((k % int64_t(alignment)) + alignment) % alignment;
  return m % 4 ? 0 : size_t(m);
}

Result<Bytes> Finish(const EFI_GUID& name, uint8_t type, uint8_t attributes, const Bytes& data, int polarity) {
  uint64_t size = kHeader + data.size();
  if (size > kMax24)
    return Fail("file of " + std::to_string(size) + " bytes does not fit the 24-bit size field (largest 16777215)");
  Bytes f(kHeader);
  std::memcpy(f.data(), &name, sizeof name);
  f[18] = type;
  f[19] = attributes;
  Put24(f.data() + 20, uint32_t(size));
  Append(f, data);
  // The data checksum covers the bytes after the header. Without the attribute the field holds a
  // fixed value instead, and FfsHeaderChecksum leaves this byte and the state out of its sum.
  f[17] = (attributes & FFS_ATTRIB_CHECKSUM) ? uint8_t(-Sum8(data.data(), data.size())) : FFS_FIXED_CHECKSUM;
  f[16] = FfsHeaderChecksum(f.data());
  f[23] = polarity ? uint8_t(~kFileStateValid) : kFileStateValid;
  return f;
}

}  // namespace

uint32_t FfsFileSize(const uint8_t* h) { return Get24(h + 20); }

uint8_t FfsHeaderChecksum(const uint8_t* h) {
  // The sum of the header without the file checksum and the state must come to zero.
  uint8_t s = uint8_t(Sum8(h, kHeader) - h[16] - h[17] - h[23]);
  return uint8_t(-s);
}

bool FfsHeaderChecksumOk(const uint8_t* h) { return uint8_t(Sum8(h, kHeader) - h[17] - h[23]) == 0; }

// Calling this again with the same polarity changes nothing: a finished state is 0x07 for polarity
// 0 and 0xF8 for polarity 1, and either form is recognised. The header checksum stays valid
// because it excludes the State byte.
void FfsSetPolarity(uint8_t* h, int erasePolarity) {
  uint8_t logical = (h[23] & 0x80) ? uint8_t(~h[23]) : h[23];
  h[23] = erasePolarity ? uint8_t(~logical) : logical;
}

uint32_t FfsAttributeAlignment(uint8_t attributes) { return kFfsAlignments[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3]; }

Result<Bytes> BuildFfsFile(const FfsFileSpec& spec) {
  int code = AlignmentCode(spec.alignment);
  if (code < 0)
    return Fail("file alignment " + std::to_string(spec.alignment) +
                " is not one of 1, 8, 16, 128, 512, 1K, 4K, 32K, 64K");
  if (spec.type == EFI_FV_FILETYPE_FFS_PAD || spec.type == EFI_FV_FILETYPE_RAW)
    return Fail(std::string(FileTypeName(spec.type)) + " files carry raw data, not sections");
  uint8_t attributes = uint8_t(code << 3);
  if (spec.fixed) attributes |= FFS_ATTRIB_FIXED;
  if (spec.fileChecksum) attributes |= FFS_ATTRIB_CHECKSUM;
  uint32_t imageAlign = spec.alignment > 4 ? spec.alignment : 4;

  // Lays the sections out after an optional empty RAW section at the front.
  auto layout = [&](bool lead) -> Result<Bytes> {
    Bytes data;
    if (lead) Append(data, *MakeSection(EFI_SECTION_RAW, {}));
    for (const auto& list : spec.sections) {
      auto spans = SplitSections(list);
      if (!spans) return spans.TakeError();
      for (const auto& s : *spans) {
        // Padding goes before a section, not after it, so the last section's own size decides what
        // the file size is modulo 4.
        AppendFill(data, AlignUp(data.size(), 4) - data.size(), 0);
        if (IsImageSection(s.type) && imageAlign > 4) {
          // Image data follows the 4-byte section header; a RAW section before it moves it into place.
          // A TE image's base (its RVA 0) lies 40 - StrippedSize bytes after the TE header; that is
          // the address to align, so the image's sections keep their linked alignment in place.
          size_t base = 4 + TeBaseOffset(list, s, imageAlign);
          // With data.size() 0, base 4 and alignment 16, pad is 12: a RAW section with 8 zero
          // bytes, after which the image data starts at 16. Offsets and base are multiples of 4,
          // so for the listed alignments a nonzero pad has room for the RAW section's 4-byte
          // header.
          size_t pad = (imageAlign - (data.size() + base) % imageAlign) % imageAlign;
          if (pad) Append(data, *MakeSection(EFI_SECTION_RAW, Bytes(pad - 4, 0)));
        }
        data.insert(data.end(), list.begin() + long(s.offset), list.begin() + long(s.offset + s.size));
      }
    }
    return data;
  };
  auto data = layout(false);
  if (!data) return data.TakeError();
  if (spec.topOfVolume && (kHeader + data->size()) % 8 != 0) {
    // The leading section adds exactly 4 bytes, so it can only repair a remainder of 4.
    if ((kHeader + data->size()) % 8 != 4)
      return Fail("file for the top of a volume: its size cannot be made a multiple of 8 (the last section's "
                  "size must be a multiple of 4)");
    data = layout(true);
    if (!data) return data.TakeError();
    // Checked again because alignment padding can swallow the extra 4 bytes. At alignment 16 a
    // leading image's pad shrinks from 12 to 8, and the total size stays as it was.
    if ((kHeader + data->size()) % 8 != 0)
      return Fail("file for the top of a volume: its size cannot be made a multiple of 8 with this alignment");
  }
  return Finish(spec.name, spec.type, attributes, *data, spec.erasePolarity);
}

Result<Bytes> BuildRawFfsFile(const EFI_GUID& name, uint8_t type, const Bytes& data, int erasePolarity) {
  return Finish(name, type, 0, data, erasePolarity);
}

Result<Bytes> BuildPadFile(uint32_t totalSize, int erasePolarity) {
  if (totalSize < kHeader) return Fail("a pad file needs at least 24 bytes");
  return Finish(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0, Bytes(totalSize - kHeader, erasePolarity ? 0xFF : 0x00),
                erasePolarity);
}

// The GUIDs are stored back to back in the order given, so two names make a file of 24 + 4 + 32 =
// 60 bytes.
Result<Bytes> BuildAprioriFile(const std::vector<EFI_GUID>& peims, int erasePolarity) {
  Bytes names;
  for (size_t i = 0; i < peims.size(); ++i) {
    for (size_t j = 0; j < i; ++j)
      if (GuidEqual(peims[i], peims[j])) return Fail("apriori list names " + FormatGuid(peims[i]) + " twice");
    const auto* p = reinterpret_cast<const uint8_t*>(&peims[i]);
    names.insert(names.end(), p, p + sizeof(EFI_GUID));
  }
  auto raw = MakeSection(EFI_SECTION_RAW, names);
  if (!raw) return raw.TakeError();
  FfsFileSpec spec;
  spec.name = gEfiPeiAprioriFileNameGuid;
  spec.type = EFI_FV_FILETYPE_FREEFORM;
  spec.erasePolarity = erasePolarity;
  spec.sections.push_back(*raw);
  return BuildFfsFile(spec);
}

namespace {
struct TypeName {
  uint8_t type;
  const char* name;
};
constexpr TypeName kFileTypes[] = {
    {EFI_FV_FILETYPE_RAW, "raw"},
    {EFI_FV_FILETYPE_FREEFORM, "freeform"},
    {EFI_FV_FILETYPE_SECURITY_CORE, "sec"},
    {EFI_FV_FILETYPE_PEI_CORE, "pei-core"},
    {EFI_FV_FILETYPE_DXE_CORE, "dxe-core"},
    {EFI_FV_FILETYPE_PEIM, "peim"},
    {EFI_FV_FILETYPE_DRIVER, "driver"},
    {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "combined-peim-driver"},
    {EFI_FV_FILETYPE_APPLICATION, "application"},
    {0x0A, "mm"},
    {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "fv-image"},
    {0x0C, "combined-mm-dxe"},
    {0x0D, "mm-core"},
    {0x0E, "mm-standalone"},
    {0x0F, "mm-core-standalone"},
    {EFI_FV_FILETYPE_FFS_PAD, "pad"},
};
}  // namespace

const char* FileTypeName(uint8_t type) {
  // The table comes first; the range labels below it are for display, and ParseFileType does not
  // accept them as names.
  for (const auto& t : kFileTypes)
    if (t.type == type) return t.name;
  if (type >= 0xC0 && type <= 0xDF) return "oem";
  if (type >= 0xE0 && type <= 0xEF) return "debug";
  return "unknown";
}

Result<uint8_t> ParseFileType(std::string_view text) {
  for (const auto& t : kFileTypes)
    if (text == t.name) return t.type;
  std::string s(text);
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  // The empty check matters because strtoul turns an empty string into 0 with no characters left
  // over. Base 0 accepts 0x0A as well as 10, and trailing characters are refused.
  if (!s.empty() && end && *end == 0 && v <= 0xFF) return uint8_t(v);
  return Fail("unknown file type '" + s + "' (raw, freeform, sec, pei-core, dxe-core, peim, driver, " +
              "combined-peim-driver, application, mm, fv-image, combined-mm-dxe, mm-core, mm-standalone, " +
              "mm-core-standalone, pad, or a number)");
}

}  // namespace fwtool
