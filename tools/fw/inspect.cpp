// SPDX-License-Identifier: MIT
// Inspector parsing: volumes, files and sections, bounded and tolerant.
#include "tools/fw/inspect.h"

#include <cstdio>
#include <cstring>

#include "pi/fv.h"
#include "pi/guids.h"
#include "tools/common/text.h"
#include "tools/fw/compression.h"
#include "tools/fw/ffs.h"
#include "tools/fw/section.h"

namespace fwtool {
namespace {

constexpr int kMaxDepth = 16;  // nested sections and volumes
constexpr uint64_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
const EFI_GUID kFfs3Guid = EfiGuid(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD6F1E9689E7349A);

using tools::Hex;

struct Ctx {
  const uint8_t* d;  // the buffer offsets refer to
  size_t n;
  const GuidNames& names;
  const InspectOptions& options;
};

VolumeNode ParseVolume(const Ctx& c, uint64_t o, int depth);

bool TypeHasSections(uint8_t t) { return t >= EFI_FV_FILETYPE_FREEFORM && t <= EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE; }

std::string Utf16ToUtf8(const uint8_t* p, size_t bytes, bool* terminated) {
  std::string s;
  *terminated = false;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t c = Get16(p + i);
    if (c == 0) {
      *terminated = true;
      break;
    }
    if (c < 0x80) s += char(c);
    else if (c < 0x800) s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
    else s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
  }
  return s;
}

void ParseSections(const Ctx& c, uint64_t begin, uint64_t end, int depth, bool apriori, std::vector<SectionNode>& out,
                   std::vector<Problem>& problems);

// Contents of one section, by type.
void ParseSectionBody(const Ctx& c, SectionNode& s, int depth, bool apriori) {
  const uint8_t* p = c.d + s.offset;
  const uint64_t dataOff = s.offset + 4;
  const uint32_t dataLen = s.size - 4;
  switch (s.type) {
    case EFI_SECTION_COMPRESSION: {
      if (s.size < kCompressionSectionHeaderSize) {
        s.problems.push_back({s.offset, "compression section smaller than its 9-byte header"});
        return;
      }
      s.uncompressedLength = Get32(p + 4);
      s.compressionType = p[8];
      uint64_t streamOff = s.offset + kCompressionSectionHeaderSize;
      uint32_t streamLen = s.size - kCompressionSectionHeaderSize;
      if (p[8] == EFI_NOT_COMPRESSED) {
        if (s.uncompressedLength != streamLen)
          s.problems.push_back({s.offset + 4, "UncompressedLength " + std::to_string(s.uncompressedLength) +
                                                  " differs from the " + std::to_string(streamLen) + " bytes it holds"});
        ParseSections(c, streamOff, streamOff + streamLen, depth + 1, false, s.children, s.problems);
        return;
      }
      const CompressionMethod* m = FindCompressionMethod(p[8]);
      if (!m || !m->decode) {
        s.note = m ? std::string("compressed with '") + m->name + "'; this build has no decoder for it"
                   : "compression type " + std::to_string(p[8]) + " is unknown; content not expanded";
        return;
      }
      auto plain = m->decode(Bytes(c.d + streamOff, c.d + streamOff + streamLen));
      if (!plain) {
        s.problems.push_back({streamOff, std::string("cannot decode '") + m->name + "' data: " + plain.error()});
        return;
      }
      s.decoded = true;
      Ctx inner{plain->data(), plain->size(), c.names, c.options};
      ParseSections(inner, 0, plain->size(), depth + 1, false, s.children, s.problems);
      return;
    }
    case EFI_SECTION_GUID_DEFINED: {
      if (s.size < sizeof(EFI_GUID_DEFINED_SECTION)) {
        s.problems.push_back({s.offset, "GUID-defined section smaller than its 24-byte header"});
        return;
      }
      EFI_GUID g;
      std::memcpy(&g, p + 4, sizeof g);
      s.guid = g;
      s.dataOffset = Get16(p + 20);
      s.guidAttributes = Get16(p + 22);
      if (s.dataOffset < sizeof(EFI_GUID_DEFINED_SECTION) || s.dataOffset > s.size) {
        s.problems.push_back({s.offset + 20, "DataOffset " + std::to_string(s.dataOffset) + " is outside the section"});
        return;
      }
      bool crc = GuidEqual(g, kCrc32SectionGuid);
      if (crc) {
        if (s.dataOffset < sizeof(EFI_GUID_DEFINED_SECTION) + 4) {
          s.problems.push_back({s.offset + 20, "CRC-32 section has no room for its CRC"});
          return;
        }
        uint32_t want = Get32(p + 24), got = Crc32(p + s.dataOffset, s.size - s.dataOffset);
        if (want != got) s.problems.push_back({s.offset + 24, "CRC-32 " + Hex(want) + " does not match the data (" + Hex(got) + ")"});
      }
      if (!crc && (s.guidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
        s.note = "content needs the extraction PPI of this GUID; not expanded";
        return;
      }
      ParseSections(c, s.offset + s.dataOffset, s.offset + s.size, depth + 1, false, s.children, s.problems);
      return;
    }
    case EFI_SECTION_PE32:
    case EFI_SECTION_TE:
    case EFI_SECTION_PIC: {
      ImageError err;
      s.image = DecodeImage(p + 4, dataLen, &err);
      if (!s.image) s.problems.push_back({dataOff + err.offset, "image: " + err.reason});
      else if (!s.image->relocationProblem.empty()) s.problems.push_back({dataOff, "image: " + s.image->relocationProblem});
      return;
    }
    case EFI_SECTION_PEI_DEPEX:
    case EFI_SECTION_DXE_DEPEX:
      s.depex = DecodeDepex(p + 4, dataLen, c.names);
      return;
    case EFI_SECTION_USER_INTERFACE: {
      bool terminated;
      s.text = Utf16ToUtf8(p + 4, dataLen, &terminated);
      if (!terminated) s.problems.push_back({dataOff, "name is not NUL-terminated"});
      return;
    }
    case EFI_SECTION_VERSION: {
      if (dataLen < 2) {
        s.problems.push_back({s.offset, "version section too small"});
        return;
      }
      s.buildNumber = Get16(p + 4);
      bool terminated;
      s.text = Utf16ToUtf8(p + 6, dataLen - 2, &terminated);
      if (!terminated) s.problems.push_back({dataOff + 2, "version string is not NUL-terminated"});
      return;
    }
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: {
      if (dataLen < sizeof(EFI_GUID)) {
        s.problems.push_back({s.offset, "freeform sub-type section smaller than its GUID"});
        return;
      }
      EFI_GUID g;
      std::memcpy(&g, p + 4, sizeof g);
      s.guid = g;
      return;
    }
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: {
      if (dataLen < 56 || Get32(p + 4 + 40) != EFI_FVH_SIGNATURE) {
        s.problems.push_back({dataOff, "firmware-volume-image section does not hold a volume (no \"_FVH\")"});
        return;
      }
      // The nested volume is parsed within the section's bounds only.
      Ctx inner{c.d, size_t(s.offset + s.size), c.names, c.options};
      s.volumes.push_back(ParseVolume(inner, dataOff, depth + 1));
      return;
    }
    case EFI_SECTION_RAW:
      if (apriori) {
        for (uint32_t i = 0; i + 16 <= dataLen; i += 16) {
          EFI_GUID g;
          std::memcpy(&g, p + 4 + i, sizeof g);
          s.aprioriNames.push_back(g);
        }
        if (dataLen % 16) s.problems.push_back({dataOff, "apriori list length " + std::to_string(dataLen) + " is not a multiple of 16"});
      }
      return;
    default:
      return;
  }
}

void ParseSections(const Ctx& c, uint64_t begin, uint64_t end, int depth, bool apriori, std::vector<SectionNode>& out,
                   std::vector<Problem>& problems) {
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
    if (size == kMax24) {
      problems.push_back({off, "section with extended size; not supported"});
      return;
    }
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
    s.type = c.d[off + 3];
    ParseSectionBody(c, s, depth, apriori);
    out.push_back(std::move(s));
    off = begin + AlignUp(off - begin + size, 4);
  }
}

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
    if (counted != raw->aprioriNames.size())
      f.problems.push_back({f.offset, "the foundation counts " + std::to_string(counted) + " apriori names from the file size; the RAW section holds " +
                                          std::to_string(raw->aprioriNames.size())});
    for (size_t i = 0; i < raw->aprioriNames.size(); ++i) {
      for (size_t j = 0; j < i; ++j)
        if (GuidEqual(raw->aprioriNames[i], raw->aprioriNames[j]))
          f.problems.push_back({raw->offset + 4 + 16 * i, "apriori list names " + FormatGuid(raw->aprioriNames[i]) + " twice"});
    }
  }
}

VolumeNode ParseVolume(const Ctx& c, uint64_t o, int depth) {
  VolumeNode v;
  v.offset = o;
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
  for (uint32_t at = 56; at + 8 <= v.headerLength; at += 8) {
    uint32_t blocks = Get32(h + at), blen = Get32(h + at + 4);
    if (blocks == 0 && blen == 0) {
      terminated = true;
      break;
    }
    v.blockMap.push_back({blocks, blen});
    mapped += uint64_t(blocks) * blen;
  }
  if (!terminated) v.problems.push_back({o + 56, "block map has no {0, 0} terminator inside the header"});
  else if (mapped != v.length) v.problems.push_back({o + 56, "block map covers " + Hex(mapped) + " bytes, the volume is " + Hex(v.length)});

  uint64_t first = v.headerLength;
  if (v.extHeaderOffset) {
    uint64_t e = v.extHeaderOffset;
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
        first = e + v.extHeaderSize;
    }
  }
  bool ffs2 = GuidEqual(v.fileSystem, gEfiFirmwareFileSystem2Guid);
  if (!ffs2) {
    v.problems.push_back({o + 16, std::string(GuidEqual(v.fileSystem, kFfs3Guid) ? "FFS3" : "unknown") +
                                      " file system; the foundation does not dispatch it; files not parsed"});
    return v;
  }
  if (first % 8) v.problems.push_back({o + first, "first file at " + Hex(first) + " is not 8-byte aligned"});

  const uint8_t erase = v.erasePolarity ? 0xFF : 0x00;
  uint64_t off = first;
  // As the foundation does: a header that starts FvLength - 24 or later is never looked at.
  while (len > kFileHeader && off < len - kFileHeader) {
    const uint8_t* f = h + off;
    uint8_t logical = FfsLogicalState(f[23], v.erasePolarity);
    const char* state = StateName(logical);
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
    if (fn.state == "header-invalid") {
      v.files.push_back(fn);
      off += kFileHeader;
      continue;
    }
    fn.headerChecksumOk = FfsHeaderChecksumOk(f);
    if (!fn.headerChecksumOk && fn.state != "deleted")
      fn.problems.push_back({fn.offset + 16, "header checksum does not sum to zero; the foundation stops its file search here"});
    if (fn.attributes & FFS_ATTRIB_LARGE_FILE)
      fn.problems.push_back({fn.offset + 19, "large-file attribute set; extended sizes are not supported"});
    if (fn.size < kFileHeader || fn.size > len - off) {
      fn.problems.push_back({fn.offset + 20, "file size " + Hex(fn.size) + (fn.size < kFileHeader ? " is smaller than its header" : " runs past the end of the volume")});
      v.files.push_back(std::move(fn));
      off = len;  // nothing after it can be found safely
      break;
    }
    const uint8_t* data = f + kFileHeader;
    uint32_t dataLen = fn.size - kFileHeader;
    if (fn.attributes & FFS_ATTRIB_CHECKSUM) {
      fn.fileChecksumOk = uint8_t(Sum8(data, dataLen) + f[17]) == 0;
      if (!*fn.fileChecksumOk) fn.problems.push_back({fn.offset + 17, "file checksum does not sum the data to zero"});
    } else if (f[17] != FFS_FIXED_CHECKSUM) {
      fn.problems.push_back({fn.offset + 17, "file checksum byte " + Hex(f[17]) + " (expected 0xAA without the checksum attribute)"});
    }
    uint32_t align = FfsAttributeAlignment(fn.attributes);
    if (align > 8 && (off + kFileHeader) % align)
      fn.problems.push_back({fn.offset, "file data is not aligned to " + std::to_string(align) + " as its attributes ask"});
    if (fn.state != "deleted" && TypeHasSections(fn.type)) {
      bool apriori = fn.type == EFI_FV_FILETYPE_FREEFORM && GuidEqual(fn.name, gEfiPeiAprioriFileNameGuid);
      ParseSections(c, fn.offset + kFileHeader, fn.offset + fn.size, depth + 1, apriori, fn.sections, fn.problems);
    }
    v.files.push_back(std::move(fn));
    off = AlignUp(off + v.files.back().size, 8);
  }
  if (off > len) off = len;
  v.freeOffset = o + off;
  v.freeSize = len - off;
  for (uint64_t i = off; i < len; ++i) {
    if (h[i] != erase) {
      v.problems.push_back({o + i, "byte " + Hex(h[i]) + " in free space is not the erase value " + Hex(erase)});
      break;
    }
  }
  CheckApriori(v);
  return v;
}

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

size_t InspectReport::ProblemCount() const {
  size_t n = problems.size();
  for (const auto& v : volumes) n += CountVolume(v);
  return n;
}

VolumeNode InspectVolume(const uint8_t* data, size_t size, uint64_t offset, const InspectOptions& options) {
  GuidNames builtIn;
  Ctx c{data, size, options.names ? *options.names : builtIn, options};
  return ParseVolume(c, offset, 0);
}

InspectReport InspectImage(const uint8_t* data, size_t size, const InspectOptions& options) {
  InspectReport r;
  r.size = size;
  GuidNames builtIn;
  Ctx c{data, size, options.names ? *options.names : builtIn, options};
  const uint64_t step = options.scanStep ? options.scanStep : 8;
  uint64_t o = 0;
  while (size >= 44 && o <= size - 44) {
    if (Get32(data + o + 40) != EFI_FVH_SIGNATURE) {
      o += step;
      continue;
    }
    VolumeNode v = ParseVolume(c, o, 0);
    // A volume whose length is usable is skipped whole, so that nothing inside it is taken for a
    // volume of its own; otherwise the scan goes on after the signature.
    uint64_t len = v.length;
    bool usable = v.headerLength >= 56 && len >= v.headerLength && len <= size - o;
    r.volumes.push_back(std::move(v));
    o += usable ? AlignUp(len, step) : step;
  }
  if (r.volumes.empty()) r.problems.push_back({0, "no firmware volume (\"_FVH\") found"});
  return r;
}

}  // namespace fwtool
