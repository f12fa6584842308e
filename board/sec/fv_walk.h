// SPDX-License-Identifier: MIT
// SEC's walk of the boot firmware volume: finds the volume that ends at the top of flash, the PEI core
// file in it, that file's TE or PE32 image and the image's entry point. Everything read here comes from
// flash and is checked before use; every loop advances by at least a header and is bounded by the
// volume, so a damaged volume ends the walk with a status, never with a read outside it.
//
// Header-only so that SEC (freestanding) and the hosted tests compile the same code.
#pragma once

#include "core/base/bytes.h"
#include "core/base/guid.h"
#include "pi/base.h"
#include "pi/fv.h"

namespace sec {

inline constexpr EFI_GUID kFfs2Guid = EfiGuid(0x8C8CE578, 0x8A3D, 0x4F1C, 0x9935896185C32DD3);
inline constexpr EFI_GUID kFfs3Guid = EfiGuid(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD6F1E9689E7349A);

constexpr UINT32 kVolumeSearchStep = 0x1000;  // volumes start on 4 KiB boundaries
constexpr UINT32 kMinVolumeHeader = 56 + 8;   // the fixed fields, one block-map entry and its terminator
constexpr UINT32 kFileHeaderSize = 24;
constexpr UINT32 kLargeFileHeaderSize = 32;
constexpr UINT16 kTeSignature = 0x5A56;  // "VZ"
constexpr UINT16 kDosSignature = 0x5A4D;  // "MZ"
constexpr UINT32 kPeSignature = 0x00004550;  // "PE\0\0"
constexpr UINT16 kMachineIa32 = 0x014C;
constexpr UINT32 kTeHeaderSize = 40;

// A volume header at fv with exactly `length` bytes behind it: signature, revision, a known file
// system, FvLength equal to length, a header length that is even, fits the minimum and the volume, and
// a 16-bit checksum of zero over the header.
inline EFI_STATUS CheckVolumeHeader(const UINT8* fv, UINT64 length) {
  if (length < kMinVolumeHeader) return EFI_VOLUME_CORRUPTED;
  if (Get32(fv + 40) != EFI_FVH_SIGNATURE) return EFI_NOT_FOUND;
  if (Get64(fv + 32) != length) return EFI_NOT_FOUND;
  if (fv[55] != EFI_FVH_REVISION) return EFI_VOLUME_CORRUPTED;
  if (!GuidEqual(fv + 16, &kFfs2Guid) && !GuidEqual(fv + 16, &kFfs3Guid)) return EFI_UNSUPPORTED;
  UINT32 headerLength = Get16(fv + 48);
  if (headerLength < kMinVolumeHeader || (headerLength & 1) != 0 || headerLength > length) return EFI_VOLUME_CORRUPTED;
  UINT16 sum = 0;
  for (UINT32 i = 0; i < headerLength; i += 2) sum = UINT16(sum + Get16(fv + i));
  if (sum != 0) return EFI_VOLUME_CORRUPTED;
  return EFI_SUCCESS;
}

// The boot volume ends at the end of the region [region, region + size): the first 4 KiB boundary,
// searching down from the top, whose volume header is valid with FvLength reaching exactly the end.
// size must be a multiple of kVolumeSearchStep.
inline EFI_STATUS FindBootVolume(const UINT8* region, UINT32 size, const UINT8** fv, UINT32* length) {
  for (UINT32 len = kVolumeSearchStep; len != 0 && len <= size; len += kVolumeSearchStep) {
    const UINT8* p = region + (size - len);
    if (CheckVolumeHeader(p, len) == EFI_SUCCESS) {
      *fv = p;
      *length = len;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Offset of the first file in a checked volume: after the extended header when there is one.
inline EFI_STATUS FirstFileOffset(const UINT8* fv, UINT32 length, UINT32* offset) {
  UINT32 off = Get16(fv + 48);
  UINT32 ext = Get16(fv + 52);
  if (ext != 0) {
    if (ext < off || ext > length || length - ext < 20) return EFI_VOLUME_CORRUPTED;
    UINT32 extSize = Get32(fv + ext + 16);
    if (extSize < 20 || extSize > length - ext) return EFI_VOLUME_CORRUPTED;
    off = ext + extSize;
  }
  *offset = (off + 7) & ~7u;
  return EFI_SUCCESS;
}

// The state byte as if the erase polarity were 0: volumes erased to 0xFF store it inverted.
inline UINT8 FileState(const UINT8* fv, const UINT8* file) {
  bool inverted = (Get32(fv + 44) & EFI_FVB2_ERASE_POLARITY) != 0;
  return inverted ? UINT8(~file[23]) : file[23];
}

// A file counts when its header is valid, its data is valid and it is neither deleted nor marked
// invalid: the highest state bit set is EFI_FILE_DATA_VALID or EFI_FILE_MARKED_FOR_UPDATE.
inline bool FileIsValid(UINT8 state) {
  if (state & (EFI_FILE_HEADER_INVALID | EFI_FILE_DELETED)) return false;
  return (state & EFI_FILE_HEADER_VALID) && (state & EFI_FILE_DATA_VALID);
}

// The header checksum: the 8-bit sum of the header with the state and file-checksum bytes taken as 0.
inline bool FileHeaderChecksumOk(const UINT8* file, UINT32 headerSize) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < headerSize; ++i)
    if (i != 17 && i != 23) sum = UINT8(sum + file[i]);
  return sum == 0;
}

struct FOUND_FILE {
  const UINT8* Header;
  UINT32 HeaderSize;
  UINT32 Size;  // the whole file, header included
};

// The first valid file of the given type. EFI_NOT_FOUND at free space or at the end of the volume;
// EFI_VOLUME_CORRUPTED for a header that does not fit, a size below the header or past the volume's
// end, or a bad header checksum.
inline EFI_STATUS FindFileOfType(const UINT8* fv, UINT32 length, UINT8 type, FOUND_FILE* out) {
  UINT32 off;
  EFI_STATUS s = FirstFileOffset(fv, length, &off);
  if (s != EFI_SUCCESS) return s;
  UINT8 erased = (Get32(fv + 44) & EFI_FVB2_ERASE_POLARITY) ? 0xFF : 0x00;
  while (off < length && length - off >= kFileHeaderSize) {
    const UINT8* f = fv + off;
    bool free = true;
    for (UINT32 i = 0; i < kFileHeaderSize; ++i)
      if (f[i] != erased) free = false;
    if (free) return EFI_NOT_FOUND;
    UINT32 size = Size24(f + 20);
    UINT32 headerSize = kFileHeaderSize;
    if (f[19] & FFS_ATTRIB_LARGE_FILE) {
      if (length - off < kLargeFileHeaderSize) return EFI_VOLUME_CORRUPTED;
      size = Get32(f + 24);
      headerSize = kLargeFileHeaderSize;
    }
    if (size < headerSize || size > length - off) return EFI_VOLUME_CORRUPTED;
    if (!FileHeaderChecksumOk(f, headerSize)) return EFI_VOLUME_CORRUPTED;
    if (f[18] == type && FileIsValid(FileState(fv, f))) {
      *out = FOUND_FILE{f, headerSize, size};
      return EFI_SUCCESS;
    }
    UINT32 next = off + ((size + 7) & ~7u);
    if (next <= off) return EFI_VOLUME_CORRUPTED;  // only when size + 7 wrapped
    off = next;
  }
  return EFI_NOT_FOUND;
}

struct FOUND_IMAGE {
  const UINT8* Image;  // the TE or PE32 image: the section's data
  UINT32 Size;         // bytes of image data in the section
  UINT8 SectionType;   // EFI_SECTION_TE or EFI_SECTION_PE32
};

// The file's TE section, or failing that its PE32 section, among the leaf sections of the file (an
// image that runs in place is never inside an encapsulation).
inline EFI_STATUS FindImageSection(const FOUND_FILE& file, FOUND_IMAGE* out) {
  const UINT8* pe32 = nullptr;
  UINT32 pe32Size = 0;
  UINT32 off = file.HeaderSize;
  while (off < file.Size && file.Size - off >= 4) {
    const UINT8* s = file.Header + off;
    UINT32 size = Size24(s);
    UINT32 headerSize = 4;
    if (size == 0xFFFFFF) {
      if (file.Size - off < 8) return EFI_VOLUME_CORRUPTED;
      size = Get32(s + 4);
      headerSize = 8;
    }
    if (size < headerSize || size > file.Size - off) return EFI_VOLUME_CORRUPTED;
    if (s[3] == EFI_SECTION_TE) {
      *out = FOUND_IMAGE{s + headerSize, size - headerSize, EFI_SECTION_TE};
      return EFI_SUCCESS;
    }
    if (s[3] == EFI_SECTION_PE32 && pe32 == nullptr) {
      pe32 = s + headerSize;
      pe32Size = size - headerSize;
    }
    UINT32 next = off + ((size + 3) & ~3u);
    if (next <= off) return EFI_VOLUME_CORRUPTED;
    off = next;
  }
  if (pe32 == nullptr) return EFI_NOT_FOUND;
  *out = FOUND_IMAGE{pe32, pe32Size, EFI_SECTION_PE32};
  return EFI_SUCCESS;
}

// Entry point of an image that runs in place at `address` (where image.Image is mapped). The image must
// be an IA-32 TE or PE32 image already rebased to that address, with its entry point inside the image
// data: SEC cannot relocate code in flash. EFI_UNSUPPORTED for another machine or an image not rebased
// for this address (or, for PE32, one whose file layout differs from its memory layout);
// EFI_LOAD_ERROR for a malformed header.
inline EFI_STATUS ImageEntryPoint(const FOUND_IMAGE& image, UINTN address, UINTN* entry) {
  const UINT8* p = image.Image;
  UINT32 size = image.Size;
  if (image.SectionType == EFI_SECTION_TE) {
    if (size < kTeHeaderSize || Get16(p) != kTeSignature) return EFI_LOAD_ERROR;
    if (Get16(p + 2) != kMachineIa32) return EFI_UNSUPPORTED;
    UINT32 stripped = Get16(p + 6);
    UINT32 aep = Get32(p + 8);
    // The image's virtual address 0 corresponds to this address.
    UINT64 base = UINT64(address) + kTeHeaderSize - stripped;
    if (Get64(p + 16) != base) return EFI_UNSUPPORTED;
    // The entry point lies in the bytes after the TE header.
    UINT64 at = base + aep;
    if (aep < stripped || at < UINT64(address) + kTeHeaderSize || at >= UINT64(address) + size) return EFI_LOAD_ERROR;
    *entry = UINTN(at);
    return EFI_SUCCESS;
  }
  UINT32 pe = 0;
  if (size >= 0x40 && Get16(p) == kDosSignature) pe = Get32(p + 0x3C);
  if (pe > size || size - pe < 0x58) return EFI_LOAD_ERROR;
  const UINT8* h = p + pe;
  if (Get32(h) != kPeSignature || Get16(h + 0x18) != 0x10B) return EFI_LOAD_ERROR;
  if (Get16(h + 4) != kMachineIa32) return EFI_UNSUPPORTED;
  if (Get32(h + 0x34) != address) return EFI_UNSUPPORTED;
  if (Get32(h + 0x38) != Get32(h + 0x3C)) return EFI_UNSUPPORTED;  // section and file alignment
  UINT32 aep = Get32(h + 0x28);
  if (aep == 0 || aep >= size) return EFI_LOAD_ERROR;
  *entry = address + aep;
  return EFI_SUCCESS;
}

}  // namespace sec
