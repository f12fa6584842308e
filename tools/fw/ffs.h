// SPDX-License-Identifier: MIT
// FFS files: header with checksums and state, data alignment, pad files and the apriori file.
#pragma once

#include <string_view>
#include <vector>

#include "pi/fv.h"
#include "tools/fw/bytes.h"
#include "tools/fw/guid_text.h"

namespace fwtool {

// The state a finished file carries, as bits before any erase-polarity inversion: header under
// construction, header valid, data valid.
constexpr uint8_t kFileStateValid = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

// Data alignments the attribute's three bits encode, index = attribute value.
constexpr uint32_t kFfsAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};

struct FfsFileSpec {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_FREEFORM;
  // Required alignment of the file data (the byte after the 24-byte header) inside the volume; one of
  // kFfsAlignments. 1 and 8 need no attribute.
  uint32_t alignment = 1;
  bool fixed = false;         // FFS_ATTRIB_FIXED: the file must not move
  bool fileChecksum = false;  // FFS_ATTRIB_CHECKSUM: IntegrityCheck.File sums the data to zero
  int erasePolarity = 1;      // how the State byte is stored
  // Make the file size a multiple of 8 (with a leading 4-byte RAW section when needed), as a file
  // placed to end at the top of its volume needs.
  bool topOfVolume = false;
  // Section lists, joined in order. PE32, TE and PIC sections get their data aligned to `alignment`
  // from the start of the file data, with RAW sections as padding.
  std::vector<Bytes> sections;
};

Result<Bytes> BuildFfsFile(const FfsFileSpec& spec);

// A file with no sections whose data is `data` (file types RAW and FFS_PAD).
Result<Bytes> BuildRawFfsFile(const EFI_GUID& name, uint8_t type, const Bytes& data, int erasePolarity);

// A pad file of `totalSize` bytes (at least 24), its data set to the erase value.
Result<Bytes> BuildPadFile(uint32_t totalSize, int erasePolarity);

// The apriori file: a FREEFORM file named gEfiPeiAprioriFileNameGuid with one RAW section of file names.
// Repeated names are refused (the foundation would end the volume's PEIM list early on one).
Result<Bytes> BuildAprioriFile(const std::vector<EFI_GUID>& peims, int erasePolarity);

// File-level helpers shared by the volume builder and the inspector.
uint32_t FfsFileSize(const uint8_t* header);
uint8_t FfsHeaderChecksum(const uint8_t* header);  // value for IntegrityCheck.Header
bool FfsHeaderChecksumOk(const uint8_t* header);
// State bits as the foundation reads them: complemented when the polarity is 1.
inline uint8_t FfsLogicalState(uint8_t raw, int erasePolarity) { return erasePolarity ? uint8_t(~raw) : raw; }
// Re-stores the State byte for another polarity. The state is first read back in the polarity it was
// written with, told apart by the top bit: a finished file never has 0x80 set in the polarity-0 form.
void FfsSetPolarity(uint8_t* header, int erasePolarity);
// Alignment the attribute asks for (1 when none).
uint32_t FfsAttributeAlignment(uint8_t attributes);
const char* FileTypeName(uint8_t type);
// Parses a file type name ("peim", "freeform", ...) or a number.
Result<uint8_t> ParseFileType(std::string_view text);

}  // namespace fwtool
