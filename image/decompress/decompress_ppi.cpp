// SPDX-License-Identifier: MIT
// The Decompress PPI and the decoder selector: a compression section becomes the section stream it
// encloses, in newly allocated pages, with the start of free permanent memory borrowed as scratch.
#include "core/base/bytes.h"
#include "core/primitives.h"
#include "image/decompress/decompress.h"
#include "pi/fv.h"
#include "pi/guids.h"
#include "pi/hob.h"

namespace {

// Common header, UncompressedLength and CompressionType; the record's sizeof adds tail padding. The
// extended form puts a 32-bit size between the common header and the two fields.
constexpr UINT32 kCommonHeaderSize = 4;
constexpr UINT32 kSectionHeaderSize = 9;
constexpr UINT32 kExtendedSectionHeaderSize = 13;
constexpr UINT32 kExtendedSize = 0xFFFFFF;  // the 24-bit field's escape to a 32-bit size
constexpr UINT32 kPageSize = 4096;

constexpr EFI_PEI_DECOMPRESS_PPI kDecompressPpi = {DecompressPpiDecompress};
constexpr EFI_PEI_PPI_DESCRIPTOR kDecompressPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiDecompressPpiGuid),
    const_cast<EFI_PEI_DECOMPRESS_PPI*>(&kDecompressPpi)};

// The services pointer kept in the four bytes below the IDT base.
const EFI_PEI_SERVICES** ServicesFromIdt() {
  IA32_DESCRIPTOR idtr;
  ReadIdtr(&idtr);
  return *reinterpret_cast<const EFI_PEI_SERVICES***>(idtr.Base - sizeof(UINTN));
}

}  // namespace

static_assert(KEEL_OFFSET_OF(EFI_COMPRESSION_SECTION, CompressionType) == 8);

BOOLEAN SelectDecoder(UINT8 CompressionType, DECOMPRESS_GET_INFO* GetInfo, DECOMPRESS_DECOMPRESS* Decompress) {
  switch (CompressionType) {
    case EFI_STANDARD_COMPRESSION:
      *GetInfo = EfiGetInfo;
      *Decompress = EfiDecompress;
      return TRUE;
    case LZMA_COMPRESSION:
      *GetInfo = LzmaGetInfo;
      *Decompress = LzmaDecompress;
      return TRUE;
    default:
      return FALSE;
  }
}

EFI_STATUS DecompressSection(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_COMPRESSION_SECTION* InputSection,
                             VOID** OutputBuffer, UINTN* OutputSize) {
  if (OutputBuffer == NULL || OutputSize == NULL || InputSection == NULL) return EFI_INVALID_PARAMETER;
  // Read as bytes: a section nested in another one's data (9 bytes in, for a stored compression
  // section) need not be aligned for the header's 32-bit field. The 24-bit size 0xFFFFFF means the
  // extended header: a 32-bit size after the common header, and the fields 4 bytes further on.
  const UINT8* section = reinterpret_cast<const UINT8*>(InputSection);
  UINT32 size = Size24(section);
  UINT32 headerSize = kSectionHeaderSize;
  if (size == kExtendedSize) {
    size = Get32(section + kCommonHeaderSize);
    headerSize = kExtendedSectionHeaderSize;
  }
  if (size < headerSize) return EFI_INVALID_PARAMETER;
  const UINT8* fields = section + headerSize - (kSectionHeaderSize - kCommonHeaderSize);
  const UINT32 uncompressedLength = Get32(fields);
  const UINT8 type = fields[4];
  const UINT8* source = section + headerSize;
  UINT32 sourceSize = size - headerSize;
  if (type == EFI_NOT_COMPRESSED) {
    *OutputBuffer = const_cast<UINT8*>(source);
    *OutputSize = sourceSize;
    return EFI_SUCCESS;
  }

  DECOMPRESS_GET_INFO getInfo;
  DECOMPRESS_DECOMPRESS decompress;
  if (!SelectDecoder(type, &getInfo, &decompress)) return EFI_UNSUPPORTED;
  UINT32 destinationSize = 0, scratchSize = 0;
  EFI_STATUS status = getInfo(source, sourceSize, &destinationSize, &scratchSize);
  if (EfiError(status)) return status;
  // An LZMA stream whose header gives no size decodes to the section's UncompressedLength and must end
  // there with its end marker.
  if (type == LZMA_COMPRESSION && LzmaSizeUnknown(source, sourceSize)) {
    destinationSize = uncompressedLength;
    scratchSize = LzmaScratchSize(Get32(source + 1), destinationSize);
  }

  // One page more than the whole pages of the output, also when it is an exact multiple of a page.
  EFI_PHYSICAL_ADDRESS pages = 0;
  status = (*PeiServices)->AllocatePages(PeiServices, EfiBootServicesCode, destinationSize / kPageSize + 1, &pages);
  if (EfiError(status)) return status;

  // The scratch area is borrowed from the start of free memory: nothing below may allocate until the
  // decoder has returned.
  VOID* hobList = NULL;
  status = (*PeiServices)->GetHobList(PeiServices, &hobList);
  if (EfiError(status)) return status;
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobList);
  UINT64 top = handoff->EfiFreeMemoryTop, bottom = handoff->EfiFreeMemoryBottom;
  UINT64 freeBytes = top > bottom ? top - bottom : 0;
  if (freeBytes < scratchSize) return EFI_OUT_OF_RESOURCES;
  // This code addresses 4 GiB: free memory that ends above that cannot be borrowed.
  if (bottom > UINTN(-1) - scratchSize) return EFI_OUT_OF_RESOURCES;

  VOID* destination = reinterpret_cast<VOID*>(UINTN(pages));
  VOID* scratch = reinterpret_cast<VOID*>(UINTN(bottom));
  status = decompress(source, sourceSize, destination, destinationSize, scratch, scratchSize);
  if (EfiError(status)) return status;
  *OutputBuffer = destination;
  *OutputSize = destinationSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DecompressPpiDecompress(CONST EFI_PEI_DECOMPRESS_PPI* This,
                                          CONST EFI_COMPRESSION_SECTION* InputSection, VOID** OutputBuffer,
                                          UINTN* OutputSize) {
  (void)This;
  if (OutputBuffer == NULL || OutputSize == NULL) return EFI_INVALID_PARAMETER;
  return DecompressSection(ServicesFromIdt(), InputSection, OutputBuffer, OutputSize);
}

EFI_STATUS EFIAPI InstallDecompressPpi(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &kDecompressPpiDescriptor);
}
