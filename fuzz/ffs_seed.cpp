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
#include "pi/fv.h"
#include "pi/guids.h"
#include "tests/support/fv_builder.h"

namespace {

using fvb::Bytes;
using fvb::Section;

// The GUID the fuzz target's extraction PPI answers for.
constexpr EFI_GUID kGuided = EfiGuid(0xF022F022, 0x0001, 0x4000, 0x8000000000000001ull);

EFI_GUID Name(uint32_t n) { return EfiGuid(0x5EED0000 | n, 0x1111, 0x2222, 0x3333444455556666ull); }

Bytes Guided(const Bytes& inner) { return fvb::GuidedSection(kGuided, inner); }

// A compression section that stores its stream (type 0).
Bytes Stored(const Bytes& inner) {
  return fvb::CompressionSection(EFI_NOT_COMPRESSED, inner, uint32_t(inner.size()));
}

Bytes Depex(const std::vector<EFI_GUID>& needs) {
  Bytes p;
  for (size_t i = 0; i < needs.size(); ++i) {
    p = fvb::Concat({p, fvb::Push(needs[i])});
    if (i) p = fvb::Concat({p, fvb::Op(EFI_DEP_AND)});
  }
  if (needs.empty()) p = fvb::Op(EFI_DEP_TRUE);
  return fvb::DepexSection(fvb::Concat({p, fvb::Op(EFI_DEP_END)}));
}

Bytes File(const EFI_GUID& name, uint8_t type, const Bytes& data, bool polarity, uint8_t state = fvb::kStateValid) {
  fvb::File f;
  f.name = name;
  f.type = type;
  f.data = data;
  f.state = state;
  return fvb::FileBytes(f, polarity);
}

// Files are aligned from the first one, so a named volume's first file sits 4 bytes off the volume's
// 8-byte grid: the target sees that shape too.
Bytes Volume(const std::vector<Bytes>& files, bool polarity, bool named = false) {
  fvb::VolumeOptions options;
  options.erasePolarity = polarity;
  if (named) {
    options.name = Name(0xFF);
    options.firstFile = fvb::Volume::kHeaderLength + 20;  // right after the 20-byte extended header
  }
  fvb::Volume v(options);
  for (const Bytes& f : files) v.AddRaw(f);
  return v.Build();
}

void Write(fuzzseed::Corpus& corpus, uint8_t flags, const Bytes& volume) {
  corpus.Add(fvb::Concat({Bytes{flags}, volume}));
}

}  // namespace

int main(int argc, char** argv) {
  fuzzseed::Corpus corpus(argc, argv);
  if (!corpus.ok()) return corpus.Status();
  Bytes image = Section(EFI_SECTION_PE32, Bytes(16, 0x90));
  for (bool polarity : {true, false}) {
    // Two PEIMs, one depending on the other's PPI, and a plain file.
    Write(corpus, 3,
          Volume({File(Name(1), EFI_FV_FILETYPE_PEIM, fvb::Sections({Depex({Name(2)}), image}), polarity),
                  File(Name(2), EFI_FV_FILETYPE_PEIM, fvb::Sections({Depex({}), image}), polarity),
                  File(Name(3), EFI_FV_FILETYPE_RAW, Bytes(12, 0xAB), polarity)},
                 polarity));
    // An apriori file naming the second PEIM first, a repeated name and an unknown one.
    Bytes names;
    for (uint32_t id : {2u, 2u, 9u, 1u}) names = fvb::Concat({names, fvb::GuidBytes(Name(id))});
    Write(corpus, 3,
          Volume({File(Name(1), EFI_FV_FILETYPE_PEIM, fvb::Sections({image}), polarity),
                  File(gEfiPeiAprioriFileNameGuid, EFI_FV_FILETYPE_FREEFORM, Section(EFI_SECTION_RAW, names), polarity),
                  File(Name(2), EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, fvb::Sections({image}), polarity)},
                 polarity, true));
    // Encapsulations: a GUID-defined section holding a stored compression section holding the image.
    Write(corpus, 3,
          Volume({File(Name(4), EFI_FV_FILETYPE_PEIM,
                       fvb::Sections({Guided(fvb::Sections({Depex({Name(1)}), Stored(fvb::Sections({image, Section(EFI_SECTION_RAW, {1})}))}))}),
                       polarity)},
                 polarity));
    // Deleted and header-invalid files between valid ones.
    Write(corpus, 1,
          Volume({File(Name(5), EFI_FV_FILETYPE_PEIM, fvb::Sections({image}), polarity, 0x1F),
                  File(Name(6), EFI_FV_FILETYPE_FREEFORM, fvb::Sections({image}), polarity, 0x27),
                  File(Name(7), EFI_FV_FILETYPE_PEIM, fvb::Sections({Depex({Name(7), Name(8)}), image}), polarity)},
                 polarity));
  }
  // An extraction that hands back its own section.
  Write(corpus, 7, Volume({File(Name(8), EFI_FV_FILETYPE_PEIM, Guided(image), true)}, true));
  return corpus.Status();
}
