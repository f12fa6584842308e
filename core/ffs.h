// SPDX-License-Identifier: MIT
// Reading the firmware file system in place: checked views of a volume header, file states and header
// checksums. Every field comes from flash and is untrusted; offsets are kept relative to the volume base
// and in 64 bits, so no sum can wrap, and no multi-byte field is read through a typed pointer that flash
// may leave unaligned.
#pragma once

#include "core/base/bytes.h"
#include "pi/base.h"
#include "pi/fv.h"

constexpr UINT32 kFfsFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
// A file with FFS_ATTRIB_LARGE_FILE has the 32-byte header: a 64-bit ExtendedSize follows the 24 bytes.
constexpr UINT32 kFfsFile2HeaderSize = 32;
constexpr UINT32 kSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
// A section whose 24-bit Size is 0xFFFFFF has the 8-byte header: a 32-bit ExtendedSize follows.
constexpr UINT32 kSection2HeaderSize = 8;
constexpr UINT32 kSectionSizeExtended = 0xFFFFFF;
// A volume header must hold every field the foundation reads (all lie before the block map).
constexpr UINT32 kFvHeaderMinimum = KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);

// A volume whose header passed OpenFv: Length is the low 32 bits of FvLength, the volume ends at or
// below 4 GiB, and FirstFile lies inside it.
struct FV_VIEW {
  const UINT8* Base;
  UINT32 Length;
  UINT32 FirstFile;
  BOOLEAN ErasePolarity;
};

// Checks the header fields the searches rely on. EFI_INVALID_PARAMETER for NULL; EFI_VOLUME_CORRUPTED
// when FvLength does not fit the 32-bit address space, the header or the extended header does not fit
// the volume, or the first file would start outside it.
EFI_STATUS OpenFv(const VOID* fv, FV_VIEW* view);

// OpenFv, and the header's FvLength fits the mappedSize bytes that the volume's provider vouches for.
EFI_STATUS CheckVolumeMapping(const VOID* fv, UINT64 mappedSize);

// Highest set bit of the state byte, the byte complemented first when the erase polarity is 1;
// 0 when no bit is set.
UINT8 FileStateBit(UINT8 rawState, BOOLEAN erasePolarity);

// The 8-bit sum of the header's bytes (24, or 32 for a large file) without the file checksum (offset 17)
// and the state (offset 23) is zero.
BOOLEAN FileHeaderChecksumValid(const UINT8* header, UINT32 headerSize = kFfsFileHeaderSize);

// The header size a file's attributes announce: 32 with FFS_ATTRIB_LARGE_FILE, else 24.
inline UINT32 FileHeaderSize(const UINT8* file) {
  return (file[KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE) ? kFfsFile2HeaderSize
                                                                                         : kFfsFileHeaderSize;
}

// Header and whole size of the file at `file`, `room` bytes before the end of its volume: the 24-bit Size,
// or the ExtendedSize of a large file. EFI_VOLUME_CORRUPTED when the header does not fit the room, the
// size is below the header, above the room or (extended) 4 GiB or more.
EFI_STATUS ReadFileSize(const UINT8* file, UINT64 room, UINT32* headerSize, UINT32* size);

// Header and whole size of the section at `section`, `room` bytes before the end of its container: the
// 24-bit Size, or the ExtendedSize after it when Size is 0xFFFFFF. EFI_VOLUME_CORRUPTED under the same
// conditions as ReadFileSize.
EFI_STATUS ReadSectionSize(const UINT8* section, UINT64 room, UINT32* headerSize, UINT32* size);

// Offset of a handle inside the view when the whole 24-byte header lies inside the volume.
BOOLEAN FileOffsetInView(const FV_VIEW* view, const VOID* file, UINT32* offset);
