// SPDX-License-Identifier: MIT
// Writes a starting corpus for the flash_layout fuzz target into the folder it is given: flash images
// whose boot volume carries a layout table naming plain volumes, a volume with a DXE core file, nested
// volumes (a plain FV section, and FV sections inside stored, EFI and LZMA compression sections, with
// and without volume names) and a damaged volume, under every publication attribute, with run flags for
// S3 resume, recovery chosen elsewhere, the Decompress PPI and the volume filter HOB.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/seed_corpus.h"
#include "pi/flash_layout.h"
#include "pi/fv.h"
#include "pi/guids.h"
#include "tests/support/fv_builder.h"
#include "tools/compress/compress.h"

namespace {

using fvb::Bytes;
using fvb::Section;

void Add(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

constexpr uint64_t kWindowBase = 0x0A000000;  // where the fuzz target maps the image

EFI_GUID Name(uint32_t n) { return EfiGuid(0x5EED0F00 | n, 0x1111, 0x2222, 0x3333444455556666ull); }

// A compression section of the type around a section stream (type 0 stores it).
Bytes Compression(uint8_t type, const Bytes& stream) {
  if (type == EFI_NOT_COMPRESSED) return fvb::CompressionSection(type, stream, uint32_t(stream.size()));
  auto packed = fwcompress::CompressForSection(type, stream);
  if (!packed) return {};
  return fvb::CompressionSection(type, Bytes(packed->begin(), packed->end()), uint32_t(stream.size()));
}

// A file named n (or name), erase polarity 1.
Bytes File(uint32_t n, uint8_t type, const Bytes& data, const EFI_GUID* name = nullptr) {
  fvb::File f;
  f.name = name != nullptr ? *name : Name(n);
  f.type = type;
  f.data = data;
  return fvb::FileBytes(f, true);
}

// A volume with erase polarity 1, optionally named by an extended header.
Bytes Volume(const std::vector<Bytes>& files, std::optional<EFI_GUID> name = std::nullopt) {
  fvb::VolumeOptions options;
  options.erasePolarity = true;
  options.name = name;
  fvb::Volume v(options);
  for (const Bytes& f : files) v.AddRaw(f);
  return v.Build();
}

Bytes Raw(uint8_t fill) { return Section(EFI_SECTION_RAW, Bytes(24, fill)); }

Bytes Plain(uint32_t n) { return Volume({File(n, EFI_FV_FILETYPE_FREEFORM, Raw(uint8_t(n)))}); }
Bytes WithDxeCore(uint32_t n) { return Volume({File(n, EFI_FV_FILETYPE_DXE_CORE, Raw(uint8_t(n)))}); }

// An outer volume whose first FV-image file holds an inner volume with a DXE core file: in a plain FV
// section (compression -1) or inside a compression section of the type (0 stored, 1 EFI, 2 LZMA).
Bytes Nested(int compression, bool names) {
  std::optional<EFI_GUID> innerName, outerName;
  if (names) innerName = Name(0x71), outerName = Name(0x72);
  Bytes inner = Volume({File(0x70, EFI_FV_FILETYPE_DXE_CORE, Raw(0x70))}, innerName);
  Bytes fvSection = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, inner);
  Bytes body = compression < 0 ? fvSection : Compression(uint8_t(compression), fvSection);
  if (body.empty()) return {};
  return Volume({File(0x73, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, body),
                 File(0x74, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, fvSection)},
                outerName);
}

Bytes Damaged(uint32_t n) {
  Bytes v = Plain(n);
  v[40] ^= 0xFF;  // the signature
  return v;
}

Bytes BootVolume(const std::vector<FLASH_AREA_ENTRY>& entries) {
  Bytes table;
  Add(table, fvb::GuidBytes(gFlashLayoutFileGuid));  // the sub-type
  for (const FLASH_AREA_ENTRY& e : entries) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
    table.insert(table.end(), p, p + sizeof(e));
  }
  table.resize(table.size() + sizeof(FLASH_AREA_ENTRY), 0);
  return Volume({File(0x01, EFI_FV_FILETYPE_FREEFORM, Raw(1)),
                 File(0, EFI_FV_FILETYPE_FREEFORM, Section(EFI_SECTION_FREEFORM_SUBTYPE_GUID, table),
                      &gFlashLayoutFileGuid)});
}

struct Area {
  Bytes volume;
  uint32_t attributes;
};

// The boot volume with the table first, then each area's volume 16-byte aligned after it.
Bytes Flash(const std::vector<Area>& areas) {
  std::vector<FLASH_AREA_ENTRY> entries(areas.size());
  const size_t bootSize = BootVolume(entries).size();
  size_t offset = bootSize;
  for (size_t i = 0; i < areas.size(); ++i) {
    offset = (offset + 15) & ~size_t(15);
    entries[i].Address = kWindowBase + offset;
    entries[i].Offset = uint32_t(offset);
    entries[i].Size = uint32_t(areas[i].volume.size());
    entries[i].Attributes = areas[i].attributes;
    offset += areas[i].volume.size();
  }
  Bytes image = BootVolume(entries);
  for (size_t i = 0; i < areas.size(); ++i) {
    image.resize(size_t(entries[i].Address - kWindowBase), 0xFF);
    Add(image, areas[i].volume);
  }
  return image;
}

void Write(fuzzseed::Corpus& corpus, uint8_t flags, uint8_t filter, const Bytes& flash) {
  Bytes input{flags, filter};
  Add(input, flash);
  corpus.Add(input);
}

}  // namespace

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  constexpr uint32_t kPre = AREA_PUBLISH_PRE_MEMORY, kPost = AREA_PUBLISH_POST_MEMORY, kDxe = AREA_PUBLISH_DXE,
                     kCopy = AREA_COPY_TO_MEMORY, kNoRecovery = AREA_NO_RECOVERY, kNested = AREA_PUBLISH_NESTED;
  // Flags: 0x01 Decompress PPI, 0x02 S3 resume, 0x04 recovery already chosen. Filter: 0x01 present,
  // 0x02 flag set, 0x04 value set, 0x08 short.
  const Bytes all = Flash({{Plain(2), kPre},
                           {Plain(3), kPost | kCopy},
                           {Plain(4), kCopy},
                           {WithDxeCore(5), kDxe | kPre},
                           {Plain(6), kDxe},
                           {Damaged(7), kPre | kNoRecovery},
                           {Plain(8), kPre | kPost}});
  for (uint8_t flags : {0x00, 0x02, 0x04}) Write(corpus, flags, 0x00, all);
  Write(corpus, 0x00, 0x05, all);
  Write(corpus, 0x00, 0x0D, all);
  Write(corpus, 0x00, 0x00, Flash({{Damaged(2), kPre}, {Damaged(3), kPost}, {Plain(4), kCopy}}));
  for (int compression : {-1, 0, 1, 2}) {
    for (bool names : {false, true}) {
      Bytes nested = Nested(compression, names);
      if (nested.empty()) continue;
      for (uint8_t flags : {0x00, 0x01})
        Write(corpus, flags, names ? 0x05 : 0x00, Flash({{Plain(2), kPre}, {nested, kDxe | kNested}}));
    }
  }
  return corpus.Status();
}
