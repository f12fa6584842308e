// SPDX-License-Identifier: MIT
// Inspector parsing: volumes, files and sections, bounded and tolerant.
#include "tools/fw/inspect.h"

#include <cstdio>
#include <cstring>

#include "pi/flash_layout.h"
#include "pi/fv.h"
#include "pi/guids.h"
#include "tools/common/text.h"
#include "tools/fw/compression.h"
#include "tools/fw/ffs.h"
#include "tools/fw/section.h"

namespace fwtool {
namespace {

// Turns raw firmware bytes into a tree of volumes, files and sections, and records what is wrong
// in the nodes as problems or warnings. InspectImage scans for volume headers and hands each to
// ParseVolume, which walks the files and calls ParseSections; ParseSectionBody recurses from there
// into compressed data, wrapped sections and nested volumes. A Ctx carries the buffer, its bound
// and the options down the recursion. Addresses are assigned after the scan, because the
// layout-table and in-place checks need them. Input with no trace of a volume header goes to
// InspectLone.
constexpr int kMaxDepth = 16;  // nested sections and volumes
constexpr uint64_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
const EFI_GUID kFfs3Guid = EfiGuid(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD6F1E9689E7349A);
const EFI_GUID kLzmaSectionGuid = EfiGuid(0xEE4E5898, 0x3914, 0x4259, 0x9D6EDC7BD79403CF);

using tools::Hex;

// Passed down the whole recursion. Decoded data gets a new Ctx over its own buffer, so node
// offsets below that point count from the start of the decoded data and not from the input.
struct Ctx {
  const uint8_t* d;  // the buffer offsets refer to
  size_t n;
  const GuidNames& names;
  const InspectOptions& options;
  bool inInput = true;  // d is the input (not decoded data, which the firmware places itself)
};

VolumeNode ParseVolume(const Ctx& c, uint64_t o, int depth);

// Every PI file type from FREEFORM to MM_CORE_STANDALONE holds sections; RAW, pad and the OEM, debug
// and FFS-internal ranges hold data of their own.
bool TypeHasSections(uint8_t t) { return t >= EFI_FV_FILETYPE_FREEFORM && t <= 0x0F; }

std::string Utf16ToUtf8(const uint8_t* p, size_t bytes, bool* terminated) {
  std::string s;
  *terminated = false;
  // Steps by whole 16-bit units; an odd last byte is never read.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t c = Get16(p + i);
    if (c == 0) {
      *terminated = true;
      break;
    }
    // One, two or three output bytes by the size of the unit: 0x00E9 takes the second branch and
    // becomes 0xC3 0xA9.
    if (c < 0x80) s += char(c);
    else if (c < 0x800) s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
    else s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
  }
  return s;
}

void ParseSections(const Ctx& c, uint64_t begin, uint64_t end, int depth, bool apriori, std::vector<SectionNode>& out,
                   std::vector<Problem>& problems);

// The flash layout table: 24-byte entries up to the one of size 0.
void ParseLayoutTable(const Ctx& c, SectionNode& s, uint64_t off, uint32_t len) {
  // One 8-byte address and four 32-bit fields.
  constexpr uint32_t kEntry = 24;
  bool ended = false;
  for (uint32_t at = 0; at + kEntry <= len; at += kEntry) {
    const uint8_t* e = c.d + off + at;
    LayoutEntry entry{Get64(e), Get32(e + 8), Get32(e + 12), Get32(e + 16), Get32(e + 20)};
    if (entry.size == 0) {
      ended = true;
      break;
    }
    s.layout.push_back(entry);
  }
  // Also reached when the data runs out in the middle of an entry; the complete entries read so
  // far are kept.
  if (!ended) s.problems.push_back({off, "flash layout table has no entry of size 0 to end it"});
}

// Contents of one section, by type.
// Expands data with a decoder of the compression table into a section list of its own.
void ParseDecoded(const Ctx& c, SectionNode& s, const CompressionMethod& m, uint64_t off, uint32_t len, int depth,
                  uint32_t sizeHint) {
  // The buffer lives only for this call, so the nodes built from it below must hold copies of what
  // they show. A failed decode leaves the section without children but in the tree.
  auto plain = m.decode(Bytes(c.d + off, c.d + off + len), sizeHint);
  if (!plain) {
    s.problems.push_back({off, std::string("cannot decode '") + m.name + "' data: " + plain.error()});
    return;
  }
  s.decoded = true;
  Ctx inner{plain->data(), plain->size(), c.names, c.options, false};
  ParseSections(inner, 0, plain->size(), depth + 1, false, s.children, s.problems);
}

// Fills the fields of s that belong to its type. ParseSections has already checked that the
// section lies inside the buffer and is at least as large as its header, so dataLen cannot wrap;
// each case still checks its own minimum size before reading.
void ParseSectionBody(const Ctx& c, SectionNode& s, int depth, bool apriori) {
  const uint8_t* p = c.d + s.offset;
  const uint32_t hs = s.headerSize;
  const uint64_t dataOff = s.offset + hs;
  const uint32_t dataLen = s.size - hs;
  // With an 8-byte header p moves on by 4, with a 4-byte header not at all, so p + 4 is the first
  // byte after the header in both cases.
  p += hs - 4;  // the type-specific fields follow the common header, short or extended
  switch (s.type) {
    case EFI_SECTION_COMPRESSION: {
      // Four bytes of uncompressed length and one byte of compression type come before the stream.
      if (dataLen < 5) {
        s.problems.push_back({s.offset, "compression section smaller than its header"});
        return;
      }
      s.uncompressedLength = Get32(p + 4);
      s.compressionType = p[8];
      uint64_t streamOff = dataOff + 5;
      uint32_t streamLen = dataLen - 5;
      if (p[8] == EFI_NOT_COMPRESSED) {
        // Stored data is its own output, so the two lengths must agree. The sections are parsed
        // from the real extent even when they do not.
        if (s.uncompressedLength != streamLen)
          s.problems.push_back({s.offset + 4, "UncompressedLength " + std::to_string(s.uncompressedLength) +
                                                  " differs from the " + std::to_string(streamLen) + " bytes it holds"});
        ParseSections(c, streamOff, streamOff + streamLen, depth + 1, false, s.children, s.problems);
        return;
      }
      // A missing decoder is a limit of the tool and not a defect of the image, so it leaves a
      // note and does not add to the problem count.
      const CompressionMethod* m = FindCompressionMethod(p[8]);
      if (!m || !m->decode) {
        s.note = m ? std::string("compressed with '") + m->name + "'; this build has no decoder for it"
                   : "compression type " + std::to_string(p[8]) + " is unknown; content not expanded";
        return;
      }
      // Handled apart from the other methods because this decoder also reports which form of the
      // stream it found, and the report keeps that.
      if (p[8] == EFI_STANDARD_COMPRESSION) {
        auto plain = DecodeEfiWithForm(Bytes(c.d + streamOff, c.d + streamOff + streamLen));
        if (!plain) {
          s.problems.push_back({streamOff, "cannot decode 'efi' data: " + plain.error()});
          return;
        }
        s.form = plain->form;
        s.decoded = true;
        Ctx inner{plain->data.data(), plain->data.size(), c.names, c.options, false};
        ParseSections(inner, 0, plain->data.size(), depth + 1, false, s.children, s.problems);
        return;
      }
      ParseDecoded(c, s, *m, streamOff, streamLen, depth, s.uncompressedLength);
      return;
    }
    case EFI_SECTION_GUID_DEFINED: {
      // Counted from the start of the section, like DataOffset itself: 24 with a short header, 28
      // with an extended one.
      const uint32_t headerEnd = hs + 20;  // GUID, DataOffset, Attributes
      if (s.size < headerEnd) {
        s.problems.push_back({s.offset, "GUID-defined section smaller than its header"});
        return;
      }
      EFI_GUID g;
      std::memcpy(&g, p + 4, sizeof g);
      s.guid = g;
      s.dataOffset = Get16(p + 20);
      s.guidAttributes = Get16(p + 22);
      // Checked before any subtraction: a DataOffset past the section would make bodyLen wrap, and
      // one below headerEnd would point into the header. Equal to the size is allowed and means an
      // empty body.
      if (s.dataOffset < headerEnd || s.dataOffset > s.size) {
        s.problems.push_back({dataOff + 16, "DataOffset " + std::to_string(s.dataOffset) + " is outside the section"});
        return;
      }
      const uint8_t* sec = c.d + s.offset;
      const uint64_t bodyOff = s.offset + s.dataOffset;
      const uint32_t bodyLen = s.size - s.dataOffset;
      if (GuidEqual(g, kCrc32SectionGuid)) {
        // The CRC sits between the header and the data, so DataOffset must leave four more bytes:
        // at least 28 with a short header.
        if (s.dataOffset < headerEnd + 4) {
          s.problems.push_back({dataOff + 16, "CRC-32 section has no room for its CRC"});
          return;
        }
        // A mismatch is recorded, yet the contents are still parsed below, so a damaged image can
        // be looked into.
        uint32_t want = Get32(p + 24), got = Crc32(sec + s.dataOffset, bodyLen);
        if (want != got) s.problems.push_back({dataOff + 20, "CRC-32 " + Hex(want) + " does not match the data (" + Hex(got) + ")"});
        s.note = "CRC-32 checked";
      } else if (GuidEqual(g, kLzmaSectionGuid)) {
        // The standard LZMA section: the stream with its 13-byte header is the section's data.
        const CompressionMethod* m = FindCompressionMethod(uint8_t(0x02));
        if (!m || !m->decode) {
          s.note = "LZMA section; this build has no decoder for it";
          return;
        }
        // The size hint is 0 because a GUID-defined header has no field for the uncompressed
        // length.
        ParseDecoded(c, s, *m, bodyOff, bodyLen, depth, 0);
        return;
      } else if (s.guidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) {
        // Sections of other GUIDs without this attribute fall through and are parsed as plain
        // section lists, since their data is readable as it stands.
        s.note = "content needs the extraction PPI of this GUID; not expanded";
        return;
      }
      ParseSections(c, bodyOff, bodyOff + bodyLen, depth + 1, false, s.children, s.problems);
      return;
    }
    case EFI_SECTION_PE32:
    case EFI_SECTION_TE:
    case EFI_SECTION_PIC: {
      ImageError err;
      s.image = DecodeImage(c.d + dataOff, dataLen, &err);
      // The decoder's offset counts from the image, so dataOff is added to place the problem in
      // the buffer.
      if (!s.image) s.problems.push_back({dataOff + err.offset, "image: " + err.reason});
      else if (!s.image->relocationProblem.empty()) s.problems.push_back({dataOff, "image: " + s.image->relocationProblem});
      return;
    }
    case EFI_SECTION_PEI_DEPEX:
      s.depex = DecodeDepex(c.d + dataOff, dataLen, c.names, DepexKind::kPei);
      return;
    case EFI_SECTION_DXE_DEPEX:
    case kSectionMmDepex:
      s.depex = DecodeDepex(c.d + dataOff, dataLen, c.names, DepexKind::kDxe);
      return;
    case EFI_SECTION_USER_INTERFACE: {
      bool terminated;
      s.text = Utf16ToUtf8(c.d + dataOff, dataLen, &terminated);
      if (!terminated) s.problems.push_back({dataOff, "name is not NUL-terminated"});
      return;
    }
    case EFI_SECTION_VERSION: {
      // The build number takes the first two bytes and the string follows it.
      if (dataLen < 2) {
        s.problems.push_back({s.offset, "version section too small"});
        return;
      }
      s.buildNumber = Get16(c.d + dataOff);
      bool terminated;
      s.text = Utf16ToUtf8(c.d + dataOff + 2, dataLen - 2, &terminated);
      if (!terminated) s.problems.push_back({dataOff + 2, "version string is not NUL-terminated"});
      return;
    }
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: {
      if (dataLen < sizeof(EFI_GUID)) {
        s.problems.push_back({s.offset, "freeform sub-type section smaller than its GUID"});
        return;
      }
      EFI_GUID g;
      std::memcpy(&g, c.d + dataOff, sizeof g);
      s.guid = g;
      // The table starts right after the 16-byte GUID; the size check above keeps the subtraction
      // from wrapping.
      if (GuidEqual(g, gFlashLayoutFileGuid)) ParseLayoutTable(c, s, dataOff + 16, dataLen - 16);
      return;
    }
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: {
      // 56 bytes are the fixed part of a volume header, so the signature and the attributes can be
      // read once this passes.
      if (dataLen < 56 || Get32(c.d + dataOff + 40) != EFI_FVH_SIGNATURE) {
        s.problems.push_back({dataOff, "firmware-volume-image section does not hold a volume (no \"_FVH\")"});
        return;
      }
      const uint32_t innerAttributes = Get32(c.d + dataOff + 44);
      // Bits 16 to 20 of the attributes hold the alignment as a power of two: 0x000C0000 gives 1
      // << 12, or 4096.
      const uint64_t innerAlign = 1ull << ((innerAttributes & 0x001F0000) >> 16);
      // Only a volume used where it lies in flash has its place fixed by the file; one in decoded
      // data lies wherever the decompression puts it.
      if (c.inInput && !(innerAttributes & 0x80000000u) && dataOff % innerAlign)
        s.warnings.push_back({dataOff, "the volume of this FV-image section lies at " + Hex(dataOff) + ", not at the " +
                                           Hex(innerAlign) + " alignment its attributes ask for"});
      // The nested volume is parsed within the section's bounds only.
      Ctx inner{c.d, size_t(s.offset + s.size), c.names, c.options, c.inInput};
      // The bound passed on is the end of this section, not of the buffer, so a nested length that
      // is too large is reported and cut there. Offsets still count from the same buffer start.
      s.volumes.push_back(ParseVolume(inner, dataOff, depth + 1));
      return;
    }
    case EFI_SECTION_RAW:
      if (apriori) {
        // Takes whole GUIDs; a partial one at the end is left out of the list and reported after
        // the loop.
        for (uint32_t i = 0; i + 16 <= dataLen; i += 16) {
          EFI_GUID g;
          std::memcpy(&g, c.d + dataOff + i, sizeof g);
          s.aprioriNames.push_back(g);
        }
        if (dataLen % 16) s.problems.push_back({dataOff, "apriori list length " + std::to_string(dataLen) + " is not a multiple of 16"});
      }
      return;
    default:
      return;
  }
}

// Walks the sections in [begin, end) and appends a node for each. A size that cannot be used ends
// the walk, since the next header could not be found; the sections read before it are kept.
// Problems of the chain itself go to the container's list, problems of a section's contents to its
// own node.
void ParseSections(const Ctx& c, uint64_t begin, uint64_t end, int depth, bool apriori, std::vector<SectionNode>& out,
                   std::vector<Problem>& problems) {
  // Compressed data and volumes can contain each other, so this limit is what bounds the recursion
  // for hostile or looping nesting.
  if (depth > kMaxDepth) {
    problems.push_back({begin, "sections nested more than " + std::to_string(kMaxDepth) + " deep; not parsed"});
    return;
  }
  uint64_t off = begin;
  while (off < end) {
    uint64_t left = end - off;
    if (left < 4) {
      problems.push_back({off, std::to_string(left) + " bytes left after the last section, too few for a header"});
      return;
    }
    uint32_t size = Get24(c.d + off);
    uint8_t headerSize = 4;
    if (size == kMax24) {
      // EFI_COMMON_SECTION_HEADER2: the real size follows in 32 bits.
      if (left < 8) {
        problems.push_back({off, "extended section header runs past the end of its container"});
        return;
      }
      size = Get32(c.d + off + 4);
      headerSize = 8;
      if (size < 8) {
        problems.push_back({off + 4, "extended section size " + std::to_string(size) + " is smaller than its header"});
        return;
      }
    }
    // Besides being malformed, a size of 0 would keep the loop at the same offset.
    if (size < 4) {
      problems.push_back({off, "section size " + std::to_string(size) + " is smaller than its header"});
      return;
    }
    if (size > left) {
      problems.push_back({off, "section size " + Hex(size) + " runs past the end of its container (" + Hex(left) + " bytes left)"});
      return;
    }
    SectionNode s;
    s.offset = off;
    s.size = size;
    s.headerSize = headerSize;
    s.type = c.d[off + 3];
    ParseSectionBody(c, s, depth, apriori);
    out.push_back(std::move(s));
    // Padding is measured from the start of the list and not of the buffer. With begin and off at
    // 24 and a size of 29, the next section starts at 24 + 32 = 56. After the last section the
    // result may pass end, which just stops the loop.
    off = begin + AlignUp(off - begin + size, 4);
  }
}

// State bits are set one after another as a file is written, updated and deleted, so the highest
// one set decides. A logical value of 0x07 is "valid", 0x17 is "deleted". ParseVolume compares
// these strings, so changing one changes how files are walked.
const char* StateName(uint8_t logical) {
  if (logical & 0x80) return "invalid-state";
  if (logical & 0x40) return "invalid-state";
  if (logical & EFI_FILE_HEADER_INVALID) return "header-invalid";
  if (logical & EFI_FILE_DELETED) return "deleted";
  if (logical & EFI_FILE_MARKED_FOR_UPDATE) return "marked-for-update";
  if (logical & EFI_FILE_DATA_VALID) return "valid";
  if (logical & (EFI_FILE_HEADER_VALID | EFI_FILE_HEADER_CONSTRUCTION)) return "unfinished";
  return "free";
}

// Runs after all files of the volume are parsed, on valid apriori files of type FREEFORM. It uses
// the names that ParseSectionBody collected from the first RAW section.
void CheckApriori(VolumeNode& v) {
  for (auto& f : v.files) {
    if (!GuidEqual(f.name, gEfiPeiAprioriFileNameGuid) || f.type != EFI_FV_FILETYPE_FREEFORM || f.state != "valid") continue;
    const SectionNode* raw = nullptr;
    for (const auto& s : f.sections)
      if (s.type == EFI_SECTION_RAW) {
        raw = &s;
        break;
      }
    if (!raw) {
      f.problems.push_back({f.offset, "apriori file has no RAW section; the volume is dispatched in volume order"});
      continue;
    }
    // The foundation counts the names from the file size, not from the section.
    size_t counted = f.size >= 20 ? (f.size - 20) / 16 : 0;
    // Three names make a file of 24 + 4 + 48 = 76 bytes, and (76 - 20) / 16 gives 3 again. Extra
    // data in the file makes the counts differ.
    if (counted != raw->aprioriNames.size())
      f.problems.push_back({f.offset, "the foundation counts " + std::to_string(counted) + " apriori names from the file size; the RAW section holds " +
                                          std::to_string(raw->aprioriNames.size())});
    // Each name is compared with those before it, so the problem points at the later copy. For i =
    // 2 that is 36 bytes into the section.
    for (size_t i = 0; i < raw->aprioriNames.size(); ++i) {
      for (size_t j = 0; j < i; ++j)
        if (GuidEqual(raw->aprioriNames[i], raw->aprioriNames[j]))
          f.problems.push_back({raw->offset + 4 + 16 * i, "apriori list names " + FormatGuid(raw->aprioriNames[i]) + " twice"});
    }
  }
}

// Parses the volume at offset o of the buffer. v.length keeps the value from the header, while len
// is that value cut to the bytes available and bounds every read that follows. A header too broken
// to find the files returns early with what was read so far.
VolumeNode ParseVolume(const Ctx& c, uint64_t o, int depth) {
  VolumeNode v;
  v.offset = o;
  // Comparing c.n with o first keeps the subtraction from wrapping.
  if (c.n < o || c.n - o < 56) {
    v.problems.push_back({o, "volume header truncated"});
    return v;
  }
  const uint8_t* h = c.d + o;
  std::memcpy(&v.fileSystem, h + 16, 16);
  v.length = Get64(h + 32);
  v.attributes = Get32(h + 44);
  v.erasePolarity = (v.attributes & EFI_FVB2_ERASE_POLARITY) ? 1 : 0;
  v.headerLength = Get16(h + 48);
  v.checksum = Get16(h + 50);
  v.extHeaderOffset = Get16(h + 52);
  v.revision = h[55];
  const uint64_t avail = c.n - o;
  uint64_t len = v.length;
  if (len > avail) {
    v.problems.push_back({o + 32, "volume length " + Hex(len) + " runs past the end of the input (" + Hex(avail) + " bytes left); parsed up to the end"});
    len = avail;
  }
  // Checked before the checksum and the block map, which both read up to headerLength. The
  // checksum adds 16-bit words, hence the even length.
  if (v.headerLength < 56 || v.headerLength % 2 || v.headerLength > len) {
    v.problems.push_back({o + 48, "header length " + std::to_string(v.headerLength) + " is not a usable value; files not parsed"});
    return v;
  }
  v.checksumOk = Sum16(h, v.headerLength) == 0;
  if (!v.checksumOk) v.problems.push_back({o + 50, "header checksum does not sum to zero"});
  if (v.revision != EFI_FVH_REVISION) v.problems.push_back({o + 55, "revision " + std::to_string(v.revision) + " (expected 2)"});
  // Block map: entries up to the {0, 0} terminator, inside the header.
  uint64_t mapped = 0;
  bool terminated = false;
  // Entries start after the 56 fixed bytes, and each takes 8.
  for (uint32_t at = 56; at + 8 <= v.headerLength; at += 8) {
    uint32_t blocks = Get32(h + at), blen = Get32(h + at + 4);
    if (blocks == 0 && blen == 0) {
      terminated = true;
      break;
    }
    v.blockMap.push_back({blocks, blen});
    // Widened before multiplying, since a block count times a block length can exceed 32 bits.
    mapped += uint64_t(blocks) * blen;
  }
  if (!terminated) v.problems.push_back({o + 56, "block map has no {0, 0} terminator inside the header"});
  else if (mapped != v.length) v.problems.push_back({o + 56, "block map covers " + Hex(mapped) + " bytes, the volume is " + Hex(v.length)});

  uint64_t first = v.headerLength;
  if (v.extHeaderOffset) {
    uint64_t e = v.extHeaderOffset;
    // An unusable extended header is reported and first stays at the header length, so the file
    // walk still has a place to start.
    if (e + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > len) {
      v.problems.push_back({o + 52, "extended header at " + Hex(e) + " lies outside the volume; files parsed from the header length"});
    } else {
      EFI_GUID g;
      std::memcpy(&g, h + e, 16);
      v.name = g;
      v.extHeaderSize = Get32(h + e + 16);
      if (v.extHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || e + v.extHeaderSize > len)
        v.problems.push_back({o + e + 16, "extended header size " + std::to_string(v.extHeaderSize) + " is not usable; files parsed from the header length"});
      else
        first = AlignUp(e + v.extHeaderSize, 8);  // files start at multiples of 8, this one too
    }
  }
  const bool ffs2 = GuidEqual(v.fileSystem, gEfiFirmwareFileSystem2Guid);
  const bool ffs3 = GuidEqual(v.fileSystem, kFfs3Guid);
  if (!ffs2 && !ffs3) {
    v.problems.push_back({o + 16, "unknown file system " + FormatGuid(v.fileSystem) + "; files not parsed"});
    return v;
  }
  if (first % 8) v.problems.push_back({o + first, "first file at " + Hex(first) + " is not 8-byte aligned"});
  // Keeps the later subtractions from len valid when the extended header ends close to the end of
  // the volume.
  if (first > len) first = len;

  const uint8_t erase = v.erasePolarity ? 0xFF : 0x00;
  uint64_t off = first;
  // As the foundation does: a header that starts FvLength - 24 or later is never looked at.
  while (len > kFileHeader && off < len - kFileHeader) {
    const uint8_t* f = h + off;
    uint8_t logical = FfsLogicalState(f[23], v.erasePolarity);
    const char* state = StateName(logical);
    // In these states no file size can be relied on, so the list ends here. Free space is the
    // normal end and is not reported.
    if (!std::strcmp(state, "free") || !std::strcmp(state, "unfinished") || !std::strcmp(state, "invalid-state")) {
      if (std::strcmp(state, "free"))
        v.problems.push_back({o + off + 23, std::string("file state ") + Hex(f[23]) + " (" + state + ") ends the file list"});
      break;
    }
    FileNode fn;
    fn.offset = o + off;
    std::memcpy(&fn.name, f, 16);
    fn.type = f[18];
    fn.attributes = f[19];
    fn.rawState = f[23];
    fn.state = state;
    fn.size = FfsFileSize(f);
    // Only the header is skipped, because the size of such a file was never made valid. The next
    // header is looked for 24 bytes on.
    if (fn.state == "header-invalid") {
      v.files.push_back(fn);
      off += kFileHeader;
      continue;
    }
    // A large file (FFS3) has a 32-byte header whose last 8 bytes hold the size.
    const bool large = (fn.attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    uint64_t size64 = fn.size;
    if (large) {
      fn.headerSize = 32;
      // The loop condition guarantees more than 24 bytes; the 64-bit size needs 32.
      if (len - off < 32) {
        fn.problems.push_back({fn.offset, "large file's 32-byte header runs past the end of the volume"});
        v.files.push_back(std::move(fn));
        off = len;
        break;
      }
      size64 = Get64(f + 24);
      if (!ffs3) fn.problems.push_back({fn.offset + 19, "large file in an FFS2 volume; only FFS3 volumes hold them"});
    }
    const uint32_t fileHeader = fn.headerSize;
    // The file checksum byte and the state byte are taken out of the sum: both are counted as
    // zero, so changing the state later does not break the header checksum.
    fn.headerChecksumOk = uint8_t(Sum8(f, fileHeader) - f[17] - f[23]) == 0;
    if (!fn.headerChecksumOk && fn.state != "deleted")
      fn.problems.push_back({fn.offset + 16, "header checksum does not sum to zero; the foundation stops its file search here"});
    // Must come before any use of the size: dataLen would wrap for a size below the header, and
    // the checksum would read past the volume for one too large.
    if (size64 < fileHeader || size64 > len - off) {
      fn.problems.push_back({fn.offset + (large ? 24 : 20), "file size " + Hex(size64) + (size64 < fileHeader ? " is smaller than its header" : " runs past the end of the volume")});
      v.files.push_back(std::move(fn));
      off = len;  // nothing after it can be found safely
      break;
    }
    fn.size = uint32_t(size64);
    const uint8_t* data = f + fileHeader;
    uint32_t dataLen = fn.size - fileHeader;
    // With the attribute set, the byte must bring the sum of the data to zero. Without it, the
    // byte is a fixed value and fileChecksumOk stays unset.
    if (fn.attributes & FFS_ATTRIB_CHECKSUM) {
      fn.fileChecksumOk = uint8_t(Sum8(data, dataLen) + f[17]) == 0;
      if (!*fn.fileChecksumOk) fn.problems.push_back({fn.offset + 17, "file checksum does not sum the data to zero"});
    } else if (f[17] != FFS_FIXED_CHECKSUM) {
      fn.problems.push_back({fn.offset + 17, "file checksum byte " + Hex(f[17]) + " (expected 0xAA without the checksum attribute)"});
    }
    uint32_t align = FfsAttributeAlignment(fn.attributes);
    // Alignment applies to the data, not to the header, and is measured from the start of the
    // volume. For 16 and a 24-byte header, a file at 72 fits because its data starts at 96.
    if (align > 8 && (off + fileHeader) % align)
      fn.problems.push_back({fn.offset, "file data is not aligned to " + std::to_string(align) + " as its attributes ask"});
    // A deleted file is listed and stepped over by its size, but its contents are not parsed.
    if (fn.state != "deleted" && TypeHasSections(fn.type)) {
      bool apriori = fn.type == EFI_FV_FILETYPE_FREEFORM && GuidEqual(fn.name, gEfiPeiAprioriFileNameGuid);
      ParseSections(c, fn.offset + fileHeader, fn.offset + fn.size, depth + 1, apriori, fn.sections, fn.problems);
    }
    v.files.push_back(std::move(fn));
    // fn was moved from on the line above, so the size is read back from the stored node.
    off = AlignUp(off + v.files.back().size, 8);
  }
  // Rounding up after the last file can pass the end, which would make freeSize wrap.
  if (off > len) off = len;
  v.freeOffset = o + off;
  v.freeSize = len - off;
  // Stops at the first byte that differs, so damaged free space adds one problem and not one per
  // byte.
  for (uint64_t i = off; i < len; ++i) {
    if (h[i] != erase) {
      v.problems.push_back({o + i, "byte " + Hex(h[i]) + " in free space is not the erase value " + Hex(erase)});
      break;
    }
  }
  CheckApriori(v);
  return v;
}

// Sections hold volumes and volumes hold sections, so the two counters call each other and one
// must be declared first.
size_t CountSection(const SectionNode& s);
size_t CountVolume(const VolumeNode& v) {
  size_t n = v.problems.size();
  for (const auto& f : v.files) {
    n += f.problems.size();
    for (const auto& s : f.sections) n += CountSection(s);
  }
  return n;
}
size_t CountSection(const SectionNode& s) {
  size_t n = s.problems.size();
  for (const auto& c : s.children) n += CountSection(c);
  for (const auto& v : s.volumes) n += CountVolume(v);
  if (s.depex) n += s.depex->problems.size();
  return n;
}

}  // namespace

// Adds up the problems of the whole tree, dependency expressions included. Warnings are left out
// and counted by WarningCount.
size_t InspectReport::ProblemCount() const {
  size_t n = problems.size();
  for (const auto& v : volumes) n += CountVolume(v);
  for (const auto& f : files) {
    n += f.problems.size();
    for (const auto& s : f.sections) n += CountSection(s);
  }
  for (const auto& s : sections) n += CountSection(s);
  return n;
}

// Parses one volume at a known offset without scanning. No address is assigned, so the
// layout-table and in-place checks of InspectImage do not take place.
VolumeNode InspectVolume(const uint8_t* data, size_t size, uint64_t offset, const InspectOptions& options) {
  // Ctx holds a reference to the names, so the fallback table is a local that outlives the parse.
  GuidNames builtIn;
  Ctx c{data, size, options.names ? *options.names : builtIn, options};
  return ParseVolume(c, offset, 0);
}

namespace {

// Every layout table of the report, in the order found.
void CollectLayout(const std::vector<SectionNode>& sections, std::vector<LayoutEntry>& out) {
  for (const auto& s : sections) {
    out.insert(out.end(), s.layout.begin(), s.layout.end());
    // Tables found in wrapped or decompressed sections are collected too.
    CollectLayout(s.children, out);
  }
}

// The images of an in-place volume run where they lie: each must carry the ImageBase of its address,
// and its sections must sit at their RVAs in the file. Images inside compressed or GUID-defined data
// are loaded into memory and exempt.
void CheckInPlaceImages(VolumeNode& v) {
  if (!v.address) return;
  for (auto& f : v.files) {
    // These file types run from the volume itself; the others are passed over.
    if (f.type != EFI_FV_FILETYPE_SECURITY_CORE && f.type != EFI_FV_FILETYPE_PEI_CORE &&
        f.type != EFI_FV_FILETYPE_PEIM && f.type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER)
      continue;
    for (const auto& s : f.sections) {
      if (!s.image) continue;
      // The address of the image's first byte. For a volume at offset 0x90000 with address
      // 0xFFA90000, a section at 0x90060 with a 4-byte header puts it at 0xFFA90064.
      const uint64_t at = *v.address + (s.offset + s.headerSize - v.offset);
      const uint64_t want = InPlaceImageBase(*s.image, at);
      if (!s.image->sectionsAtRvas)
        f.warnings.push_back({s.offset, s.image->format + " image's sections do not lie at their RVAs in the file "
                                        "(file alignment below section alignment); it cannot run in place"});
      if (s.image->imageBase != want)
        f.warnings.push_back({s.offset, s.image->format + " image at " + Hex(at) + " has ImageBase " +
                                        Hex(s.image->imageBase) + "; running in place it needs " + Hex(want)});
    }
  }
}

// An FFS file on its own (a .ffs file): its header checksum holds and its size is the input's.
bool LooksLikeFile(const uint8_t* d, size_t n) {
  if (n < 24) return false;
  uint64_t size = FfsFileSize(d);
  uint32_t header = 24;
  if (d[19] & FFS_ATTRIB_LARGE_FILE) {
    if (n < 32) return false;
    size = Get64(d + 24);
    header = 32;
  }
  // Up to 7 bytes after the file are accepted, enough for padding to the next multiple of 8. The
  // size tests come first, so the header sum is computed only for a plausible size.
  return size >= header && size <= n && n - size < 8 && uint8_t(Sum8(d, header) - d[17] - d[23]) == 0;
}

// A section list on its own (a .sec file): a chain of known section types that ends at the input's end.
bool LooksLikeSections(const uint8_t* d, size_t n) {
  size_t off = 0;
  while (off < n) {
    if (n - off < 4) return false;
    uint64_t size = Get24(d + off);
    // When no room is left for the extended size, 0 is used and the size test below rejects the
    // chain.
    if (size == kMax24) size = n - off >= 8 ? Get32(d + off + 4) : 0;
    uint8_t type = d[off + 3];
    bool known = (type >= EFI_SECTION_COMPRESSION && type <= EFI_SECTION_DISPOSABLE) ||
                 (type >= EFI_SECTION_PE32 && type <= EFI_SECTION_RAW) || type == EFI_SECTION_PEI_DEPEX ||
                 type == kSectionMmDepex;
    if (!known || size < 4 || size > n - off) return false;
    off = AlignUp(off + size, 4);
  }
  return true;
}

// A flash layout table file: 24-byte entries, every one with a size and lying below 4 GiB, then the
// entry of size 0 as the file's last 24 bytes.
bool LooksLikeLayoutTable(const uint8_t* d, size_t n) {
  // The smallest table is one entry and the terminator.
  if (n < 48 || n % 24) return false;
  // Leaves the last entry out: with 72 bytes, the entries at 0 and 24 are checked here and the one
  // at 48 must be the terminator.
  for (size_t at = 0; at + 24 < n; at += 24) {
    uint64_t address = Get64(d + at);
    uint32_t size = Get32(d + at + 12);
    if (size == 0 || address + size > (1ull << 32)) return false;
  }
  return Get32(d + n - 24 + 12) == 0;
}

// Tries the forms in order, and the first that fits is taken. The tests only look; parsing and the
// recording of problems start once a form has been chosen.
void InspectLone(const Ctx& c, InspectReport& r) {
  if (LooksLikeFile(c.d, c.n)) {
    // A file alone, measured against a volume of its own length and the polarity its state implies.
    int polarity = (c.d[23] & 0x80) ? 1 : 0;
    FileNode fn;
    fn.offset = 0;
    std::memcpy(&fn.name, c.d, 16);
    fn.type = c.d[18];
    fn.attributes = c.d[19];
    fn.rawState = c.d[23];
    fn.state = StateName(FfsLogicalState(c.d[23], polarity));
    fn.headerSize = (fn.attributes & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
    fn.size = (fn.attributes & FFS_ATTRIB_LARGE_FILE) ? uint32_t(Get64(c.d + 24)) : FfsFileSize(c.d);
    // LooksLikeFile has already verified this checksum and that the size fits the input, so
    // neither is tested again.
    fn.headerChecksumOk = true;
    if (fn.attributes & FFS_ATTRIB_CHECKSUM) {
      fn.fileChecksumOk = uint8_t(Sum8(c.d + fn.headerSize, fn.size - fn.headerSize) + c.d[17]) == 0;
      if (!*fn.fileChecksumOk) fn.problems.push_back({17, "file checksum does not sum the data to zero"});
    }
    if (TypeHasSections(fn.type)) {
      bool apriori = fn.type == EFI_FV_FILETYPE_FREEFORM && GuidEqual(fn.name, gEfiPeiAprioriFileNameGuid);
      ParseSections(c, fn.headerSize, fn.size, 1, apriori, fn.sections, fn.problems);
    }
    r.files.push_back(std::move(fn));
    return;
  }
  if (LooksLikeSections(c.d, c.n)) {
    ParseSections(c, 0, c.n, 0, false, r.sections, r.problems);
    return;
  }
  if (LooksLikeLayoutTable(c.d, c.n)) {
    for (size_t at = 0; at + 24 < c.n; at += 24) {
      const uint8_t* e = c.d + at;
      r.layout.push_back({Get64(e), Get32(e + 8), Get32(e + 12), Get32(e + 16), Get32(e + 20)});
    }
    return;
  }
  r.problems.push_back({0, "no firmware volume (\"_FVH\"), FFS file, section or flash layout table found"});
}

}  // namespace

size_t CountSectionWarnings(const SectionNode& s);
size_t CountVolumeWarnings(const VolumeNode& v) {
  size_t n = 0;
  for (const auto& f : v.files) {
    n += f.warnings.size();
    for (const auto& s : f.sections) n += CountSectionWarnings(s);
  }
  return n;
}
size_t CountSectionWarnings(const SectionNode& s) {
  size_t n = s.warnings.size();
  for (const auto& c : s.children) n += CountSectionWarnings(c);
  for (const auto& v : s.volumes) n += CountVolumeWarnings(v);
  return n;
}

// Walks the same tree as ProblemCount but counts the separate warning lists, so a caller can treat
// the two kinds differently.
size_t InspectReport::WarningCount() const {
  size_t n = 0;
  for (const auto& v : volumes) n += CountVolumeWarnings(v);
  for (const auto& f : files) {
    n += f.warnings.size();
    for (const auto& s : f.sections) n += CountSectionWarnings(s);
  }
  for (const auto& s : sections) n += CountSectionWarnings(s);
  return n;
}

// Works in passes that depend on each other: find and parse the volumes, settle the base address,
// collect the layout tables, check the volumes against them, check the tables against the volumes,
// and last list the data between volumes.
InspectReport InspectImage(const uint8_t* data, size_t size, const InspectOptions& options) {
  InspectReport r;
  r.size = size;
  GuidNames builtIn;
  Ctx c{data, size, options.names ? *options.names : builtIn, options};
  const uint64_t step = options.scanStep ? options.scanStep : 8;
  uint64_t o = 0;
  // Offsets where a volume header with a file system GUID but no signature lies.
  std::vector<uint64_t> broken;
  // The size test comes first so that size - 56 cannot wrap for a small input.
  while (size >= 56 && o <= size - 56) {
    if (Get32(data + o + 40) != EFI_FVH_SIGNATURE) {
      // A volume whose signature was damaged: the file system GUID is still in place and the
      // zero vector is zero.
      EFI_GUID fs;
      std::memcpy(&fs, data + o + 16, 16);
      if ((GuidEqual(fs, gEfiFirmwareFileSystem2Guid) || GuidEqual(fs, kFfs3Guid)) && Get64(data + o) == 0 &&
          Get64(data + o + 8) == 0)
        broken.push_back(o);
      o += step;
      continue;
    }
    VolumeNode v = ParseVolume(c, o, 0);
    // A volume whose length is usable is skipped whole, so that nothing inside it is taken for a
    // volume of its own; otherwise the scan goes on after the signature.
    uint64_t len = v.length;
    // Taken from the header's own length and not from the cut one, so a volume running past the
    // input is not skipped whole.
    bool usable = v.headerLength >= 56 && len >= v.headerLength && len <= size - o;
    r.volumes.push_back(std::move(v));
    o += usable ? AlignUp(len, step) : step;
  }
  // A damaged volume header also counts as a find: such input is reported as a broken flash image
  // and not guessed at as a lone file.
  if (r.volumes.empty() && broken.empty()) {
    InspectLone(c, r);
    return r;
  }
  for (uint64_t b : broken)
    r.problems.push_back({b + 40, "volume header whose signature is not \"_FVH\"; volume not parsed"});

  // A flash image has addresses: the given base, or an image that ends at 4 GiB.
  const bool singleVolume = r.volumes.size() == 1 && r.volumes[0].offset == 0 && r.volumes[0].length == size;
  // Without a given base, an image of 0x600000 bytes gets 4 GiB - 0x600000 = 0xFFA00000. A single
  // volume filling the input gets no address, as nothing tells where it belongs.
  if (options.base) r.base = *options.base;
  else if (!singleVolume && uint64_t(size) <= (1ull << 32)) r.base = (1ull << 32) - size;
  // Gathered from all volumes before any is checked, since a table in one volume describes the
  // others.
  std::vector<LayoutEntry> layout;
  for (auto& v : r.volumes) {
    if (r.base) v.address = *r.base + v.offset;
    for (const auto& f : v.files) CollectLayout(f.sections, layout);
  }
  // The layout table says where volumes are and which run in place; without one, the volume that
  // ends at 4 GiB (the boot volume) does.
  for (auto& v : r.volumes) {
    if (!v.address) continue;
    bool listed = false;
    for (const auto& e : layout) {
      if (e.address != *v.address) continue;
      listed = true;
      // If several entries give the same address, the last one decides.
      v.inPlace = (e.attributes & AREA_PUBLISH_PRE_MEMORY) != 0;  // before memory it runs where it lies
      if (e.size != v.length)
        v.problems.push_back({v.offset + 32, "the flash layout table gives this volume " + Hex(e.size) +
                                                 " bytes, its header " + Hex(v.length)});
    }
    // The 4 GiB rule applies only when no table exists at all. A volume that a table leaves out
    // keeps its default.
    if (!listed && layout.empty()) v.inPlace = *v.address + v.length == (1ull << 32);
    if (v.inPlace) CheckInPlaceImages(v);
  }
  if (r.base) {
    for (const auto& e : layout) {
      // The first comparison protects the subtraction in the second from wrapping.
      if (e.address < *r.base || e.address - *r.base >= size) {
        r.problems.push_back({0, "the flash layout table names a volume at " + Hex(e.address) + ", outside the image"});
        continue;
      }
      uint64_t off = e.address - *r.base;
      bool found = false;
      for (const auto& v : r.volumes) found |= v.offset == off;
      if (!found)
        r.problems.push_back({off, "the flash layout table names a volume at " + Hex(e.address) +
                                       ", but no volume signature is there"});
    }
  }
  // Bytes outside every volume that are not erased (0xFF), as runs.
  if (!singleVolume) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    // The header's length is cut to the input, so a volume that claims too much does not push the
    // position past the end.
    for (const auto& v : r.volumes) spans.push_back({v.offset, std::min<uint64_t>(v.length, size - v.offset)});
    uint64_t at = 0;
    auto scan = [&](uint64_t from, uint64_t to) {
      uint64_t i = from;
      // At most 64 runs are recorded, which keeps the report short for an image full of scattered
      // data.
      while (i < to && r.outside.size() < 64) {
        while (i < to && data[i] == 0xFF) ++i;
        if (i >= to) break;
        uint64_t start = i;
        while (i < to && data[i] != 0xFF) ++i;
        r.outside.push_back({start, i - start});
      }
    };
    for (const auto& sp : spans) {
      if (sp.first > at) scan(at, sp.first);
      // The larger end is kept because volumes can overlap: after one with an unusable length the
      // scan goes on inside it. Spans are already in ascending order, as the scan found them.
      at = std::max(at, sp.first + sp.second);
    }
    // The tail after the last volume, or the whole input when only damaged headers were found.
    if (at < size) scan(at, size);
  }
  return r;
}

}  // namespace fwtool
