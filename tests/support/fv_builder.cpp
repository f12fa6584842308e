// SPDX-License-Identifier: MIT
// In-memory builder of volumes, files, sections and dependency expressions for tests.
#include "tests/support/fv_builder.h"

#include <algorithm>
#include <cstring>

#include "pi/guids.h"

namespace fvb {

namespace {

// Assembles volume images from the inside out as plain byte vectors. Section helpers put headers
// before their bodies, FileBytes puts a file header before the section data, and Volume collects
// finished items and lays them out behind a volume header. Sizes and checksums follow from the
// contents unless a File or VolumeOptions field overrides them, which lets a test make a header
// disagree with its data. Build takes its positions from Offsets, so both report the same layout.
void Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Copies bytes because at may be unaligned for T; b must already reach at + sizeof(T).
template <typename T>
void Store(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(v));
}

bool IsZero(const EFI_GUID& g) {
  static const EFI_GUID zero{};
  return std::memcmp(&g, &zero, sizeof(g)) == 0;
}

}  // namespace

// The low half of n goes into the first argument and the high half into the second: 0x12345 gives
// 0x6B652345 and 0x0001.
EFI_GUID Guid(uint32_t n) {
  return EfiGuid(0x6B650000u | (n & 0xFFFF), uint16_t(n >> 16), 0x4E21, 0x9A00000000000000ull | n);
}

Bytes GuidBytes(const EFI_GUID& g) {
  Bytes b(sizeof(g));
  std::memcpy(b.data(), &g, sizeof(g));
  return b;
}

Bytes Section(uint8_t type, const Bytes& body) {
  Bytes s(4);
  // The size counts the header as well, so a 10-byte body gives 14. Put24 leaves byte 3 free for
  // the type.
  Put24(s.data(), uint32_t(body.size() + 4));
  s[3] = type;
  Append(s, body);
  return s;
}

Bytes GuidedSection(const EFI_GUID& definition, const Bytes& inner, uint16_t attributes) {
  Bytes s(sizeof(EFI_GUID_DEFINED_SECTION));
  Put24(s.data(), uint32_t(s.size() + inner.size()));
  s[3] = EFI_SECTION_GUID_DEFINED;
  std::memcpy(s.data() + 4, &definition, sizeof(definition));
  Store<uint16_t>(s, 20, uint16_t(sizeof(EFI_GUID_DEFINED_SECTION)));
  Store<uint16_t>(s, 22, attributes);
  Append(s, inner);
  return s;
}

Bytes CompressionSection(uint8_t compressionType, const Bytes& payload, uint32_t uncompressedLength) {
  Bytes s(kCompressionSectionHeaderSize);
  Put24(s.data(), uint32_t(s.size() + payload.size()));
  s[3] = EFI_SECTION_COMPRESSION;
  Store<uint32_t>(s, 4, uncompressedLength);
  s[8] = compressionType;
  Append(s, payload);
  return s;
}

// Padding goes before a section, never after the last: sections of 5 and 6 bytes give 5 + 3 + 6 =
// 14 bytes.
Bytes Sections(std::initializer_list<Bytes> list) {
  Bytes out;
  for (const Bytes& s : list) {
    while (out.size() % 4) out.push_back(0);
    Append(out, s);
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> list) {
  Bytes out;
  for (const Bytes& s : list) Append(out, s);
  return out;
}

Bytes Push(const EFI_GUID& g) {
  Bytes b{EFI_DEP_PUSH};
  Append(b, GuidBytes(g));
  return b;
}

Bytes Op(uint8_t opcode) { return Bytes{opcode}; }

Bytes DepexSection(const Bytes& program) { return Section(EFI_SECTION_PEI_DEPEX, program); }

Bytes FileBytes(const File& f, bool erasePolarity) {
  Bytes b(sizeof(EFI_FFS_FILE_HEADER));
  std::memcpy(b.data(), &f.name, sizeof(f.name));
  b[18] = f.type;
  b[19] = f.attributes;
  // An override changes this field alone; the bytes that follow are still all of f.data.
  Put24(b.data() + 20, f.size.value_or(uint32_t(b.size() + f.data.size())));
  b[17] = FFS_FIXED_CHECKSUM;
  // Makes the header bytes add up to zero modulo 256, leaving out both checksum bytes and the
  // state: a sum of 0x30 stores 0xD0. The state can therefore be written, or complemented,
  // afterwards.
  uint8_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i)
    if (i != 16 && i != 17 && i != 23) sum = uint8_t(sum + b[i]);
  b[16] = uint8_t(-sum + (f.badChecksum ? 1 : 0));
  b[23] = erasePolarity ? uint8_t(~f.state) : f.state;
  Append(b, f.data);
  return b;
}

Volume& Volume::Add(const File& f) {
  items_.push_back(FileBytes(f, options_.erasePolarity));
  return *this;
}

Volume& Volume::AddRaw(const Bytes& b) {
  items_.push_back(b);
  return *this;
}

// Files start 8-byte aligned: after an extended header, at the next multiple of 8 past its end.
size_t Volume::FirstFile() const {
  // With a name and the default extended header, 72 + 20 = 92 rounds up to 96. An explicit offset
  // is taken unrounded.
  if (options_.firstFile) return *options_.firstFile;
  return options_.name ? (kHeaderLength + options_.extHeaderSize + 7) & ~size_t(7) : kHeaderLength;
}

std::vector<size_t> Volume::Offsets() const {
  std::vector<size_t> offsets;
  size_t first = FirstFile(), at = first;
  for (const Bytes& item : items_) {
    // Rounds the distance from the first file, not from the volume start: with first at 92, a
    // 30-byte item puts the next at 124.
    at = first + ((at - first + 7) & ~size_t(7));
    offsets.push_back(at);
    at += item.size();
  }
  return offsets;
}

Bytes Volume::Build() const {
  std::vector<size_t> offsets = Offsets();
  size_t end = FirstFile();
  if (!items_.empty()) end = offsets.back() + items_.back().size();
  // The default leaves 32 bytes beyond the rounded end, so an empty unnamed volume is 72 + 32 =
  // 104 bytes. A given length below end shortens the header fields, while the buffer still holds
  // every item.
  size_t length = options_.length ? options_.length : ((end + 7) & ~size_t(7)) + 32;
  uint8_t erased = options_.erasePolarity ? 0xFF : 0x00;
  Bytes v(std::max(length, end), erased);

  EFI_FIRMWARE_VOLUME_HEADER h{};
  h.FileSystemGuid = IsZero(options_.format) ? gEfiFirmwareFileSystem2Guid : options_.format;
  h.FvLength = options_.fvLength.value_or(length);
  h.Signature = EFI_FVH_SIGNATURE;
  h.Attributes = options_.erasePolarity ? EFI_FVB2_ERASE_POLARITY : 0;
  h.HeaderLength = kHeaderLength;
  h.Revision = EFI_FVH_REVISION;
  h.ExtHeaderOffset = options_.name ? kHeaderLength : 0;
  h.BlockMap[0] = {uint32_t(length / 8), 8};
  std::memcpy(v.data(), &h, sizeof(h));
  // With erase polarity set, these bytes would otherwise stay 0xFF and the block map would have no
  // zero entry to end it.
  std::memset(v.data() + sizeof(h), 0, kHeaderLength - sizeof(h));  // block map terminator
  uint16_t sum = 0;
  // Summed while the Checksum field is still zero, and after the last change to the 72 header
  // bytes; the extended header lies outside the sum.
  for (size_t i = 0; i < kHeaderLength; i += 2) sum = uint16_t(sum + (v[i] | (v[i + 1] << 8)));
  Store<uint16_t>(v, KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), uint16_t(-sum));

  if (options_.name) {
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext{*options_.name, options_.extHeaderSize};
    std::memcpy(v.data() + kHeaderLength, &ext, sizeof(ext));
  }
  for (size_t i = 0; i < items_.size(); ++i) std::memcpy(v.data() + offsets[i], items_[i].data(), items_[i].size());
  return v;
}

}  // namespace fvb
