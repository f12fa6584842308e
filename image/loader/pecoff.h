// SPDX-License-Identifier: MIT
// The PE/COFF and TE image loader: reads an image's headers through a caller-supplied read routine,
// copies its sections into caller-supplied memory, applies its base relocations and finds its debug
// and HII data. It knows nothing of files or memory allocation.
//
// Everything in an image is untrusted: every header field is checked before it is used as an offset
// or a size, all arithmetic on them is done in 64 bits, and nothing outside the image's own bytes (as
// read) or outside [LoadAddress, LoadAddress + ImageSize) is read or written.
#pragma once

#include "pi/base.h"
#include "pi/pe.h"
#include "pi/pei_services.h"

// Copies *ReadSize bytes of the stored image from FileOffset into Buffer. A routine may shorten
// *ReadSize when the image ends before the requested range does; the loader then fails with
// EFI_LOAD_ERROR (IMAGE_ERROR_IMAGE_READ) wherever it needed the missing bytes: headers, section data
// and the CodeView record alike.
typedef EFI_STATUS(EFIAPI* PECOFF_LOADER_READ_FILE)(VOID* ReadContext, UINT32 FileOffset, UINT32* ReadSize,
                                                      VOID* Buffer);

// Reasons of the last failure, kept in IMAGE_CONTEXT.ErrorCode.
constexpr UINT32 IMAGE_ERROR_SUCCESS = 0;
constexpr UINT32 IMAGE_ERROR_IMAGE_READ = 1;                  // a read failed or came short; CodeView outside
constexpr UINT32 IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE = 3;  // neither PE nor TE, or unknown layout
constexpr UINT32 IMAGE_ERROR_INVALID_SUBSYSTEM = 4;           // subsystem not 10-13, stripped runtime driver
constexpr UINT32 IMAGE_ERROR_INVALID_IMAGE_ADDRESS = 5;       // RVA outside, address 0, stripped image moved
constexpr UINT32 IMAGE_ERROR_INVALID_IMAGE_SIZE = 6;          // caller's ImageSize too small
constexpr UINT32 IMAGE_ERROR_INVALID_SECTION_ALIGNMENT = 7;   // PE load address not section-aligned
constexpr UINT32 IMAGE_ERROR_SECTION_NOT_LOADED = 8;          // a section (or the headers) outside the image
constexpr UINT32 IMAGE_ERROR_FAILED_RELOCATION = 9;           // relocation failed

// The caller zeroes the record, then fills ReadImage and ReadContext before the first call.
struct IMAGE_CONTEXT {
  EFI_PHYSICAL_ADDRESS LoadAddress;  // where the headers lie; ImageInfo sets the linked address
  UINT64 ImageSize;                  // bytes the loaded image occupies
  EFI_PHYSICAL_ADDRESS RunAddress;   // address the image will run at; 0 means LoadAddress
  EFI_PHYSICAL_ADDRESS EntryPoint;   // set by ImageLoad, updated by ImageRelocate; 0 when outside
  PECOFF_LOADER_READ_FILE ReadImage;
  VOID* ReadContext;
  VOID* FixupLog;  // optional: ImageRelocate appends every patched value here
  UINT32 SectionAlignment;
  UINT32 HeaderOffset;   // file offset of the PE signature, 0 without an MS-DOS header
  UINT32 DebugEntryRva;  // RVA of the CodeView debug directory entry, 0 if none
  VOID* CodeViewRecord;
  CHAR8* PdbName;
  UINT32 SizeOfHeaders;
  UINT32 CodeMemoryType;
  UINT32 DataMemoryType;
  UINT32 ErrorCode;
  UINT32 FixupLogSize;
  UINT16 Machine;
  UINT16 Subsystem;
  BOOLEAN RelocsStripped;
  BOOLEAN IsTe;
  EFI_PHYSICAL_ADDRESS HiiResourceAddress;
};

struct PECOFF_LOADER;
typedef EFI_STATUS(EFIAPI* PECOFF_LOADER_OPERATION)(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext);

// The loader's operation record; constant data of the image.
struct PECOFF_LOADER {
  PECOFF_LOADER_OPERATION ImageInfo;
  PECOFF_LOADER_OPERATION ImageLoad;
  PECOFF_LOADER_OPERATION ImageRelocate;
  PECOFF_LOADER_OPERATION ImageUnload;
};

// What an image needs to run right where it is stored, without being copied or relocated.
constexpr UINT32 IMAGE_IN_PLACE = 0;             // it can run there
constexpr UINT32 IMAGE_NOT_IN_PLACE_LAYOUT = 1;  // a section's bytes are not at its RVA in the file, or
                                                 // it needs zeroes the file does not hold
constexpr UINT32 IMAGE_NOT_IN_PLACE_BASE = 2;    // it was linked for another address

// Whether the image read through ImageContext->ReadImage (ReadImage and ReadContext set) can run
// where its first byte lies, at Address (the MS-DOS or PE header, or the TE header). Reads the headers
// and every section header. A section whose raw data does not lie whole inside the stored image, or an
// image whose entry point is not among its stored bytes while it could run in place, is damaged:
// EFI_LOAD_ERROR (IMAGE_ERROR_IMAGE_READ). Headers that cannot be read or decoded fail as ImageInfo
// fails. On EFI_SUCCESS *Verdict is IMAGE_IN_PLACE or the first reason that prevents it: the layout is
// checked before the image base.
EFI_STATUS EFIAPI PeCoffImageInPlace(IMAGE_CONTEXT* ImageContext, EFI_PHYSICAL_ADDRESS Address, UINT32* Verdict);

// Stores the address of the loader record in *Loader when Loader is not NULL. Always EFI_SUCCESS.
EFI_STATUS EFIAPI GetPeCoffLoader(CONST EFI_PEI_SERVICES** PeiServices, PECOFF_LOADER** Loader, VOID* Reserved);

// The four operations (This is ignored).
EFI_STATUS EFIAPI PeCoffImageInfo(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext);
EFI_STATUS EFIAPI PeCoffImageLoad(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext);
EFI_STATUS EFIAPI PeCoffImageRelocate(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext);
EFI_STATUS EFIAPI PeCoffImageUnload(PECOFF_LOADER* This, IMAGE_CONTEXT* ImageContext);

#if defined(__i386__)
static_assert(sizeof(IMAGE_CONTEXT) == 104);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, ImageSize) == 8);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, RunAddress) == 16);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, EntryPoint) == 24);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, ReadImage) == 32);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, ReadContext) == 36);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, FixupLog) == 40);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, SectionAlignment) == 44);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, HeaderOffset) == 48);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, DebugEntryRva) == 52);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, CodeViewRecord) == 56);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, PdbName) == 60);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, SizeOfHeaders) == 64);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, CodeMemoryType) == 68);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, DataMemoryType) == 72);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, ErrorCode) == 76);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, FixupLogSize) == 80);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, Machine) == 84);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, Subsystem) == 86);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, RelocsStripped) == 88);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, IsTe) == 89);
static_assert(KEEL_OFFSET_OF(IMAGE_CONTEXT, HiiResourceAddress) == 96);
static_assert(sizeof(PECOFF_LOADER) == 16);
#endif
