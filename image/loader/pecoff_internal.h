// SPDX-License-Identifier: MIT
// Pieces the loader's operations share: a checked view of an image's headers, byte-wise field access
// (images and their headers may sit at any alignment) and bounds checks on the destination.
#pragma once

#include "core/base/bytes.h"
#include "image/loader/pecoff.h"

namespace pecoff {

inline UINT8* AddressOf(EFI_PHYSICAL_ADDRESS a) { return reinterpret_cast<UINT8*>(static_cast<UINTN>(a)); }

constexpr UINT64 kMaxFileOffset = 0xFFFFFFFFull;
// Highest address the running code can reach.
constexpr UINT64 kMaxAddress = UINT64(UINTN(-1));

// Bytes of headers the loader reads at HeaderOffset: a PE32+ header with all 16 directories.
constexpr UINT32 kHeaderReadSize = sizeof(EFI_IMAGE_NT_HEADERS64);
static_assert(kHeaderReadSize == 264);
constexpr UINT32 kDosReadSize = sizeof(EFI_IMAGE_DOS_HEADER);

// What the headers of an image say, in a form both layouts share.
struct IMAGE_HEADERS {
  BOOLEAN IsTe;
  BOOLEAN IsPe32Plus;
  UINT16 Machine;
  UINT16 Subsystem;
  UINT16 Characteristics;  // PE file header; 0 for TE
  UINT32 NumberOfSections;
  UINT32 StrippedSize;  // TE only
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SizeOfImage;  // PE only
  UINT32 SectionAlignment;
  UINT32 SizeOfHeaders;  // PE: from the optional header; TE: 40 + BaseOfCode - StrippedSize (may wrap)
  UINT32 NumberOfRvaAndSizes;  // PE: as stored; TE: 2
  UINT64 SectionTableOffset;   // file offset of the first section header
  UINT64 ImageBaseOffset;      // offset of the ImageBase field from the start of the header
  EFI_IMAGE_DATA_DIRECTORY Reloc;
  EFI_IMAGE_DATA_DIRECTORY Debug;
  EFI_IMAGE_DATA_DIRECTORY Resource;
  BOOLEAN HasReloc;
  BOOLEAN HasDebug;
  BOOLEAN HasResource;
};

// Decodes the headers found at headerOffset. raw holds `got` bytes that were read (at most
// kHeaderReadSize); fields beyond them are not used. On failure *errorCode says why (it is left
// alone for an unsupported machine type, which is EFI_UNSUPPORTED with no code).
EFI_STATUS ParseHeaders(const UINT8* raw, UINT32 got, UINT32 headerOffset, IMAGE_HEADERS* h, UINT32* errorCode);

// TE images lie in memory and in the file StrippedSize - 40 bytes below their RVAs.
inline INT64 TeShift(const IMAGE_HEADERS& h) { return h.IsTe ? INT64(kTeHeaderSize) - INT64(h.StrippedSize) : 0; }

// Bytes the image itself spans from its load address: SizeOfImage for PE; for TE the end of the
// relocation directory, or of the debug directory when that lies higher (a TE header keeps no size).
inline UINT64 ImageExtent(const IMAGE_HEADERS& h) {
  if (!h.IsTe) return h.SizeOfImage;
  if (h.Debug.VirtualAddress > h.Reloc.VirtualAddress) return UINT64(h.Debug.VirtualAddress) + h.Debug.Size;
  return UINT64(h.Reloc.VirtualAddress) + h.Reloc.Size;
}

// Bytes at the start of the image that ImageRelocate reads back from memory: the TE header, or the PE
// headers up to the end of the relocation directory entry (the fixed optional header when it has none).
inline UINT64 HeaderBytesUsed(const IMAGE_HEADERS& h, UINT32 headerOffset) {
  if (h.IsTe) return kTeHeaderSize;
  UINT64 fixed = h.IsPe32Plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  UINT64 directories =
      h.HasReloc ? UINT64(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC + 1) * sizeof(EFI_IMAGE_DATA_DIRECTORY) : 0;
  return UINT64(headerOffset) + kPeOptionalHeaderOffset + fixed + directories;
}

// Bytes from the load address in which the entry point may lie: the image itself, and never more
// than the caller's buffer.
inline UINT64 EntryLimit(const IMAGE_HEADERS& h, UINT64 bufferSize) {
  UINT64 extent = ImageExtent(h);
  return extent < bufferSize ? extent : bufferSize;
}

// Offset into a buffer of `size` bytes for [rva + shift, rva + shift + length); FALSE when any part lies
// outside it.
inline BOOLEAN SpanInImage(UINT64 rva, INT64 shift, UINT64 length, UINT64 size, UINT64* offset) {
  INT64 start = INT64(rva) + shift;  // rva < 2^33 and |shift| < 2^16: no overflow
  if (start < 0 || UINT64(start) > size || length > size - UINT64(start)) return FALSE;
  *offset = UINT64(start);
  return TRUE;
}

// Reads exactly `size` bytes at a 64-bit file offset through the caller's routine. A routine that
// fails gives its status; an offset past 4 GiB or a short read give EFI_LOAD_ERROR. Both set
// IMAGE_ERROR_IMAGE_READ.
EFI_STATUS ReadExact(IMAGE_CONTEXT* ctx, UINT64 offset, UINT32 size, VOID* buffer);

// Reads the headers of the image behind ctx->ReadImage (MS-DOS stub first). Sets HeaderOffset and
// ErrorCode as the read and decode go.
EFI_STATUS ReadHeaders(IMAGE_CONTEXT* ctx, IMAGE_HEADERS* h);

// Reads section header `index` of the table through ctx->ReadImage.
EFI_STATUS ReadSectionHeader(IMAGE_CONTEXT* ctx, const IMAGE_HEADERS& h, UINT32 index,
                             EFI_IMAGE_SECTION_HEADER* section);

// ImageInfo, also handing back the decoded headers.
EFI_STATUS ImageInfoWithHeaders(IMAGE_CONTEXT* ctx, IMAGE_HEADERS* h);

}  // namespace pecoff
