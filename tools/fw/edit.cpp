// SPDX-License-Identifier: MIT
// Extraction and file edits of volume and flash images.
#include "tools/fw/edit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pi/fv.h"
#include "tools/common/text.h"
#include "tools/fw/compression.h"
#include "tools/fw/ffs.h"
#include "tools/fw/section.h"

namespace fwtool {
namespace {

using tools::Hex;

// Finds, lists, extracts, removes, replaces and adds firmware files in an image held in memory.
// The InspectReport passed in supplies the offsets, so it must describe exactly these image bytes
// and is stale after a successful edit. Each edit changes a copy, has Recheck inspect the volume
// again, and moves the copy over the image at the end, so a failed edit leaves the image as it
// was. Adding and replacing go through Normalize, placement, RebasePlaced and Recheck in that
// order; a replacement that does not fit becomes a removal followed by an addition. Extraction
// instead expands nested sections with Walk and picks one from the flat list.
constexpr int kMaxDepth = 16;
// GUID-defined sections with this GUID hold an LZMA stream, which Walk decodes with the method of
// type 2.
const EFI_GUID kLzmaGuid = EfiGuid(0xEE4E5898, 0x3914, 0x4259, 0x9D6EDC7BD79403CF);

// The file types whose PE32 and TE images RebasePlaced adjusts to their address; images in other
// files are left as they are.
bool RunsInPlace(uint8_t type) {
  return type == EFI_FV_FILETYPE_SECURITY_CORE || type == EFI_FV_FILETYPE_PEI_CORE ||
         type == EFI_FV_FILETYPE_PEIM || type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

// Depth first: a section's children are searched before its next sibling, and the first name found
// wins. An empty string means no name was found.
std::string FindUi(const std::vector<SectionNode>& sections) {
  for (const auto& s : sections) {
    if (s.type == EFI_SECTION_USER_INTERFACE) return s.text;
    if (std::string n = FindUi(s.children); !n.empty()) return n;
  }
  return "";
}

// ---- sections ----

struct FoundSection {
  // Indexes joined by slashes: "0/1" is the second section inside the contents of the first.
  std::string path;
  uint8_t type;
  // The whole section includes its header. The body starts after the header, and for an
  // encapsulation that could be expanded it is the expanded contents.
  Bytes whole, body;
};

// Every section of a list, depth first, with the contents of encapsulations expanded.
Status Walk(const uint8_t* d, size_t n, const std::string& prefix, int depth, std::vector<FoundSection>& out) {
  // The top list has depth 0, so depth 16 is still read and depth 17 fails. This bounds the
  // recursion on nested encapsulations.
  if (depth > kMaxDepth) return Fail("sections nested more than 16 deep");
  size_t off = 0;
  for (unsigned index = 0; off < n; ++index) {
    if (n - off < 4) return Fail("section list ends in the middle of a header at " + Hex(off));
    uint32_t size = Get24(d + off), header = 4;
    // A 24-bit size of all ones means the real size is in the 32-bit field at byte 4, which makes
    // the header 8 bytes long.
    if (size == kMax24) {
      if (n - off < 8) return Fail("extended section header cut off at " + Hex(off));
      size = Get32(d + off + 4), header = 8;
    }
    // A size of 0 would leave the offset where it is and loop forever. Comparing with the
    // remaining length avoids an addition that could overflow.
    if (size < header || size > n - off) return Fail("section at " + Hex(off) + " has a bad size");
    const uint8_t* s = d + off;
    FoundSection f{prefix + std::to_string(index), s[3], Bytes(s, s + size), Bytes(s + header, s + size)};
    std::optional<Bytes> contents;  // of an encapsulation
    // Five more header bytes follow: the 32-bit uncompressed length and the compression type. With
    // an unknown type or no decoder the section is still listed, but not expanded.
    if (f.type == EFI_SECTION_COMPRESSION && size >= header + 5) {
      const CompressionMethod* m = FindCompressionMethod(s[header + 4]);
      Bytes stream(s + header + 5, s + size);
      if (s[header + 4] == EFI_NOT_COMPRESSED) contents = stream;
      else if (m && m->decode) {
        // The uncompressed length goes along as the size hint, for a stream whose own header
        // leaves its size open.
        auto plain = m->decode(stream, Get32(s + header));
        if (!plain) return Fail("section " + f.path + ": " + plain.error());
        contents = *plain;
      }
    } else if (f.type == EFI_SECTION_GUID_DEFINED && size >= header + 20) {
      EFI_GUID g;
      std::memcpy(&g, s + header, sizeof g);
      uint16_t dataOffset = Get16(s + header + 16), attributes = Get16(s + header + 18);
      // DataOffset counts from the start of the section, so with a 4-byte header the smallest
      // valid value is 24.
      if (dataOffset < header + 20 || dataOffset > size) return Fail("section " + f.path + ": DataOffset outside the section");
      Bytes data(s + dataOffset, s + size);
      if (GuidEqual(g, kLzmaGuid)) {
        const CompressionMethod* m = FindCompressionMethod(uint8_t(0x02));
        if (m && m->decode) {
          // This kind of section states no uncompressed length, so the hint is 0 and a stream that
          // does not give its own size is refused.
          auto plain = m->decode(data, 0);
          if (!plain) return Fail("section " + f.path + ": " + plain.error());
          contents = *plain;
        }
      } else if (GuidEqual(g, kCrc32SectionGuid) || !(attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
        // The data is already a readable section list and is walked as it stands.
        contents = data;
      }
      // What could not be expanded is still offered from DataOffset on, without the GUID and any
      // header specific to it.
      if (!contents) f.body = data;
    } else if (f.type == EFI_SECTION_FREEFORM_SUBTYPE_GUID && size >= header + 16) {
      // Drops the subtype GUID so that the body is the payload alone.
      f.body.erase(f.body.begin(), f.body.begin() + 16);
    }
    if (contents) f.body = *contents;
    // Added before its contents are walked, so a parent comes before its children in the list.
    // ExtractSection counts in this order.
    out.push_back(f);
    if (contents) FW_TRY(Walk(contents->data(), contents->size(), out.back().path + "/", depth + 1, out));
    // Sections start on 4-byte boundaries counted from the start of their list: one of 0x15 bytes
    // at 0 is followed by one at 0x18. After the last section the offset may pass the end, which
    // ends the loop.
    off = AlignUp(off + size, 4);
  }
  return Success();
}

// ---- volumes ----

struct VolumeView {
  // Refers into the caller's report, which must outlive the view.
  const VolumeNode& v;
  uint64_t end;    // one past the volume's last byte in the image
  uint8_t erase;
};

VolumeView View(const Bytes& image, const VolumeNode& v) {
  // Limits the end to the image when the volume claims more bytes than are there. The volume's
  // offset must lie within the image, or the subtraction wraps.
  uint64_t end = v.offset + std::min<uint64_t>(v.length, image.size() - v.offset);
  return {v, end, uint8_t(v.erasePolarity ? 0xFF : 0x00)};
}

// Where file i's room ends: the next file, or after the last one the end of its aligned size.
uint64_t SpanEnd(const VolumeView& w, size_t i) {
  // Alignment bytes between two files count as part of the first one's room.
  if (i + 1 < w.v.files.size()) return w.v.files[i + 1].offset;
  // Alignment is relative to the volume, not the image: a last file at volume offset 0x100 with
  // size 0x35 ends its room at 0x138.
  return std::min<uint64_t>(w.end, w.v.offset + AlignUp(w.v.files[i].offset - w.v.offset + w.v.files[i].size, 8));
}

// Covers a gap with one pad file, so that a reader stepping from file to file finds a header
// there. No gap is a success; 1 to 23 bytes cannot hold the header and fail.
Status PutPad(Bytes& image, uint64_t at, uint64_t size, int polarity) {
  if (size == 0) return Success();
  if (size < 24) return Fail("a gap of " + std::to_string(size) + " bytes at " + Hex(at) + " is too small for a pad file");
  if (size > kMax24) return Fail("a gap of " + Hex(size) + " bytes at " + Hex(at) + " is too large for one pad file");
  auto pad = BuildPadFile(uint32_t(size), polarity);
  if (!pad) return pad.TakeError();
  std::memcpy(image.data() + at, pad->data(), pad->size());
  return Success();
}

// Checks an FFS file given to be placed and brings its state to the volume's polarity.
Result<Bytes> Normalize(const Bytes& file, int polarity) {
  if (file.size() < 24) return Fail("too small for an FFS file header");
  // Byte 19 holds the attributes. A large file has a 32-byte header with its 64-bit size at byte
  // 24, in place of the 24-bit size.
  const bool large = file[19] & FFS_ATTRIB_LARGE_FILE;
  const uint32_t header = large ? 32 : 24;
  if (file.size() < header) return Fail("too small for its header");
  uint64_t size = large ? Get64(file.data() + 24) : FfsFileSize(file.data());
  // Up to 7 bytes beyond the stated size are accepted as alignment padding and cut off below: size
  // 0x35 in a file of 0x38 bytes passes.
  if (size < header || size > file.size() || file.size() - size >= 8)
    return Fail("the header's size " + Hex(size) + " does not match the file length " + Hex(file.size()));
  // The header must sum to zero modulo 256 with two bytes left out: the data checksum at 17 and
  // the state at 23.
  if (uint8_t(Sum8(file.data(), header) - file[17] - file[23]) != 0) return Fail("bad header checksum");
  Bytes f(file.begin(), file.begin() + long(size));
  // State bits are stored inverted in a volume whose erased bytes are 0xFF, so the state byte has
  // to match the volume the file goes into.
  FfsSetPolarity(f.data(), polarity);
  uint8_t logical = FfsLogicalState(f[23], polarity);
  // The masks drop the lower bits set by earlier steps. A state of 0x07 gives 0x04, data valid,
  // and passes; a deleted file's 0x1F gives 0x18 under the second mask and is refused.
  if ((logical & 0xFC) != EFI_FILE_DATA_VALID && (logical & 0xF8) != EFI_FILE_MARKED_FOR_UPDATE)
    return Fail("its state is not that of a finished, valid file");
  return f;
}

uint32_t HeaderSize(const Bytes& f) { return (f[19] & FFS_ATTRIB_LARGE_FILE) ? 32 : 24; }

// Rebases the images of a file just placed at `at`, when its volume runs in place.
Status RebasePlaced(Bytes& image, const VolumeNode& v, uint64_t at, const EditContext& ctx) {
  // Without a base address, a rebase function or a volume that runs in place there is nothing to
  // adjust, and that counts as success.
  if (!ctx.base || !ctx.rebase || !v.inPlace) return Success();
  uint8_t* f = image.data() + at;
  if (!RunsInPlace(f[18])) return Success();
  const uint32_t header = (f[19] & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
  const uint64_t size = header == 32 ? Get64(f + 24) : FfsFileSize(f);
  // Works on a copy of the file's contents; the offsets of the spans count from the end of the
  // file header.
  auto spans = SplitSections(Bytes(f + header, f + size));
  if (!spans) return Success();
  bool changed = false;
  for (const auto& sp : *spans) {
    if (sp.type != EFI_SECTION_PE32 && sp.type != EFI_SECTION_TE) continue;
    const uint64_t img = at + header + sp.offset + 4;
    Bytes bytes(image.begin() + long(img), image.begin() + long(img + sp.size - 4));
    // The base is the address of the image's first byte: base 0xFF800000 and offset 0x1234 give
    // 0xFF801234. The function works on a copy and must keep its size, since all of it is written
    // back.
    FW_TRY(ctx.rebase(bytes, *ctx.base + img));
    std::memcpy(image.data() + img, bytes.data(), bytes.size());
    changed = true;
  }
  // The data changed, so the data checksum is set again to make it and the contents sum to zero.
  // The header checksum leaves this byte out and stays valid.
  if (changed && (f[19] & FFS_ATTRIB_CHECKSUM)) f[17] = uint8_t(-Sum8(f + header, size - header));
  return Success();
}

// The volume, read again after a change, must hold no problem it did not hold before.
Status Recheck(const Bytes& before, const Bytes& after, const VolumeNode& v) {
  // Both images are inspected at the same volume offset. Comparing counts lets a volume that
  // already had problems still be edited, as long as the change does not add to them.
  auto count = [&](const Bytes& img) {
    InspectReport r;
    r.volumes.push_back(InspectVolume(img.data(), img.size(), v.offset));
    return r.ProblemCount();
  };
  InspectReport r;
  r.volumes.push_back(InspectVolume(after.data(), after.size(), v.offset));
  if (r.ProblemCount() > count(before)) {
    std::string first;
    std::string tree = FormatTree(r, GuidNames());
    size_t bang = tree.find("! ");
    if (bang != std::string::npos) first = tree.substr(bang, tree.find('\n', bang) - bang);
    return Fail("the change would leave the volume with a problem: " + first);
  }
  return Success();
}

// Tells whether another live file of the volume has this name. The excepted index is the file
// being replaced, which may keep its name. Pad files are exempt on both sides, since several may
// share a name.
bool NameTaken(const VolumeNode& v, const Bytes& f, std::optional<size_t> except) {
  EFI_GUID name;
  std::memcpy(&name, f.data(), 16);
  if (f[18] == EFI_FV_FILETYPE_FFS_PAD) return false;
  for (size_t i = 0; i < v.files.size(); ++i) {
    const auto& o = v.files[i];
    if ((except && i == *except) || o.type == EFI_FV_FILETYPE_FFS_PAD || o.state == "deleted" || o.state == "header-invalid")
      continue;
    if (GuidEqual(o.name, name)) return true;
  }
  return false;
}

// Offset at which a file with this header and alignment can start at or after `start` in the
// volume, with a pad file before it when it cannot start right there.
uint64_t FirstFit(const VolumeNode& v, uint64_t start, uint32_t header, uint32_t alignment) {
  // It is the data after the header that must be aligned, not the file's first byte.
  auto aligned = [&](uint64_t o) { return (o - v.offset + header) % alignment == 0; };
  if (aligned(start)) return start;
  uint64_t rel = start - v.offset + 24;  // room for the pad file's header
  // With start 0x48 in the volume, a 24-byte header and alignment 0x1000, the file goes to 0xFE8
  // and its data to 0x1000. Adding 24 first guarantees that the gap can hold the pad file's
  // header.
  rel = AlignUp(rel + header, alignment) - header;
  return v.offset + rel;
}

// Puts a file into the region from start to end, or fails and leaves the image unchanged.
// regionIsPad says that another file follows the region, so what is left over must become a pad
// file; otherwise it stays erased as free space.
Status Place(Bytes& image, const VolumeView& w, uint64_t start, uint64_t end, bool regionIsPad, const Bytes& f,
             uint64_t* placedAt) {
  const uint32_t header = HeaderSize(f);
  // Files start on 8-byte boundaries even when their attributes ask for less.
  const uint32_t alignment = std::max<uint32_t>(8, FfsAttributeAlignment(f[19]));
  const uint64_t at = FirstFit(w.v, start, header, alignment);
  const uint64_t fileEnd = at + f.size();
  if (fileEnd > end) return Fail("no room");
  const uint64_t next = w.v.offset + AlignUp(fileEnd - w.v.offset, 8);
  // The foundation never looks at a header that starts in the volume's last 24 bytes.
  if (at - w.v.offset >= w.v.length - 24) return Fail("no room");
  // The rest must be nothing or at least a pad header. In an aligned region of 0x100 bytes a file
  // of 0xE8 leaves 24 and fits, while one of 0xF0 leaves 16 and is refused.
  if (regionIsPad && next != end && (next > end || end - next < 24)) return Fail("no room");
  Bytes work = image;
  // Erases the whole region first, so no bytes of the old contents remain between or after the new
  // files.
  std::fill(work.begin() + long(start), work.begin() + long(end), w.erase);
  FW_TRY(PutPad(work, start, at - start, w.v.erasePolarity));
  std::memcpy(work.data() + at, f.data(), f.size());
  if (regionIsPad && next < end) FW_TRY(PutPad(work, next, end - next, w.v.erasePolarity));
  image = std::move(work);
  *placedAt = at;
  return Success();
}

}  // namespace

std::string FileUiName(const FileNode& f) { return FindUi(f.sections); }

// A path decides alone and the other criteria are then ignored. Otherwise all given criteria must
// match, and the index counts the matches across volumes in image order, starting at 0.
Result<FileRef> FindFile(const InspectReport& report, const FileSelector& sel, const GuidNames& names) {
  (void)names;
  if (sel.empty()) return Fail("choose a file: --guid, --ui, --type or --path");
  if (!sel.path.empty()) {
    char* end = nullptr;
    unsigned long v = std::strtoul(sel.path.c_str(), &end, 10);
    // No digits, or anything but a slash after them, is refused; the second number must likewise
    // reach the end of the text.
    if (end == sel.path.c_str() || *end != '/') return Fail("path '" + sel.path + "' is not VOLUME/FILE");
    const char* rest = end + 1;
    unsigned long f = std::strtoul(rest, &end, 10);
    if (end == rest || *end != 0) return Fail("path '" + sel.path + "' is not VOLUME/FILE");
    if (v >= report.volumes.size()) return Fail("path " + sel.path + ": there are " + std::to_string(report.volumes.size()) + " volume(s)");
    if (f >= report.volumes[v].files.size())
      return Fail("path " + sel.path + ": volume " + std::to_string(v) + " has " +
                  std::to_string(report.volumes[v].files.size()) + " file(s)");
    return FileRef{v, f};
  }
  unsigned seen = 0;
  for (size_t v = 0; v < report.volumes.size(); ++v) {
    for (size_t i = 0; i < report.volumes[v].files.size(); ++i) {
      const FileNode& f = report.volumes[v].files[i];
      // Dead files are passed over when searching by criteria, but a path can still name one.
      if (f.state == "deleted" || f.state == "header-invalid") continue;
      if (sel.guid && !GuidEqual(*sel.guid, f.name)) continue;
      if (sel.type && *sel.type != f.type) continue;
      if (!sel.uiName.empty() && FileUiName(f) != sel.uiName) continue;
      if (seen++ == sel.index) return FileRef{v, i};
    }
  }
  return Fail(seen ? "only " + std::to_string(seen) + " file(s) match" : "no file matches");
}

// The first column is the VOLUME/FILE form that FindFile accepts as a path.
std::string ListFiles(const InspectReport& report, const GuidNames& names) {
  char line[256];
  std::snprintf(line, sizeof line, "%-7s %-10s %-10s %-20s %-40s %s\n", "PATH", "OFFSET", "SIZE", "TYPE", "NAME", "UI");
  std::string out = line;
  for (size_t v = 0; v < report.volumes.size(); ++v) {
    for (size_t i = 0; i < report.volumes[v].files.size(); ++i) {
      const FileNode& f = report.volumes[v].files[i];
      std::string path = std::to_string(v) + "/" + std::to_string(i);
      std::string ui = FileUiName(f);
      std::snprintf(line, sizeof line, "%-7s %-10s %-10s %-20s %-40s %s\n", path.c_str(), Hex(f.offset).c_str(),
                    Hex(f.size).c_str(), FileTypeName(f.type), names.Describe(f.name).c_str(),
                    ui.empty() ? "-" : ui.c_str());
      out += line;
    }
  }
  return out;
}

Result<uint8_t> ParseSectionType(std::string_view text) {
  // Tries the known names first. A type without a name yields "unknown", so that word is kept from
  // matching the first such type.
  for (unsigned t = 1; t < 0x100; ++t)
    if (text == SectionTypeName(uint8_t(t)) && std::string_view(SectionTypeName(uint8_t(t))) != "unknown") return uint8_t(t);
  if (text == "depex") return uint8_t(EFI_SECTION_PEI_DEPEX);
  if (text == "guid") return uint8_t(EFI_SECTION_GUID_DEFINED);
  if (text == "freeform") return uint8_t(EFI_SECTION_FREEFORM_SUBTYPE_GUID);
  std::string s(text);
  char* end = nullptr;
  // Base 0 accepts decimal and 0x-hex, and reads a leading 0 as octal. The whole text must be a
  // number from 1 to 0xFF.
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (!s.empty() && *end == 0 && v > 0 && v <= 0xFF) return uint8_t(v);
  return Fail("unknown section type '" + s + "'");
}

// The complete section tree is expanded before anything is selected, so a malformed section
// anywhere in the file makes the extraction fail.
Result<Bytes> ExtractSection(const Bytes& file, uint32_t headerSize, const SectionSelector& sel, bool body) {
  if (file.size() < headerSize) return Fail("file too small for its header");
  std::vector<FoundSection> all;
  FW_TRY(Walk(file.data() + headerSize, file.size() - headerSize, "", 0, all));
  unsigned seen = 0;
  for (const auto& s : all) {
    // A path takes precedence over the type. With neither, each section matches and the index
    // alone chooses, in the depth-first order of Walk.
    if (!sel.path.empty() ? s.path != sel.path : (sel.type && s.type != *sel.type)) continue;
    if (!sel.path.empty() || seen++ == sel.index) return body ? s.body : s.whole;
  }
  if (!sel.path.empty()) return Fail("the file has no section " + sel.path);
  return Fail(seen ? "only " + std::to_string(seen) + " section(s) of that type" : "the file has no section of that type");
}

// Files after the removed one keep their offsets, since its room is filled rather than closed up.
Status RemoveFile(Bytes& image, const InspectReport& report, const FileRef& ref) {
  const VolumeNode& v = report.volumes[ref.volume];
  VolumeView w = View(image, v);
  const FileNode& f = v.files[ref.file];
  const uint64_t start = f.offset, end = SpanEnd(w, ref.file);
  Bytes work = image;
  // After the last file comes free space, so its room can simply be erased. In the middle an
  // erased gap would hide the files after it, hence the pad file.
  if (ref.file + 1 == v.files.size()) {
    std::fill(work.begin() + long(start), work.begin() + long(end), w.erase);  // becomes free space
  } else {
    std::fill(work.begin() + long(start), work.begin() + long(end), w.erase);
    FW_TRY(PutPad(work, start, end - start, v.erasePolarity));
  }
  FW_TRY(Recheck(image, work, v));
  image = std::move(work);
  return Success();
}

Status ReplaceFile(Bytes& image, const InspectReport& report, const FileRef& ref, const Bytes& file,
                   const EditContext& ctx) {
  const VolumeNode& v = report.volumes[ref.volume];
  VolumeView w = View(image, v);
  auto f = Normalize(file, v.erasePolarity);
  if (!f) return f.TakeError();
  if (NameTaken(v, *f, ref.file)) return Fail("another file of the volume has the new file's name");
  const FileNode& old = v.files[ref.file];
  const bool last = ref.file + 1 == v.files.size();
  const uint64_t start = old.offset;
  // The last file may grow into the free space behind it; any other is limited to its own room.
  const uint64_t end = last ? w.end : SpanEnd(w, ref.file);
  EFI_GUID name;
  std::memcpy(&name, f->data(), 16);
  Bytes work = image;
  uint64_t at = 0;
  // Starts as a failure, so a top file that does not pass the size test below takes the fallback
  // path too.
  Status placed = Fail("no room");
  if (GuidEqual(name, kVolumeTopFileGuid)) {
    // The top file ends at the volume's last byte.
    if (f->size() % 8 == 0 && f->size() <= end - start) {
      // Placed from the end backwards: the gap goes in front of the file. If that gap is 1 to 23
      // bytes, PutPad fails and the fallback is taken.
      at = end - f->size();
      std::fill(work.begin() + long(start), work.begin() + long(end), w.erase);
      placed = PutPad(work, start, at - start, v.erasePolarity);
      if (placed) std::memcpy(work.data() + at, f->data(), f->size());
    }
  } else {
    placed = Place(work, w, start, end, !last, *f, &at);
  }
  if (!placed) {
    // It does not fit where the old one was: the old one's place becomes a pad file and the new
    // one goes wherever there is room.
    work = image;
    // The copy has been reset to the original image, so the caller's report still fits it.
    FW_TRY(RemoveFile(work, report, ref));
    InspectReport again;
    again.base = report.base;
    // The removal made the old report stale, so the volume is inspected again. It is the one
    // volume of the new report, hence index 0 in the call to AddFile.
    again.volumes.push_back(InspectVolume(work.data(), work.size(), v.offset));
    again.volumes[0].address = v.address;
    // Carried over from the old report, because RebasePlaced relies on it to decide whether images
    // need adjusting.
    again.volumes[0].inPlace = v.inPlace;
    FW_TRY(AddFile(work, again, 0, *f, ctx));
    image = std::move(work);
    return Success();
  }
  // Comes before the recheck, so that what is inspected are the final bytes, with their checksum
  // updated.
  FW_TRY(RebasePlaced(work, v, at, ctx));
  FW_TRY(Recheck(image, work, v));
  image = std::move(work);
  return Success();
}

// Takes the first region that fits, not the tightest one.
Status AddFile(Bytes& image, const InspectReport& report, size_t volume, const Bytes& file, const EditContext& ctx) {
  if (volume >= report.volumes.size()) return Fail("there is no volume " + std::to_string(volume));
  const VolumeNode& v = report.volumes[volume];
  VolumeView w = View(image, v);
  auto f = Normalize(file, v.erasePolarity);
  if (!f) return f.TakeError();
  if (NameTaken(v, *f, std::nullopt)) return Fail("the volume already holds a file of that name");
  // Pad files first (they are where a volume with a top file keeps its room), then free space.
  Bytes work = image;
  uint64_t at = 0;
  bool done = false;
  for (size_t i = 0; i < v.files.size() && !done; ++i) {
    const FileNode& p = v.files[i];
    // A pad file in any other state is not treated as room.
    if (p.type != EFI_FV_FILETYPE_FFS_PAD || p.state != "valid") continue;
    // A failed Place leaves the copy untouched, so the next candidate starts from the same bytes.
    // For a pad that is the last file, the rest stays free space instead of becoming a new pad.
    done = Place(work, w, p.offset, SpanEnd(w, i), i + 1 < v.files.size(), *f, &at).ok();
  }
  if (!done && v.freeSize) done = Place(work, w, v.freeOffset, w.end, false, *f, &at).ok();
  if (!done) return Fail("no pad file or free space of the volume has room for " + Hex(f->size()) + " bytes");
  FW_TRY(RebasePlaced(work, v, at, ctx));
  FW_TRY(Recheck(image, work, v));
  image = std::move(work);
  return Success();
}

}  // namespace fwtool
