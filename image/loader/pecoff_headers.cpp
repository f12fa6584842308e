// SPDX-License-Identifier: MIT
// Reading and decoding PE/COFF and TE headers: the layout choice, the machine checks and checked reads
// through the caller's read routine.
#include "core/primitives.h"
#include "image/loader/pecoff_internal.h"

namespace pecoff {
namespace {

// EBC is accepted here but is not in the fixed-layout list below, so an EBC image passes this
// check while its Magic chooses between PE32 and PE32+.
BOOLEAN IsSupportedMachine(UINT16 machine) {
  return machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_AMD64 ||
         machine == IMAGE_FILE_MACHINE_EBC;
}

// Machines whose optional header layout is fixed whatever its Magic says.
BOOLEAN IsKnownLayoutMachine(UINT16 machine) {
  return machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_IA64 ||
         machine == IMAGE_FILE_MACHINE_AMD64;
}

// Decodes the TE header at the start of raw, of which got bytes are valid. Fields a TE header
// lacks, such as SizeOfImage, Characteristics and HasResource, keep the zeroes ParseHeaders put
// there.
EFI_STATUS ParseTe(const UINT8* raw, UINT32 got, UINT32 headerOffset, IMAGE_HEADERS* h, UINT32* errorCode) {
  // A TE header stands for the MS-DOS and PE headers; one found behind an MS-DOS stub is no TE image.
  if (headerOffset != 0) {
    *errorCode = IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  if (got < kTeHeaderSize) {
    *errorCode = IMAGE_ERROR_IMAGE_READ;
    return EFI_LOAD_ERROR;
  }
  h->IsTe = TRUE;
  h->Machine = Get16(raw + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, Machine));
  h->NumberOfSections = raw[KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, NumberOfSections)];
  h->Subsystem = raw[KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, Subsystem)];
  h->StrippedSize = Get16(raw + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize));
  h->AddressOfEntryPoint = Get32(raw + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint));
  h->BaseOfCode = Get32(raw + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, BaseOfCode));
  h->ImageBaseOffset = KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase);
  h->ImageBase = Get64(raw + h->ImageBaseOffset);
  // A TE header has no section alignment field, so this fixed value stands in for it.
  h->SectionAlignment = 4096;
  // BaseOfCode still counts the StrippedSize bytes that the TE header replaced. With a 40-byte TE
  // header, BaseOfCode 576 and StrippedSize 440, the headers take 40 + 576 - 440 = 176 bytes.
  h->SizeOfHeaders = kTeHeaderSize + h->BaseOfCode - h->StrippedSize;  // wraps for a bad header; checked on load
  h->NumberOfRvaAndSizes = 2;
  h->SectionTableOffset = kTeHeaderSize;
  // The two directories are 8 bytes each, base relocations first and debug second. Both flags are
  // set even when a directory is all zero, so they do not say that it has contents.
  const UINT8* dirs = raw + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory);
  h->Reloc = {Get32(dirs), Get32(dirs + 4)};
  h->Debug = {Get32(dirs + 8), Get32(dirs + 12)};
  h->HasReloc = TRUE;
  h->HasDebug = TRUE;
  return EFI_SUCCESS;
}

// Checks the length twice, because the size of the fixed optional header is known only once
// Machine and Magic have been read. The extra 4 in the file header offsets skips the PE signature
// at the start of raw.
EFI_STATUS ParsePe(const UINT8* raw, UINT32 got, UINT32 headerOffset, IMAGE_HEADERS* h, UINT32* errorCode) {
  const UINT8* opt = raw + kPeOptionalHeaderOffset;
  if (got < kPeOptionalHeaderOffset + 2) {  // up to the optional header's Magic
    *errorCode = IMAGE_ERROR_IMAGE_READ;
    return EFI_LOAD_ERROR;
  }
  h->Machine = Get16(raw + 4 + KEEL_OFFSET_OF(EFI_IMAGE_FILE_HEADER, Machine));
  UINT16 magic = Get16(opt);
  if (!IsKnownLayoutMachine(h->Machine) && magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC &&
      magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    *errorCode = IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  if (h->Machine == IMAGE_FILE_MACHINE_I386) {
    h->IsPe32Plus = FALSE;
  } else if (h->Machine == IMAGE_FILE_MACHINE_IA64 || h->Machine == IMAGE_FILE_MACHINE_AMD64) {
    h->IsPe32Plus = TRUE;
  } else {
    // Only machines without a fixed layout get here, and the test above left them one of the two
    // known Magic values, so anything but the PE32 one means PE32+.
    h->IsPe32Plus = magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  }
  UINT32 fixed = h->IsPe32Plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  if (got < kPeOptionalHeaderOffset + fixed) {
    *errorCode = IMAGE_ERROR_IMAGE_READ;
    return EFI_LOAD_ERROR;
  }
  h->NumberOfSections = Get16(raw + 4 + KEEL_OFFSET_OF(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  UINT16 sizeOfOptional = Get16(raw + 4 + KEEL_OFFSET_OF(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  h->Characteristics = Get16(raw + 4 + KEEL_OFFSET_OF(EFI_IMAGE_FILE_HEADER, Characteristics));
  // These offsets are the same in both layouts.
  h->AddressOfEntryPoint = Get32(opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint));
  h->BaseOfCode = Get32(opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode));
  h->SectionAlignment = Get32(opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment));
  h->SizeOfImage = Get32(opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage));
  h->SizeOfHeaders = Get32(opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders));
  h->Subsystem = Get16(opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem));
  if (h->IsPe32Plus) {
    // ImageBase differs between the layouts in both offset and width (8 bytes here, 4 in PE32).
    // ImageBaseOffset counts from the PE signature, not from the start of the file.
    h->ImageBaseOffset = kPeOptionalHeaderOffset + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase);
    h->ImageBase = Get64(raw + h->ImageBaseOffset);
  } else {
    h->ImageBaseOffset = kPeOptionalHeaderOffset + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase);
    h->ImageBase = Get32(raw + h->ImageBaseOffset);
  }
  // NumberOfRvaAndSizes is the last field of the fixed part: offset 92 in PE32, 108 in PE32+.
  h->NumberOfRvaAndSizes = Get32(opt + fixed - 4);
  // The section table follows the optional header's declared size, whichever layout was chosen.
  // With the PE signature at 128 and an optional header of 240 bytes it starts at 128 + 24 + 240 =
  // 392.
  h->SectionTableOffset = UINT64(headerOffset) + kPeOptionalHeaderOffset + sizeOfOptional;
  // A directory counts when NumberOfRvaAndSizes names it and its bytes were read.
  auto directory = [&](UINT32 index, EFI_IMAGE_DATA_DIRECTORY* dir) -> BOOLEAN {
    // For PE32+ and index 5 this is 24 + 112 + 5 * 8 = 176, so got must be at least 184. When the
    // test fails, *dir stays zero.
    UINT32 at = kPeOptionalHeaderOffset + fixed + index * sizeof(EFI_IMAGE_DATA_DIRECTORY);
    if (h->NumberOfRvaAndSizes <= index || at + sizeof(EFI_IMAGE_DATA_DIRECTORY) > got) return FALSE;
    *dir = {Get32(raw + at), Get32(raw + at + 4)};
    return TRUE;
  };
  h->HasReloc = directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, &h->Reloc);
  h->HasDebug = directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, &h->Debug);
  h->HasResource = directory(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE, &h->Resource);
  return EFI_SUCCESS;
}

}  // namespace

// Chooses the parser by signature. An unsupported machine is refused only after decoding, with h
// filled in and *errorCode left as it was, so callers must go by the status.
EFI_STATUS ParseHeaders(const UINT8* raw, UINT32 got, UINT32 headerOffset, IMAGE_HEADERS* h, UINT32* errorCode) {
  ZeroMem(h, sizeof(*h));
  // The count comes from the read routine; capping it keeps the parsers' length checks within the
  // header buffer.
  if (got > kHeaderReadSize) got = kHeaderReadSize;
  EFI_STATUS status;
  if (got >= 2 && Get16(raw) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    status = ParseTe(raw, got, headerOffset, h, errorCode);
  } else if (got >= 4 && Get32(raw) == EFI_IMAGE_NT_SIGNATURE) {
    status = ParsePe(raw, got, headerOffset, h, errorCode);
  } else {
    *errorCode = IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  if (EfiError(status)) return status;
  // IA64 (and any other machine that got this far) is recognised for its layout, not run.
  if (!IsSupportedMachine(h->Machine)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Reads all size bytes or fails. A failing routine's own status is passed on, while a short read
// becomes EFI_LOAD_ERROR.
EFI_STATUS ReadExact(IMAGE_CONTEXT* ctx, UINT64 offset, UINT32 size, VOID* buffer) {
  // Besides sparing the call, this keeps size - 1 below from wrapping.
  if (size == 0) return EFI_SUCCESS;
  // Tests the last byte's offset without a sum that could overflow: at offset kMaxFileOffset a
  // size of 1 passes and 2 fails. The first test keeps the subtraction from wrapping.
  if (offset > kMaxFileOffset || UINT64(size) - 1 > kMaxFileOffset - offset) {
    ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
    return EFI_LOAD_ERROR;
  }
  UINT32 got = size;
  EFI_STATUS status = ctx->ReadImage(ctx->ReadContext, UINT32(offset), &got, buffer);
  if (EfiError(status)) {
    ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
    return status;
  }
  if (got < size) {
    ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

// Calls ReadImage directly instead of ReadExact because a short read is no error in itself here: a
// small image may end inside either buffer, and the parsers check got against what they need.
EFI_STATUS ReadHeaders(IMAGE_CONTEXT* ctx, IMAGE_HEADERS* h) {
  ZeroMem(h, sizeof(*h));
  UINT8 dos[kDosReadSize];
  ZeroMem(dos, sizeof(dos));
  UINT32 got = sizeof(dos);
  EFI_STATUS status = ctx->ReadImage(ctx->ReadContext, 0, &got, dos);
  if (EfiError(status)) {
    ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
    return status;
  }
  ctx->HeaderOffset = 0;
  if (got >= 2 && Get16(dos) == EFI_IMAGE_DOS_SIGNATURE) {
    // e_lfanew lies at the end of the MS-DOS header, so after a short read it could come from the
    // zeroed buffer rather than the image.
    if (got < sizeof(dos)) {
      ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
      return EFI_LOAD_ERROR;
    }
    ctx->HeaderOffset = Get32(dos + KEEL_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew));
  }
  // The whole header read must be addressable with a 32-bit file offset.
  if (ctx->HeaderOffset > kMaxFileOffset - kHeaderReadSize) {
    ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
    return EFI_LOAD_ERROR;
  }
  UINT8 raw[kHeaderReadSize];
  ZeroMem(raw, sizeof(raw));
  got = sizeof(raw);
  status = ctx->ReadImage(ctx->ReadContext, ctx->HeaderOffset, &got, raw);
  if (EfiError(status)) {
    ctx->ErrorCode = IMAGE_ERROR_IMAGE_READ;
    return status;
  }
  // The status is held back until the context is filled, so even a refused image leaves its
  // decoded fields there, such as the Machine of an unsupported one.
  status = ParseHeaders(raw, got, ctx->HeaderOffset, h, &ctx->ErrorCode);
  ctx->IsTe = h->IsTe;
  ctx->Machine = h->Machine;
  ctx->Subsystem = h->Subsystem;
  // A TE header carries no image size, so the context gets 0.
  ctx->ImageSize = h->IsTe ? 0 : h->SizeOfImage;
  ctx->SectionAlignment = h->SectionAlignment;
  ctx->SizeOfHeaders = h->SizeOfHeaders;
  return status;
}

// Reads one 40-byte header per call; with the table at 392, index 2 is read from 472. On failure
// *section is untouched, as the bytes go through raw first.
EFI_STATUS ReadSectionHeader(IMAGE_CONTEXT* ctx, const IMAGE_HEADERS& h, UINT32 index,
                             EFI_IMAGE_SECTION_HEADER* section) {
  UINT64 offset = h.SectionTableOffset + UINT64(index) * sizeof(EFI_IMAGE_SECTION_HEADER);
  UINT8 raw[sizeof(EFI_IMAGE_SECTION_HEADER)];
  EFI_STATUS status = ReadExact(ctx, offset, sizeof(raw), raw);
  if (EfiError(status)) return status;
  CopyMem(section, raw, sizeof(raw));
  return EFI_SUCCESS;
}

}  // namespace pecoff
