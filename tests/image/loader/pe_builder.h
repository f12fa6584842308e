// SPDX-License-Identifier: MIT
// Builds tiny PE32, PE32+ and TE images in memory for loader tests: headers, sections laid out with
// file offset equal to RVA (or packed at a smaller file alignment), base relocations, a debug directory with a CodeView record and an "HII"
// resource. Every field's position is handed back so that tests can break one on purpose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pi/pe.h"

namespace peb {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  std::memcpy(&b[at], &v, 2);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(&b[at], &v, 4);
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
  if (b.size() < at + 8) b.resize(at + 8);
  std::memcpy(&b[at], &v, 8);
}
inline uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

struct Section {
  std::string name;
  Bytes data;
  uint32_t virtualSize = 0;  // 0: the data size
  uint32_t characteristics = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
};

struct Reloc {
  uint32_t rva;
  uint16_t type;
};

struct Options {
  bool dosHeader = true;
  bool pe32Plus = false;
  uint16_t machine = IMAGE_FILE_MACHINE_I386;
  uint16_t magic = 0;  // 0: the one of the layout
  uint16_t subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  uint16_t characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE;
  uint64_t imageBase = 0x00400000;
  uint32_t alignment = 0x200;  // section alignment, and file alignment unless fileAlignment says otherwise
  uint32_t fileAlignment = 0;  // 0: file offsets equal RVAs; else raw data packed at this alignment
  uint32_t entry = 0;          // RVA; 0: start of the first section
  std::vector<Section> sections;
  bool relocSection = true;
  std::vector<Reloc> relocs;
  // Debug directory: `debugEntriesBefore` non-CodeView entries, then the CodeView entry.
  bool codeView = false;
  uint32_t codeViewSignature = CODEVIEW_SIGNATURE_RSDS;
  std::string pdbName = "keel/test.pdb";
  uint32_t debugEntriesBefore = 0;
  bool codeViewAfterSections = false;  // record only in the file, AddressOfRawData 0
  bool hii = false;
  Bytes hiiData = {'h', 'i', 'i', '!'};
};

struct Image {
  Bytes bytes;
  bool te = false;
  uint32_t headerOffset = 0;    // PE signature
  uint32_t optionalOffset = 0;  // optional header
  uint32_t sectionTable = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  std::vector<uint32_t> sectionRva;
  struct Placement {
    uint32_t rva, size, file;  // raw data: RVA, bytes, file offset (PE file)
  };
  std::vector<Placement> placements;  // every section with raw data
  uint32_t relocRva = 0, relocSize = 0;
  uint32_t debugRva = 0, debugSize = 0, codeViewRva = 0, codeViewFile = 0, codeViewSize = 0;
  uint32_t resourceRva = 0, hiiRva = 0;
  uint16_t strippedSize = 0;  // TE
  // File offset of data directory i (PE) or of the TE header's directory i.
  uint32_t DirectoryOffset(uint32_t i) const {
    if (te) return KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory) + 8 * i;
    uint32_t fixed = optionalFixed();
    return optionalOffset + fixed + 8 * i;
  }
  uint32_t SectionHeaderOffset(uint32_t i) const { return sectionTable + 40 * i; }
  // File offset of an RVA: through the section whose raw data holds it (the headers map to
  // themselves); TE moves everything down.
  uint32_t FileOffset(uint32_t rva) const {
    uint32_t file = rva;
    for (const Placement& p : placements)
      if (rva >= p.rva && rva - p.rva < p.size) file = p.file + (rva - p.rva);
    return te ? file - strippedSize + kTeHeaderSize : file;
  }
  uint32_t optionalFixed() const {
    uint16_t magic = Get16(&bytes[optionalOffset]);
    return magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  }
};

inline Bytes RelocBlocks(const std::vector<Reloc>& relocs) {
  std::vector<Reloc> sorted = relocs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Reloc& a, const Reloc& b) { return a.rva < b.rva; });
  Bytes out;
  size_t i = 0;
  while (i < sorted.size()) {
    uint32_t page = sorted[i].rva & ~0xFFFu;
    size_t start = out.size();
    Put32(out, start, page);
    Put32(out, start + 4, 0);
    while (i < sorted.size() && (sorted[i].rva & ~0xFFFu) == page) {
      Put16(out, out.size(), RelocEntry(sorted[i].type, sorted[i].rva & 0xFFF));
      ++i;
    }
    if ((out.size() - start) % 4) Put16(out, out.size(), 0);  // pad with an ABSOLUTE entry
    Put32(out, start + 4, uint32_t(out.size() - start));
  }
  return out;
}

inline Image BuildPe(Options o) {
  Image img;
  const uint32_t a = o.alignment;
  const bool plus = o.pe32Plus;
  img.headerOffset = o.dosHeader ? 0x40 : 0;
  img.optionalOffset = img.headerOffset + kPeOptionalHeaderOffset;
  const uint32_t optSize = plus ? sizeof(EFI_IMAGE_OPTIONAL_HEADER64) : sizeof(EFI_IMAGE_OPTIONAL_HEADER32);
  img.sectionTable = img.optionalOffset + optSize;

  struct Placed {
    std::string name;
    Bytes data;
    uint32_t rva, vsize, characteristics, file;
  };
  const uint32_t fa = o.fileAlignment ? o.fileAlignment : a;
  std::vector<Placed> placed;
  size_t sectionCount = o.sections.size() + (o.codeView ? 1 : 0) + (o.hii ? 1 : 0) + (o.relocSection ? 1 : 0);
  uint32_t headersEnd = img.sectionTable + 40 * uint32_t(sectionCount);
  img.sizeOfHeaders = AlignUp(headersEnd, fa);
  uint32_t next = AlignUp(img.sizeOfHeaders, a);
  uint32_t fileNext = img.sizeOfHeaders;
  auto place = [&](const std::string& name, Bytes data, uint32_t vsize, uint32_t ch) {
    uint32_t rva = next;
    if (vsize == 0) vsize = uint32_t(data.size());
    uint32_t raw = AlignUp(uint32_t(data.size()), fa);
    uint32_t file = o.fileAlignment ? fileNext : rva;
    placed.push_back({name, std::move(data), rva, vsize, ch, raw ? file : 0});
    next = AlignUp(rva + std::max<uint32_t>(vsize, 1), a);
    fileNext = file + raw;
    return rva;
  };
  for (auto& s : o.sections) img.sectionRva.push_back(place(s.name, s.data, s.virtualSize, s.characteristics));

  Bytes afterSections;  // the CodeView record when it is kept outside every section
  if (o.codeView) {
    Bytes record;
    Put32(record, 0, o.codeViewSignature);
    size_t nameAt = o.codeViewSignature == CODEVIEW_SIGNATURE_NB10 ? 16 : 24;
    record.resize(nameAt);
    record.insert(record.end(), o.pdbName.begin(), o.pdbName.end());
    record.push_back(0);
    uint32_t entries = o.debugEntriesBefore + 1;
    Bytes dbg(entries * 28, 0);
    for (uint32_t j = 0; j < o.debugEntriesBefore; ++j) Put32(dbg, j * 28 + 12, 1);  // COFF, not CodeView
    uint32_t cv = o.debugEntriesBefore * 28;
    Put32(dbg, cv + 12, EFI_IMAGE_DEBUG_TYPE_CODEVIEW);
    Put32(dbg, cv + 16, uint32_t(record.size()));
    uint32_t rva = next;
    img.debugRva = rva;
    img.debugSize = uint32_t(dbg.size());
    img.codeViewSize = uint32_t(record.size());
    if (!o.codeViewAfterSections) {
      img.codeViewRva = rva + uint32_t(dbg.size());
      // The .debug section's raw data is placed next.
      img.codeViewFile = (o.fileAlignment ? fileNext : rva) + uint32_t(dbg.size());
      Put32(dbg, cv + 20, img.codeViewRva);
      Put32(dbg, cv + 24, img.codeViewFile);
      dbg.insert(dbg.end(), record.begin(), record.end());
    } else {
      afterSections = record;
    }
    place(".debug", dbg, 0, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ);
  }
  if (o.hii) {
    // Root directory with one named entry "HII" -> name directory -> language directory -> data.
    uint32_t rva = next;
    Bytes r(0x80, 0);
    Put16(r, 12, 1);                          // root: one named entry
    Put32(r, 16, 0x80000000u | 0x60);         // name: string at 0x60
    Put32(r, 20, 0x80000000u | 0x18);         // data: subdirectory at 0x18
    Put16(r, 0x18 + 14, 1);                   // name directory: one ID entry
    Put32(r, 0x28, 1);                        // ID
    Put32(r, 0x2C, 0x80000000u | 0x30);       // subdirectory at 0x30
    Put16(r, 0x30 + 14, 1);                   // language directory: one ID entry
    Put32(r, 0x40, 0x409);
    Put32(r, 0x44, 0x48);                     // data entry at 0x48
    Put32(r, 0x48, rva + 0x70);               // the data's RVA
    Put32(r, 0x4C, uint32_t(o.hiiData.size()));
    Put16(r, 0x60, 3);
    Put16(r, 0x62, 'H');
    Put16(r, 0x64, 'I');
    Put16(r, 0x66, 'I');
    std::copy(o.hiiData.begin(), o.hiiData.end(), r.begin() + 0x70);
    img.resourceRva = rva;
    img.hiiRva = rva + 0x70;
    place(".rsrc", r, 0, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ);
  }
  if (o.relocSection) {
    Bytes blocks = RelocBlocks(o.relocs);
    img.relocRva = next;
    img.relocSize = uint32_t(blocks.size());
    if (blocks.empty()) {
      img.relocRva = next;  // an empty directory at the end of the image
      placed.push_back({".reloc", {}, next, 0, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ, 0});
    } else {
      place(".reloc", blocks, 0, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ);
    }
  }
  img.sizeOfImage = next;

  Bytes& b = img.bytes;
  b.assign(img.sizeOfHeaders, 0);
  if (o.dosHeader) {
    Put16(b, 0, EFI_IMAGE_DOS_SIGNATURE);
    Put32(b, 0x3C, img.headerOffset);
  }
  const uint32_t h = img.headerOffset;
  Put32(b, h, EFI_IMAGE_NT_SIGNATURE);
  Put16(b, h + 4, o.machine);
  Put16(b, h + 6, uint16_t(placed.size()));
  Put16(b, h + 20, uint16_t(optSize));
  Put16(b, h + 22, o.characteristics);
  const uint32_t op = img.optionalOffset;
  Put16(b, op, o.magic ? o.magic : plus ? EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC : EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  uint32_t entry = o.entry ? o.entry : (img.sectionRva.empty() ? 0 : img.sectionRva[0]);
  Put32(b, op + 16, entry);
  Put32(b, op + 20, img.sectionRva.empty() ? img.sizeOfHeaders : img.sectionRva[0]);
  if (plus) {
    Put64(b, op + 24, o.imageBase);
  } else {
    Put32(b, op + 28, uint32_t(o.imageBase));
  }
  Put32(b, op + 32, a);
  Put32(b, op + 36, fa);
  Put32(b, op + 56, img.sizeOfImage);
  Put32(b, op + 60, img.sizeOfHeaders);
  Put16(b, op + 68, o.subsystem);
  const uint32_t fixed = plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  Put32(b, op + fixed - 4, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES);
  if (o.relocSection) {
    Put32(b, op + fixed + 8 * 5, img.relocRva);
    Put32(b, op + fixed + 8 * 5 + 4, img.relocSize);
  }
  if (o.codeView) {
    Put32(b, op + fixed + 8 * 6, img.debugRva);
    Put32(b, op + fixed + 8 * 6 + 4, img.debugSize);
  }
  if (o.hii) {
    Put32(b, op + fixed + 8 * 2, img.resourceRva);
    Put32(b, op + fixed + 8 * 2 + 4, 0x80);
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    const Placed& p = placed[i];
    uint32_t at = img.sectionTable + 40 * uint32_t(i);
    std::memcpy(&b[at], p.name.data(), std::min<size_t>(8, p.name.size()));
    Put32(b, at + 8, p.vsize);
    Put32(b, at + 12, p.rva);
    uint32_t raw = AlignUp(uint32_t(p.data.size()), fa);
    Put32(b, at + 16, raw);
    Put32(b, at + 20, p.file);
    Put32(b, at + 36, p.characteristics);
    if (raw) {
      if (b.size() < p.file + raw) b.resize(p.file + raw, 0);
      std::copy(p.data.begin(), p.data.end(), b.begin() + p.file);
      img.placements.push_back({p.rva, raw, p.file});
    }
  }
  if (!afterSections.empty()) {
    img.codeViewFile = uint32_t(b.size());
    uint32_t cv = img.debugRva + o.debugEntriesBefore * 28;
    Put32(b, cv + 24, img.codeViewFile);
    b.insert(b.end(), afterSections.begin(), afterSections.end());
  }
  return img;
}

// Strips the MS-DOS and PE headers: the TE header takes their last 40 bytes' place, so that every
// section keeps its RVA.
inline Image ToTe(const Image& pe) {
  Image te = pe;
  te.te = true;
  const Bytes& p = pe.bytes;
  uint32_t stripped = pe.sectionTable;
  te.strippedSize = uint16_t(stripped);
  Bytes& b = te.bytes;
  b.assign(kTeHeaderSize, 0);
  b.insert(b.end(), p.begin() + stripped, p.end());
  const uint8_t* op = &p[pe.optionalOffset];
  bool plus = Get16(op) == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  uint32_t fixed = plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  Put16(b, 0, EFI_TE_IMAGE_HEADER_SIGNATURE);
  Put16(b, 2, Get16(&p[pe.headerOffset + 4]));
  b[4] = uint8_t(Get16(&p[pe.headerOffset + 6]));
  b[5] = uint8_t(Get16(op + 68));
  Put16(b, 6, uint16_t(stripped));
  Put32(b, 8, Get32(op + 16));
  Put32(b, 12, Get32(op + 20));
  Put64(b, 16, plus ? Get64(op + 24) : Get32(op + 28));
  Put32(b, 24, Get32(op + fixed + 8 * 5));
  Put32(b, 28, Get32(op + fixed + 8 * 5 + 4));
  Put32(b, 32, Get32(op + fixed + 8 * 6));
  Put32(b, 36, Get32(op + fixed + 8 * 6 + 4));
  te.headerOffset = 0;
  te.sectionTable = kTeHeaderSize;
  te.sizeOfHeaders = kTeHeaderSize + Get32(op + 20) - stripped;
  if (pe.codeViewFile && !pe.codeViewRva) te.codeViewFile = pe.codeViewFile - stripped + kTeHeaderSize;
  return te;
}

// Section bodies that are easy to recognise.
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

}  // namespace peb
