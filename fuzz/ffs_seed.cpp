// SPDX-License-Identifier: MIT
// Writes a starting corpus for the ffs fuzz target into the folder it is given: small volumes with
// PEIMs, depex sections, an apriori file, GUID-defined and stored compression sections, an extended
// header, deleted and header-invalid files, in both erase polarities. Byte 0 of each input selects the
// target's PPIs.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/seed_corpus.h"
#include "fuzz/seed_images.h"
#include "pi/fv.h"
#include "pi/guids.h"

namespace {

using fuzzseed::Add;
using fuzzseed::AddGuid;
using fuzzseed::Bytes;
using fuzzseed::File;
using fuzzseed::Put24;
using fuzzseed::Section;

// The GUID the fuzz target's extraction PPI answers for.
constexpr EFI_GUID kGuided = EfiGuid(0xF022F022, 0x0001, 0x4000, 0x8000000000000001ull);

EFI_GUID Name(uint32_t n) { return EfiGuid(0x5EED0000 | n, 0x1111, 0x2222, 0x3333444455556666ull); }

Bytes Stream(const std::vector<Bytes>& sections) {
  Bytes out;
  for (const Bytes& s : sections) {
    while (out.size() % 4) out.push_back(0);
    Add(out, s);
  }
  return out;
}

Bytes Guided(const Bytes& inner) {
  Bytes s(4);
  AddGuid(s, kGuided);
  s.push_back(24);
  s.push_back(0);
  s.push_back(1);
  s.push_back(0);
  Add(s, inner);
  Put24(s.data(), uint32_t(s.size()));
  s[3] = EFI_SECTION_GUID_DEFINED;
  return s;
}

Bytes Stored(const Bytes& inner) {
  Bytes s(9, 0);
  Add(s, inner);
  Put24(s.data(), uint32_t(s.size()));
  s[3] = EFI_SECTION_COMPRESSION;
  uint32_t length = uint32_t(inner.size());
  std::memcpy(s.data() + 4, &length, 4);
  return s;
}

Bytes Depex(const std::vector<EFI_GUID>& needs) {
  Bytes p;
  for (size_t i = 0; i < needs.size(); ++i) {
    p.push_back(EFI_DEP_PUSH);
    AddGuid(p, needs[i]);
    if (i) p.push_back(EFI_DEP_AND);
  }
  if (needs.empty()) p.push_back(EFI_DEP_TRUE);
  p.push_back(EFI_DEP_END);
  return Section(EFI_SECTION_PEI_DEPEX, p);
}

// Unlike fuzzseed::Volume, files are aligned from the first one, so a named volume's first file sits
// 4 bytes off the volume's 8-byte grid: the target sees that shape too.
Bytes Volume(const std::vector<Bytes>& files, bool polarity, bool named = false) {
  Bytes v(72, 0);
  std::memcpy(v.data() + 16, &gEfiFirmwareFileSystem2Guid, 16);
  uint32_t signature = EFI_FVH_SIGNATURE, attributes = polarity ? EFI_FVB2_ERASE_POLARITY : 0;
  std::memcpy(v.data() + 40, &signature, 4);
  std::memcpy(v.data() + 44, &attributes, 4);
  v[48] = 72;
  v[55] = EFI_FVH_REVISION;
  if (named) {
    v[52] = 72;
    AddGuid(v, Name(0xFF));
    uint32_t extSize = 20;
    v.insert(v.end(), reinterpret_cast<uint8_t*>(&extSize), reinterpret_cast<uint8_t*>(&extSize) + 4);
  }
  size_t first = v.size();
  for (const Bytes& f : files) {
    while ((v.size() - first) % 8) v.push_back(polarity ? 0xFF : 0x00);
    Add(v, f);
  }
  v.resize(v.size() + 40, polarity ? 0xFF : 0x00);
  uint64_t length = v.size();
  std::memcpy(v.data() + 32, &length, 8);
  return v;
}

void Write(fuzzseed::Corpus& corpus, uint8_t flags, const Bytes& volume) {
  Bytes input{flags};
  Add(input, volume);
  corpus.Add(input);
}

}  // namespace

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  Bytes image = Section(EFI_SECTION_PE32, Bytes(16, 0x90));
  for (bool polarity : {true, false}) {
    // Two PEIMs, one depending on the other's PPI, and a plain file.
    Write(corpus, 3,
          Volume({File(Name(1), EFI_FV_FILETYPE_PEIM, Stream({Depex({Name(2)}), image}), polarity),
                  File(Name(2), EFI_FV_FILETYPE_PEIM, Stream({Depex({}), image}), polarity),
                  File(Name(3), EFI_FV_FILETYPE_RAW, Bytes(12, 0xAB), polarity)},
                 polarity));
    // An apriori file naming the second PEIM first, a repeated name and an unknown one.
    Bytes names;
    for (uint32_t id : {2u, 2u, 9u, 1u}) AddGuid(names, Name(id));
    Write(corpus, 3,
          Volume({File(Name(1), EFI_FV_FILETYPE_PEIM, Stream({image}), polarity),
                  File(gEfiPeiAprioriFileNameGuid, EFI_FV_FILETYPE_FREEFORM, Section(EFI_SECTION_RAW, names), polarity),
                  File(Name(2), EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, Stream({image}), polarity)},
                 polarity, true));
    // Encapsulations: a GUID-defined section holding a stored compression section holding the image.
    Write(corpus, 3,
          Volume({File(Name(4), EFI_FV_FILETYPE_PEIM,
                       Stream({Guided(Stream({Depex({Name(1)}), Stored(Stream({image, Section(EFI_SECTION_RAW, {1})}))}))}),
                       polarity)},
                 polarity));
    // Deleted and header-invalid files between valid ones.
    Write(corpus, 1,
          Volume({File(Name(5), EFI_FV_FILETYPE_PEIM, Stream({image}), polarity, 0x1F),
                  File(Name(6), EFI_FV_FILETYPE_FREEFORM, Stream({image}), polarity, 0x27),
                  File(Name(7), EFI_FV_FILETYPE_PEIM, Stream({Depex({Name(7), Name(8)}), image}), polarity)},
                 polarity));
  }
  // An extraction that hands back its own section.
  Write(corpus, 7, Volume({File(Name(8), EFI_FV_FILETYPE_PEIM, Guided(image), true)}, true));
  return corpus.Status();
}
