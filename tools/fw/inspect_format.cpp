// SPDX-License-Identifier: MIT
// The inspector's two output forms: an indented tree for people and JSON for scripts.
#include <cstdio>

#include "pi/fv.h"
#include "tools/common/text.h"
#include "tools/fw/ffs.h"
#include "tools/fw/flash_layout.h"
#include "tools/fw/inspect.h"
#include "tools/fw/section.h"
#include "tools/fw/volume.h"

namespace fwtool {
namespace {

using tools::Hex;

// ---- tree ----

class Tree {
 public:
  // Keeps a reference to the name table, not a copy, so the table must outlive the Tree.
  // FormatTree meets this by using its Tree as a local within the call.
  explicit Tree(const GuidNames& names) : names_(names) {}
  // The methods below append to this one string, so the order of calls is the order of the printed
  // lines.
  std::string out;

  // Two spaces per level: depth 2 gives four spaces. depth must not be negative, since the cast to
  // size_t would turn it into a huge count.
  void Line(int depth, const std::string& text) { out += std::string(2 * size_t(depth), ' ') + text + "\n"; }
  void Problems(int depth, const std::vector<Problem>& ps) {
    for (const auto& p : ps) Line(depth, "! " + Hex(p.offset) + ": " + p.reason);
  }

  void Warnings(int depth, const std::vector<Problem>& ps) {
    for (const auto& p : ps) Line(depth, "warning " + Hex(p.offset) + ": " + p.reason);
  }

  // Prints the volume's own lines, then its files one level deeper. File calls Section, and
  // Section calls itself for children and this method for nested volumes. The recursion ends
  // because the nodes hold their children by value and so cannot form a cycle.
  void Volume(int depth, const VolumeNode& v) {
    std::string l = "volume " + Hex(v.offset);
    if (v.address) l += " at " + Hex(*v.address);
    l += " length " + Hex(v.length);
    // A file system other than the two known ones is shown by its GUID, so an unfamiliar volume
    // can still be identified.
    l += GuidEqual(v.fileSystem, gEfiFirmwareFileSystem2Guid) ? " FFS2"
         : GuidEqual(v.fileSystem, kFfs3FileSystemGuid)      ? " FFS3"
                                                              : " fs " + FormatGuid(v.fileSystem);
    if (v.name) l += " name " + FormatGuid(*v.name);
    l += " polarity " + std::to_string(v.erasePolarity);
    if (v.inPlace) l += " in-place";
    Line(depth, l);
    Line(depth + 1, "attributes " + Hex(v.attributes) + " (" + DescribeFvAttributes(v.attributes) + ")");
    std::string hdr = "header length " + std::to_string(v.headerLength) + ", checksum " + Hex(v.checksum) +
                      (v.checksumOk ? " ok" : " BAD") + ", revision " + std::to_string(v.revision);
    for (const auto& b : v.blockMap) hdr += ", blocks " + std::to_string(b.first) + " x " + Hex(b.second);
    Line(depth + 1, hdr);
    Problems(depth + 1, v.problems);
    for (const auto& f : v.files) File(depth + 1, f);
    // A volume without free space gets no line here, whereas the JSON form writes both numbers
    // even when they are zero.
    if (v.freeSize) Line(depth + 1, "free " + Hex(v.freeOffset) + " length " + Hex(v.freeSize));
  }

  void File(int depth, const FileNode& f) {
    std::string l = "file " + Hex(f.offset) + " size " + Hex(f.size) + " " + FileTypeName(f.type) + " " +
                    names_.Describe(f.name) + " " + f.state;
    if (f.attributes) l += " attributes " + Hex(f.attributes);
    // Alignment is derived from the attribute bits rather than stored in the node. A value of 1
    // restricts nothing, so it is not printed.
    uint32_t a = FfsAttributeAlignment(f.attributes);
    if (a > 1) l += " align " + std::to_string(a);
    if (f.headerSize == 32) l += " large";
    if (!f.headerChecksumOk) l += " header-checksum BAD";
    Line(depth, l);
    Problems(depth + 1, f.problems);
    Warnings(depth + 1, f.warnings);
    for (const auto& s : f.sections) Section(depth + 1, s);
  }

  void Section(int depth, const SectionNode& s) {
    std::string l = "section " + Hex(s.offset) + " size " + Hex(s.size) + " " + SectionTypeName(s.type);
    if (s.headerSize == 8) l += " extended-size";
    // SectionNode::guid has two meanings depending on the section type, so the type is tested
    // along with the presence of a GUID. The attributes and data offset are printed for
    // GUID-defined sections and not for the sub-type case.
    if (s.type == EFI_SECTION_GUID_DEFINED && s.guid)
      l += " " + names_.Describe(*s.guid) + " attributes " + Hex(s.guidAttributes) + " data-offset " + std::to_string(s.dataOffset);
    if (s.type == EFI_SECTION_FREEFORM_SUBTYPE_GUID && s.guid) l += " subtype " + names_.Describe(*s.guid);
    // This tests whether a value is present, not whether it is nonzero, so a section with
    // compression type 0 is still described.
    if (s.compressionType) {
      // The lookup gives null for a type it does not know; the bare number is printed then, so the
      // pointer must be checked before its name is read.
      auto* m = FindCompressionMethod(*s.compressionType);
      l += std::string(" type ") + (m ? m->name : std::to_string(*s.compressionType)) + " uncompressed " +
           std::to_string(s.uncompressedLength);
      if (!s.form.empty()) l += " form " + s.form;
    }
    if (s.type == EFI_SECTION_USER_INTERFACE) l += " \"" + s.text + "\"";
    if (s.type == EFI_SECTION_VERSION) l += " build " + std::to_string(s.buildNumber) + " \"" + s.text + "\"";
    Line(depth, l);
    if (s.image) {
      const auto& i = *s.image;
      Line(depth + 1, "image " + i.format + " machine " + MachineName(i.machine) + " (" + Hex(i.machine) + ") entry " +
                          Hex(i.entryPoint) + " base " + Hex(i.imageBase) + " relocations " +
                          std::to_string(i.relocationCount) + " sections " + std::to_string(i.sectionCount));
    }
    if (s.depex) {
      // The infix form is preferred as the main line, with the postfix one level below it. When
      // there is no infix form, the postfix takes the main line and the next statement does not
      // repeat it.
      Line(depth + 1, "depex " + (s.depex->infix.empty() ? s.depex->postfix : s.depex->infix));
      if (!s.depex->infix.empty()) Line(depth + 2, "postfix " + s.depex->postfix);
      for (const auto& p : s.depex->problems) Line(depth + 2, "! " + Hex(s.offset + 4) + ": depex " + p + " (evaluates to false)");
      for (const auto& n : s.depex->notes) Line(depth + 2, "note: " + n);
    }
    for (const auto& g : s.aprioriNames) Line(depth + 1, "apriori " + names_.Describe(g));
    if (!s.layout.empty()) Line(depth + 1, "flash layout table: ADDRESS OFFSET SIZE ATTRIBUTES");
    for (const auto& e : s.layout)
      Line(depth + 2, Hex(e.address) + " " + Hex(e.offset) + " " + Hex(e.size) + " " + DescribeAreaAttributes(e.attributes));
    if (!s.note.empty()) Line(depth + 1, "note: " + s.note);
    // Must come before the children and nested volumes are printed, because it tells the reader
    // that their offsets count from the start of the decoded data and cannot be looked up directly
    // in the input.
    if (s.decoded) Line(depth + 1, "note: offsets below are inside the decoded data");
    Problems(depth + 1, s.problems);
    Warnings(depth + 1, s.warnings);
    for (const auto& c : s.children) Section(depth + 1, c);
    for (const auto& v : s.volumes) Volume(depth + 1, v);
  }

 private:
  const GuidNames& names_;
};

// ---- JSON ----

std::string Quote(const std::string& s) {
  std::string o = "\"";
  // The loop variable must be unsigned. Where char is signed, bytes from 0x80 up would be
  // negative, pass the test for control characters and come out as broken escapes. As it is they
  // are copied unchanged, so UTF-8 text stays UTF-8.
  for (unsigned char c : s) {
    // The comma operator joins both appends into one statement, so the if covers them without
    // braces: the backslash goes in first, then the character itself.
    if (c == '"' || c == '\\') o += '\\', o += char(c);
    else if (c == '\n') o += "\\n";
    else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04X", c);
      o += b;
    } else o += char(c);
  }
  return o + "\"";
}

// Objects as ordered key/value text, assembled bottom-up.
class Obj {
 public:
  // Like the other setters it returns the object itself, so calls can be chained. Keys appear in
  // call order and duplicates are not detected, so a caller must add each key once.
  Obj& Str(const char* k, const std::string& v) { return Raw(k, Quote(v)); }
  // Numbers are written in decimal with all their digits; a reader that stores them as doubles
  // loses precision above 2^53. A signed argument is converted to uint64_t first, so a negative
  // one would print as a huge number.
  Obj& Num(const char* k, uint64_t v) { return Raw(k, std::to_string(v)); }
  Obj& Bool(const char* k, bool v) { return Raw(k, v ? "true" : "false"); }
  // v is inserted as it stands and must already be valid JSON, such as the result of Text, Array
  // or Quote. Plain text has to go through Str instead. Only the key is quoted here.
  Obj& Raw(const char* k, const std::string& v) {
    // The comma goes before every member but the first: Num("size", 16) followed by
    // Bool("decoded", true) ends up as {"size":16,"decoded":true}.
    body_ += (body_.empty() ? "" : ",") + Quote(k) + ":" + v;
    return *this;
  }
  // Returns a new string by value, so a chain that starts from a temporary Obj() is fine: the
  // temporary lives until the end of the full expression, and the text outlasts it.
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

// f turns one item into finished JSON text and must return a std::string, because the separator in
// front of it is a plain literal. Order is kept, and an empty vector gives [].
template <class T, class F>
std::string Array(const std::vector<T>& items, F f) {
  std::string o = "[";
  for (size_t i = 0; i < items.size(); ++i) o += (i ? "," : "") + f(items[i]);
  return o + "]";
}

// Also used for warnings, which have the same type; only the key chosen by the caller tells the
// two apart.
std::string ProblemsJson(const std::vector<Problem>& ps) {
  return Array(ps, [](const Problem& p) { return Obj().Num("offset", p.offset).Str("reason", p.reason).Text(); });
}

// Each method returns the complete text of one object and leaves no state behind, so one instance
// can serve a whole report. Volume, File and Section nest by calling one another through Array,
// and the inner text is finished before the outer object takes it in.
class Json {
 public:
  explicit Json(const GuidNames& names) : names_(names) {}

  std::string Guid(const EFI_GUID& g) {
    Obj o;
    o.Str("guid", FormatGuid(g));
    // The name key is left out when the table has no name for the GUID, so scripts should rely on
    // the guid key.
    if (auto n = names_.NameOf(g)) o.Str("name", *n);
    return o.Text();
  }

  std::string Volume(const VolumeNode& v) {
    Obj o;
    o.Num("offset", v.offset);
    if (v.address) o.Num("address", *v.address);
    o.Num("length", v.length).Str("file_system", FormatGuid(v.fileSystem)).Bool("in_place", v.inPlace);
    if (v.name) o.Str("name", FormatGuid(*v.name));
    o.Num("attributes", v.attributes).Num("erase_polarity", v.erasePolarity).Num("header_length", v.headerLength);
    o.Num("checksum", v.checksum).Bool("checksum_ok", v.checksumOk).Num("revision", v.revision);
    o.Raw("block_map", Array(v.blockMap, [](const std::pair<uint32_t, uint32_t>& b) {
      return Obj().Num("blocks", b.first).Num("length", b.second).Text();
    }));
    // An offset of zero stands for no extended header, as offset 0 is where the volume header
    // itself lies; both keys are then left out.
    if (v.extHeaderOffset) o.Num("ext_header_offset", v.extHeaderOffset).Num("ext_header_size", v.extHeaderSize);
    o.Raw("files", Array(v.files, [this](const FileNode& f) { return File(f); }));
    o.Num("free_offset", v.freeOffset).Num("free_size", v.freeSize);
    o.Raw("problems", ProblemsJson(v.problems));
    return o.Text();
  }

  std::string File(const FileNode& f) {
    Obj o;
    o.Num("offset", f.offset).Num("size", f.size).Str("name", FormatGuid(f.name));
    // Here "name" is the file's GUID as text and "known_name" the readable one, unlike the objects
    // made by Guid, where "name" is the readable one.
    if (auto n = names_.NameOf(f.name)) o.Str("known_name", *n);
    o.Num("type", f.type).Str("type_name", FileTypeName(f.type)).Num("attributes", f.attributes);
    o.Num("alignment", FfsAttributeAlignment(f.attributes)).Num("raw_state", f.rawState).Str("state", f.state);
    o.Num("header_size", f.headerSize).Bool("header_checksum_ok", f.headerChecksumOk);
    // Left out when the checksum was not applicable, which keeps that case distinct from a
    // checksum that was tested and found false.
    if (f.fileChecksumOk) o.Bool("file_checksum_ok", *f.fileChecksumOk);
    o.Raw("sections", Array(f.sections, [this](const SectionNode& s) { return Section(s); }));
    o.Raw("problems", ProblemsJson(f.problems));
    o.Raw("warnings", ProblemsJson(f.warnings));
    return o.Text();
  }

  std::string Section(const SectionNode& s) {
    Obj o;
    o.Num("offset", s.offset).Num("size", s.size).Num("header_size", s.headerSize).Num("type", s.type);
    o.Str("type_name", SectionTypeName(s.type));
    if (s.guid) o.Raw("guid", Guid(*s.guid));
    if (s.type == EFI_SECTION_GUID_DEFINED) o.Num("guid_attributes", s.guidAttributes).Num("data_offset", s.dataOffset);
    if (s.compressionType) o.Num("compression_type", *s.compressionType).Num("uncompressed_length", s.uncompressedLength);
    if (!s.form.empty()) o.Str("form", s.form);
    if (s.decoded) o.Bool("decoded", true);
    if (s.type == EFI_SECTION_USER_INTERFACE || s.type == EFI_SECTION_VERSION) o.Str("text", s.text);
    if (s.type == EFI_SECTION_VERSION) o.Num("build_number", s.buildNumber);
    if (s.image) {
      const auto& i = *s.image;
      o.Raw("image", Obj().Str("format", i.format).Num("machine", i.machine).Str("machine_name", MachineName(i.machine))
                         .Num("entry_point", i.entryPoint).Num("image_base", i.imageBase)
                         .Num("size_of_image", i.sizeOfImage).Num("subsystem", i.subsystem)
                         .Num("sections", i.sectionCount).Num("relocations", i.relocationCount).Text());
    }
    if (s.depex) {
      auto strs = [](const std::vector<std::string>& v) { return Array(v, [](const std::string& x) { return Quote(x); }); };
      o.Raw("depex", Obj().Str("postfix", s.depex->postfix).Str("infix", s.depex->infix)
                         .Raw("problems", strs(s.depex->problems)).Raw("notes", strs(s.depex->notes)).Text());
    }
    if (!s.aprioriNames.empty() || s.type == EFI_SECTION_RAW)
      if (!s.aprioriNames.empty()) o.Raw("apriori", Array(s.aprioriNames, [this](const EFI_GUID& g) { return Guid(g); }));
    if (!s.layout.empty())
      o.Raw("flash_layout", Array(s.layout, [](const LayoutEntry& e) {
        return Obj().Num("address", e.address).Num("offset", e.offset).Num("size", e.size).Num("attributes", e.attributes)
            .Str("attribute_names", DescribeAreaAttributes(e.attributes)).Text();
      }));
    if (!s.note.empty()) o.Str("note", s.note);
    // Keys for empty children, volumes and warnings are omitted, while "problems" is written even
    // as an empty array. Scripts must treat a missing key as an empty list.
    if (!s.children.empty()) o.Raw("sections", Array(s.children, [this](const SectionNode& c) { return Section(c); }));
    if (!s.volumes.empty()) o.Raw("volumes", Array(s.volumes, [this](const VolumeNode& v) { return Volume(v); }));
    o.Raw("problems", ProblemsJson(s.problems));
    if (!s.warnings.empty()) o.Raw("warnings", ProblemsJson(s.warnings));
    return o.Text();
  }

 private:
  const GuidNames& names_;
};

}  // namespace

std::string FormatTree(const InspectReport& r, const GuidNames& names) {
  Tree t(names);
  std::string head = "input length " + Hex(r.size);
  if (r.base) head += " at " + Hex(*r.base);
  // The first kind of content present decides the wording. An input in which nothing was found
  // falls through to the last branch and reads "0 volume(s)".
  if (!r.layout.empty()) head += ", a flash layout table of " + std::to_string(r.layout.size()) + " entries";
  else if (!r.files.empty()) head += ", an FFS file";
  else if (!r.sections.empty()) head += ", " + std::to_string(r.sections.size()) + " section(s)";
  else head += ", " + std::to_string(r.volumes.size()) + " volume(s)";
  head += ", " + std::to_string(r.ProblemCount()) + " problem(s)";
  if (size_t w = r.WarningCount()) head += ", " + std::to_string(w) + " warning(s)";
  t.Line(0, head);
  t.Problems(0, r.problems);
  for (const auto& d : r.outside) {
    std::string l = "data outside the volumes " + Hex(d.offset);
    // Region offsets count from the start of the input, so adding the base gives the flash
    // address: base 0xFF000000 and offset 0x2000 give 0xFF002000.
    if (r.base) l += " at " + Hex(*r.base + d.offset);
    t.Line(0, l + " length " + Hex(d.size) + " (not erased)");
  }
  for (const auto& v : r.volumes) t.Volume(0, v);
  if (!r.layout.empty()) t.Line(0, "ADDRESS OFFSET SIZE ATTRIBUTES");
  for (const auto& e : r.layout)
    t.Line(1, Hex(e.address) + " " + Hex(e.offset) + " " + Hex(e.size) + " " + DescribeAreaAttributes(e.attributes));
  for (const auto& f : r.files) t.File(0, f);
  for (const auto& s : r.sections) t.Section(0, s);
  return t.out;
}

// Builds the top-level object. "volumes", "outside" and "problems" are present even when empty,
// whereas "files", "sections" and "flash_layout" appear only when they hold something.
std::string FormatJson(const InspectReport& r, const GuidNames& names) {
  Json j(names);
  Obj o;
  o.Num("size", r.size);
  if (r.base) o.Num("base", *r.base);
  o.Num("problem_count", r.ProblemCount()).Num("warning_count", r.WarningCount());
  o.Raw("volumes", Array(r.volumes, [&j](const VolumeNode& v) { return j.Volume(v); }));
  if (!r.files.empty()) o.Raw("files", Array(r.files, [&j](const FileNode& f) { return j.File(f); }));
  if (!r.sections.empty()) o.Raw("sections", Array(r.sections, [&j](const SectionNode& s) { return j.Section(s); }));
  if (!r.layout.empty())
    o.Raw("flash_layout", Array(r.layout, [](const LayoutEntry& e) {
      // The same keys as for a layout table inside a section, so scripts can read both with the
      // same code; a change to one has to be made in the other.
      return Obj().Num("address", e.address).Num("offset", e.offset).Num("size", e.size).Num("attributes", e.attributes)
          .Str("attribute_names", DescribeAreaAttributes(e.attributes)).Text();
    }));
  o.Raw("outside", Array(r.outside, [](const DataRegion& d) { return Obj().Num("offset", d.offset).Num("size", d.size).Text(); }));
  o.Raw("problems", ProblemsJson(r.problems));
  return o.Text() + "\n";
}

}  // namespace fwtool
