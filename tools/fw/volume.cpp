// SPDX-License-Identifier: MIT
// Firmware volume builder.
#include "tools/fw/volume.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/common/text.h"
#include "tools/fw/ffs.h"
#include "tools/fw/guid_text.h"
#include "tools/fw/image_info.h"
#include "tools/fw/section.h"

namespace fwtool {
namespace {

// Builds a firmware volume image from finished FFS files and turns volume attributes and results
// into text. BuildVolume validates and normalises the inputs, lets PlaceFiles assign offsets
// without touching any bytes, fits the top file against the end, and only then writes the header,
// pads and files. Checks of nested volumes and the rebasing come last, because both read the
// written image and need final offsets. An automatic size comes from a trial placement, and the
// base may be derived from the size, so that order matters. ParseFvAttributes and
// DescribeFvAttributes share one name table.
constexpr uint32_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
// The extended header is the data of a pad file right after the block map, as standard toolchains
// lay it out: header at 0x60, first file at the next multiple of 8 after its 20 bytes (0x78).
constexpr uint32_t kNamePadSize = kFileHeader + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
constexpr uint32_t kExtHeaderOffset = kFvHeaderLength + kFileHeader;

using tools::Hex;

struct Input {
  const FvInputFile* src;
  Bytes data;  // the file, trailing bytes dropped and the state stored for the volume's polarity
  uint32_t alignment;
  EFI_GUID name;
  uint8_t type;
};

// Where each input goes, and the pad files between them.
struct Placement {
  struct Item {
    uint64_t offset;
    size_t input;  // index into the inputs, or SIZE_MAX for a pad file of padSize bytes
    uint32_t padSize;
  };
  std::vector<Item> items;
  uint64_t used;  // end of the last regular file (the start of free space without a top file)
};

constexpr size_t kPad = SIZE_MAX;

// The alignment applies to the file's data, not its header: at offset 0x68 the data starts at
// 0x80, which suits an alignment of 128.
bool DataAligned(uint64_t offset, uint32_t alignment) { return (offset + kFileHeader) % alignment == 0; }

// Lays the regular files out from `start`, each below `limit`.
Result<Placement> PlaceFiles(const std::vector<Input>& in, const std::vector<size_t>& order, uint64_t start,
                             uint64_t limit) {
  Placement p;
  uint64_t off = start;
  for (size_t idx : order) {
    const Input& f = in[idx];
    if (f.alignment > 8 && !DataAligned(off, f.alignment)) {
      // The pad file takes at least its header; its end is the next position with aligned data.
      uint64_t at = off + kFileHeader;
      // Here at already lies one header past off, so the pad file has room for its own header.
      // With off = 0x60 and alignment 16, moving to 0x68 would align the data but leave only 8
      // bytes; this gives at = AlignUp(0x78 + 0x18, 16) - 0x18 = 0x78, a pad of 24 bytes.
      at = AlignUp(at + kFileHeader, f.alignment) - kFileHeader;
      p.items.push_back({off, kPad, uint32_t(at - off)});
      off = at;
    }
    if (off + f.data.size() > limit)
      return Fail(f.src->label + ": does not fit: it needs " + Hex(f.data.size()) + " bytes at offset " + Hex(off) +
                  ", the room ends at " + Hex(limit));
    p.items.push_back({off, idx, 0});
    off = AlignUp(off + f.data.size(), 8);
  }
  p.used = off;
  return p;
}

}  // namespace

Result<BuiltVolume> BuildVolume(const FvSpec& spec, const std::vector<FvInputFile>& files) {
  if (spec.erasePolarity != 0 && spec.erasePolarity != 1) return Fail("erase polarity must be 0 or 1");
  // A multiple of 8 here makes the volume size one too, which the top file's start (size less its
  // length) relies on to be 8-byte placed.
  if (spec.blockSize < 8 || spec.blockSize % 8) return Fail("block size must be a non-zero multiple of 8");
  if (!IsPowerOfTwo(spec.fileAlignment) || spec.fileAlignment > 65536)
    return Fail("file alignment must be a power of two up to 64K");
  if (spec.base && spec.end) return Fail("give the volume's base address or its end address, not both");
  const uint8_t erase = spec.erasePolarity ? 0xFF : 0x00;

  // Check every input and bring its state to this volume's polarity.
  std::vector<Input> in;
  uint32_t volumeAlign = 8;
  std::optional<size_t> top;
  size_t peims = 0;
  for (const auto& f : files) {
    if (f.data.size() < kFileHeader) return Fail(f.label + ": too small for an FFS file header");
    uint32_t size = FfsFileSize(f.data.data());
    // Up to 7 bytes may follow the file, as when it was padded to a multiple of 8: size 0x51
    // passes with a length of 0x58. They are cut off below.
    if (size < kFileHeader || size > f.data.size() || f.data.size() - size >= 8)
      return Fail(f.label + ": the header's size " + Hex(size) + " does not match the file length " + Hex(f.data.size()));
    if (!FfsHeaderChecksumOk(f.data.data())) return Fail(f.label + ": bad header checksum");
    Input i{&f, Bytes(f.data.begin(), f.data.begin() + size), 0, {}, f.data[18]};
    std::memcpy(&i.name, f.data.data(), sizeof i.name);
    FfsSetPolarity(i.data.data(), spec.erasePolarity);
    uint8_t logical = FfsLogicalState(i.data[23], spec.erasePolarity);
    // Each mask ignores the bits of earlier stages, so the highest bit set decides: 0x07 counts as
    // data valid and 0x0F as marked for update, while 0x1F also has the deleted bit and is
    // refused.
    if ((logical & 0xFC) != EFI_FILE_DATA_VALID && (logical & 0xF8) != EFI_FILE_MARKED_FOR_UPDATE)
      return Fail(f.label + ": state " + Hex(f.data[23]) + " is not that of a finished, valid file");
    uint32_t a = f.alignment ? f.alignment : FfsAttributeAlignment(i.data[19]);
    if (!IsPowerOfTwo(a) || a > 65536) return Fail(f.label + ": alignment must be a power of two up to 64K");
    i.alignment = std::max({a, spec.fileAlignment, 8u});
    volumeAlign = std::max(volumeAlign, i.alignment);
    if (i.type == EFI_FV_FILETYPE_PEIM || i.type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) ++peims;
    if (i.type != EFI_FV_FILETYPE_FFS_PAD) {
      for (const auto& o : in)
        if (o.type != EFI_FV_FILETYPE_FFS_PAD && GuidEqual(o.name, i.name))
          return Fail(f.label + ": another file of this volume (" + o.src->label + ") has the same name " +
                      FormatGuid(i.name));
    }
    if (GuidEqual(i.name, kVolumeTopFileGuid)) {
      if (size % 8) return Fail(f.label + ": a top-of-volume file's size must be a multiple of 8 (keel-ffs --top)");
      top = in.size();
    }
    in.push_back(std::move(i));
  }
  BuiltVolume out;
  if (peims > 64)
    out.warnings.push_back("volume holds " + std::to_string(peims) + " PEIMs; the foundation dispatches only the first 64");
  // Apriori names without a PEIM in this volume are skipped at boot; say so.
  for (const auto& i : in) {
    if (!GuidEqual(i.name, gEfiPeiAprioriFileNameGuid) || i.type != EFI_FV_FILETYPE_FREEFORM) continue;
    auto spans = SplitSections(Bytes(i.data.begin() + kFileHeader, i.data.end()));
    if (!spans) continue;
    for (const auto& s : *spans) {
      if (s.type != EFI_SECTION_RAW) continue;
      const uint8_t* names = i.data.data() + kFileHeader + s.offset + 4;
      // SplitSections guarantees s.size is at least 4, so the subtraction cannot wrap. A section
      // of 40 bytes holds 36 / 16 = 2 names; a trailing partial GUID is ignored.
      for (uint32_t n = 0; n + 1 <= (s.size - 4) / 16; ++n) {
        EFI_GUID g;
        std::memcpy(&g, names + 16 * n, sizeof g);
        bool found = false;
        for (const auto& o : in)
          found |= GuidEqual(o.name, g) &&
                   (o.type == EFI_FV_FILETYPE_PEIM || o.type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER);
        if (!found) out.warnings.push_back("apriori file names " + FormatGuid(g) + ", which is no PEIM of this volume");
      }
      break;
    }
  }

  std::vector<size_t> order;
  for (size_t k = 0; k < in.size(); ++k)
    if (!top || k != *top) order.push_back(k);
  // 72 without a name; with one, 72 + 44 = 116, rounded up to 120 (0x78).
  const uint64_t first = spec.name ? AlignUp(kFvHeaderLength + kNamePadSize, 8) : kFvHeaderLength;

  // The top file starts at size - its length; the gap before it is empty or a pad file.
  auto fitTop = [&](uint64_t size, uint64_t used) -> Result<uint64_t> {
    const Input& t = in[*top];
    if (t.data.size() > size || size - t.data.size() < used)
      return Fail(t.src->label + ": no room for the top file");
    uint64_t at = size - t.data.size();
    if (!DataAligned(at, t.alignment) && t.alignment > 8)
      return Fail(t.src->label + ": at the top of the volume its data would not be aligned to " + std::to_string(t.alignment));
    uint64_t gap = at - used;
    // A gap has to be filled by a pad file, and that cannot be shorter than its header: 0 or at
    // least 24 bytes work, 8 or 16 do not.
    if (gap != 0 && gap < kFileHeader) return Fail(t.src->label + ": gap of " + std::to_string(gap) + " bytes before the top file is too small for a pad file");
    return at;
  };

  uint64_t size = spec.size;
  if (size == 0) {
    // A trial run with the largest volume as the limit. The limit only rejects files and never
    // moves them, so the placement made later with the final size has the same offsets.
    auto probe = PlaceFiles(in, order, first, kMaxVolumeSize);
    if (!probe) return probe.TakeError();
    uint64_t need = probe->used + (top ? in[*top].data.size() : 0);
    size = AlignUp(std::max<uint64_t>(need, first), spec.blockSize);
    // The first size that fits may leave a gap too small for a pad file or misalign the top file's
    // data; adding blocks moves its start up until both work. If 64 tries do not help, the later
    // checks report the failure.
    for (int tries = 0; top && tries < 64 && !fitTop(size, probe->used); ++tries) size += spec.blockSize;
  }
  if (size % spec.blockSize) return Fail("volume size " + Hex(size) + " is not a multiple of the block size " + Hex(spec.blockSize));
  if (size > kMaxVolumeSize) return Fail("volume size " + Hex(size) + " is larger than " + Hex(kMaxVolumeSize));
  if (size < first) return Fail("volume size " + Hex(size) + " is smaller than its header");

  uint64_t limit = size;
  uint64_t topAt = 0;
  if (top) {
    if (in[*top].data.size() > size - first) return Fail(in[*top].src->label + ": larger than the volume");
    limit = size - in[*top].data.size();
  }
  auto placed = PlaceFiles(in, order, first, limit);
  if (!placed) return Fail(placed.error() + " (volume size " + Hex(size) + ")");
  if (top) {
    auto at = fitTop(size, placed->used);
    if (!at) return at.TakeError();
    topAt = *at;
    if (topAt > placed->used) placed->items.push_back({placed->used, kPad, uint32_t(topAt - placed->used)});
    placed->items.push_back({topAt, *top, 0});
  }

  std::optional<uint64_t> base = spec.base;
  if (spec.end) {
    if (*spec.end < size) return Fail("end address " + Hex(*spec.end) + " is below the volume's size");
    base = *spec.end - size;
  }
  // Files were aligned by their offset in the volume, so their addresses are aligned only when the
  // base is.
  if (base && *base % volumeAlign)
    return Fail("volume base " + Hex(*base) + " is not aligned to " + Hex(volumeAlign) + ", the largest file alignment");

  // Header, block map and checksum.
  Bytes img(size, erase);
  uint8_t* h = img.data();
  // The header needs zeros where the fill may be 0xFF: the fields not set below, the block map's
  // closing {0, 0} pair, and the checksum field while it is summed.
  std::memset(h, 0, kFvHeaderLength);
  std::memcpy(h + 16, &spec.fileSystem, 16);
  Put64(h + 32, size);
  Put32(h + 40, EFI_FVH_SIGNATURE);
  uint32_t log2 = 0;
  while ((1u << log2) < volumeAlign) ++log2;
  // Polarity and alignment bits from the caller are dropped and set from what was built. A
  // volumeAlign of 4096 gives log2 = 12, stored as 0xC0000.
  uint32_t attributes = (spec.attributes & ~(EFI_FVB2_ERASE_POLARITY | kFvbAlignmentMask)) | (log2 << 16) |
                        (spec.erasePolarity ? EFI_FVB2_ERASE_POLARITY : 0);
  Put32(h + 44, attributes);
  Put16(h + 48, uint16_t(kFvHeaderLength));
  Put16(h + 52, spec.name ? uint16_t(kExtHeaderOffset) : 0);
  h[55] = EFI_FVH_REVISION;
  Put32(h + 56, uint32_t(size / spec.blockSize));
  Put32(h + 60, spec.blockSize);
  // Must follow the last header write, with its own field still zero; the negated sum makes the
  // header's 16-bit words add up to 0.
  Put16(h + 50, uint16_t(-Sum16(h, kFvHeaderLength)));

  if (spec.name) {
    Bytes pad = *BuildPadFile(kNamePadSize, spec.erasePolarity);
    // The extended header starts right after the pad's own 24-byte header: the volume name, then
    // the header's length of 20.
    std::memcpy(pad.data() + (kExtHeaderOffset - kFvHeaderLength), &*spec.name, 16);
    Put32(pad.data() + (kExtHeaderOffset - kFvHeaderLength) + 16, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
    std::memcpy(img.data() + kFvHeaderLength, pad.data(), pad.size());
    out.files.push_back({kFvHeaderLength, kNamePadSize, EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, ""});
  }
  for (const auto& it : placed->items) {
    if (it.input == kPad) {
      Bytes pad = *BuildPadFile(it.padSize, spec.erasePolarity);
      std::memcpy(img.data() + it.offset, pad.data(), pad.size());
      out.files.push_back({it.offset, it.padSize, EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, ""});
    } else {
      const Input& f = in[it.input];
      std::memcpy(img.data() + it.offset, f.data.data(), f.data.size());
      out.files.push_back({it.offset, uint32_t(f.data.size()), f.name, f.type, f.src->label});
    }
  }
  // The volume of an FV-image section directly in a file is used where it lies: it must sit at the
  // alignment its own attributes ask for (unless they allow a weak alignment).
  for (const auto& it : placed->items) {
    if (it.input == kPad || in[it.input].type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) continue;
    const Input& f = in[it.input];
    auto spans = SplitSections(Bytes(f.data.begin() + kFileHeader, f.data.end()));
    if (!spans) continue;
    for (const auto& sp : *spans) {
      if (sp.type != EFI_SECTION_FIRMWARE_VOLUME_IMAGE || sp.size < 4 + 56) continue;
      const uint64_t at = it.offset + kFileHeader + sp.offset + 4;
      const uint32_t innerAttributes = Get32(img.data() + at + 44);
      if (innerAttributes & kFvbWeakAlignment) continue;
      const uint64_t innerAlign = 1ull << ((innerAttributes & kFvbAlignmentMask) >> 16);
      // Without a known base, an aligned offset is not enough: the volume must itself demand at
      // least that alignment. An inner volume wanting 4096 at offset 0x1000 is refused while
      // volumeAlign is 8.
      const bool aligned = base ? (*base + at) % innerAlign == 0 : (at % innerAlign == 0 && innerAlign <= volumeAlign);
      if (!aligned)
        return Fail(f.src->label + ": its FV-image section's volume would lie at " +
                    (base ? Hex(*base + at) : "offset " + Hex(at)) + ", not at the alignment of " + Hex(innerAlign) +
                    " its attributes ask for (keel-ffs --align " + std::to_string(innerAlign) + " places it)");
    }
  }
  if (base && spec.rebaseImage) {
    for (const auto& it : placed->items) {
      if (it.input == kPad) continue;
      const Input& f = in[it.input];
      if (f.type != EFI_FV_FILETYPE_SECURITY_CORE && f.type != EFI_FV_FILETYPE_PEI_CORE &&
          f.type != EFI_FV_FILETYPE_PEIM && f.type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER)
        continue;
      auto spans = SplitSections(Bytes(f.data.begin() + kFileHeader, f.data.end()));
      if (!spans) continue;  // checked when the file was made; nothing to rebase in a foreign layout
      bool changed = false;
      for (const auto& sp : *spans) {
        if (sp.type != EFI_SECTION_PE32 && sp.type != EFI_SECTION_TE) continue;
        const uint64_t at = it.offset + kFileHeader + sp.offset + 4;
        // The callback works on a copy of the image without its section header; the copy is
        // written back whole, so its length must stay the same.
        Bytes image(img.begin() + long(at), img.begin() + long(at + sp.size - 4));
        const uint64_t address = *base + at;
        if (auto st = spec.rebaseImage(image, address); !st)
          return Fail(f.src->label + ": cannot rebase its image for " + Hex(address) + ": " + st.error());
        std::copy(image.begin(), image.end(), img.begin() + long(at));
        ImageError err;
        auto info = DecodeImage(image.data(), image.size(), &err);
        if (info) out.images.push_back({f.src->label, address, info->imageBase, info->imageBase + info->entryPoint});
        changed = true;
      }
      // The data changed: a file checksum over it is made again (the header checksum does not cover it).
      uint8_t* fh = img.data() + it.offset;
      // Done once after the last section, as several images of one file share this checksum.
      // Without the attribute bit the byte is left as it was.
      if (changed && (fh[19] & FFS_ATTRIB_CHECKSUM))
        fh[17] = uint8_t(-Sum8(fh + kFileHeader, f.data.size() - kFileHeader));
    }
  }
  out.image = std::move(img);
  out.base = base;
  out.alignment = volumeAlign;
  out.freeOffset = top ? size : placed->used;
  if (out.freeOffset > size) out.freeOffset = size;
  return out;
}

namespace {
struct AttrName {
  const char* name;
  uint32_t bit;
};
// The order here is the order DescribeFvAttributes prints. The alignment field is a number and not
// a flag, so it has no entry.
constexpr AttrName kAttrNames[] = {
    {"read-disabled-cap", kFvbReadDisabledCap}, {"read-enabled-cap", kFvbReadEnabledCap},
    {"read-status", kFvbReadStatus},            {"write-disabled-cap", kFvbWriteDisabledCap},
    {"write-enabled-cap", kFvbWriteEnabledCap}, {"write-status", kFvbWriteStatus},
    {"lock-cap", kFvbLockCap},                  {"lock-status", kFvbLockStatus},
    {"sticky-write", kFvbStickyWrite},          {"memory-mapped", kFvbMemoryMapped},
    {"erase-polarity", EFI_FVB2_ERASE_POLARITY}, {"read-lock-cap", kFvbReadLockCap},
    {"read-lock-status", kFvbReadLockStatus},   {"write-lock-cap", kFvbWriteLockCap},
    {"write-lock-status", kFvbWriteLockStatus}, {"weak-alignment", kFvbWeakAlignment},
};
}  // namespace

Result<uint32_t> ParseFvAttributes(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
    // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so 010 is 8. The
    // 64-bit result lets a value above 32 bits be refused instead of cut.
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end == 0 && v <= 0xFFFFFFFFull) return uint32_t(v);
    return Fail("bad attribute value '" + s + "'");
  }
  uint32_t bits = 0;
  size_t pos = 0;
  // The <= makes an empty text or a trailing comma yield one empty word, which no table entry
  // matches: "lock-cap," is an error.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string word = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    bool found = false;
    for (const auto& a : kAttrNames)
      if (word == a.name) bits |= a.bit, found = true;
    if (!found) return Fail("unknown volume attribute '" + word + "'");
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return bits;
}

// The default attributes with an alignment of 8 give
// read-enabled-cap,read-status,sticky-write,memory-mapped,alignment=8. Bits without a table entry
// are not shown, and the alignment is printed even when no flag is set.
std::string DescribeFvAttributes(uint32_t attributes) {
  std::string out;
  for (const auto& a : kAttrNames) {
    if (!(attributes & a.bit)) continue;
    if (!out.empty()) out += ',';
    out += a.name;
  }
  uint32_t log2 = (attributes & kFvbAlignmentMask) >> 16;
  if (!out.empty()) out += ',';
  out += "alignment=" + std::to_string(1ull << log2);
  return out;
}

// Rows follow v.files, which BuildVolume fills in ascending offset order, so the map needs no
// sorting. Addresses are base plus offset, or "-" when the base is unknown; the image table
// appears only when v.images has entries.
std::string VolumeMap(const BuiltVolume& v) {
  char line[256];
  std::snprintf(line, sizeof line, "%-10s %-12s %-10s %-20s %-36s %s\n", "OFFSET", "ADDRESS", "SIZE", "TYPE", "NAME",
                "INPUT");
  std::string out = line;
  for (const auto& f : v.files) {
    std::string addr = v.base ? Hex(*v.base + f.offset) : "-";
    std::snprintf(line, sizeof line, "%-10s %-12s %-10s %-20s %-36s %s\n", Hex(f.offset).c_str(), addr.c_str(),
                  Hex(f.size).c_str(), FileTypeName(f.type), FormatGuid(f.name).c_str(),
                  f.label.empty() ? "-" : f.label.c_str());
    out += line;
  }
  if (!v.images.empty()) {
    std::snprintf(line, sizeof line, "\n%-12s %-12s %-12s %s\n", "IMAGE-AT", "IMAGE-BASE", "ENTRY", "INPUT");
    out += line;
    for (const auto& i : v.images) {
      std::snprintf(line, sizeof line, "%-12s %-12s %-12s %s\n", Hex(i.address).c_str(), Hex(i.imageBase).c_str(),
                    Hex(i.entry).c_str(), i.label.c_str());
      out += line;
    }
  }
  return out;
}

}  // namespace fwtool
