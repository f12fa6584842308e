// SPDX-License-Identifier: MIT
// Section decompression: the two decoder pairs (EFI/Tiano and LZMA), the selector that maps a compression
// type to its pair, and the Decompress PPI built on them.
#pragma once

#include "pi/base.h"
#include "pi/decompress.h"
#include "pi/pei_services.h"

// Compression type of the LZMA decoder pair (a value outside the standard list).
constexpr UINT8 LZMA_COMPRESSION = 0x02;

// A decoder pair. GetInfo reads the format's header and reports the output length and the scratch
// length Decompress needs; Decompress decodes into Destination with Scratch as its only working memory.
// Neither allocates memory; every size is 32-bit.
typedef EFI_STATUS (*DECOMPRESS_GET_INFO)(CONST VOID* Source, UINT32 SourceSize, UINT32* DestinationSize,
                                          UINT32* ScratchSize);
typedef EFI_STATUS (*DECOMPRESS_DECOMPRESS)(CONST VOID* Source, UINT32 SourceSize, VOID* Destination,
                                            UINT32 DestinationSize, VOID* Scratch, UINT32 ScratchSize);

// EFI standard compression (and its Tiano variant, tried first).
constexpr UINT32 EFI_DECOMPRESS_SCRATCH_SIZE = 13368;
EFI_STATUS EfiGetInfo(CONST VOID* Source, UINT32 SourceSize, UINT32* DestinationSize, UINT32* ScratchSize);
EFI_STATUS EfiDecompress(CONST VOID* Source, UINT32 SourceSize, VOID* Destination, UINT32 DestinationSize,
                         VOID* Scratch, UINT32 ScratchSize);
// The same, also telling which form decoded: on success *PositionBits (when not NULL) is 5 for the
// Tiano form or 4 for the UEFI one (the width of the position-set count); 0 for an empty stream.
EFI_STATUS EfiDecompressForm(CONST VOID* Source, UINT32 SourceSize, VOID* Destination, UINT32 DestinationSize,
                             VOID* Scratch, UINT32 ScratchSize, UINT8* PositionBits);

// LZMA data behind the 13-byte header of the legacy .lzma format. Decompress succeeds when exactly
// DestinationSize bytes decode, or when an end marker ends the stream at or after the header's size
// and within DestinationSize; a stream that ends before its header's size fails. A header size of
// 4 GiB or more fails in both operations. A size of all ones means "unknown": GetInfo reports
// 0xFFFFFFFF, and Decompress then needs an end marker after exactly DestinationSize bytes (the caller
// takes the length from the section that holds the stream).
constexpr UINT32 LZMA_HEADER_SIZE = 13;
EFI_STATUS LzmaGetInfo(CONST VOID* Source, UINT32 SourceSize, UINT32* DestinationSize, UINT32* ScratchSize);
EFI_STATUS LzmaDecompress(CONST VOID* Source, UINT32 SourceSize, VOID* Destination, UINT32 DestinationSize,
                          VOID* Scratch, UINT32 ScratchSize);
// Whether the stream's header gives no size (all 64 bits set).
BOOLEAN LzmaSizeUnknown(CONST VOID* Source, UINT32 SourceSize);
// Scratch the LZMA decoder needs for a stream whose header gives dictSize and whose output is
// outputSize bytes long: the fixed part plus the dictionary clamped to the output (at least 4 KiB).
UINT32 LzmaScratchSize(UINT32 dictSize, UINT32 outputSize);

// Type 1 stores the EFI pair, type 2 the LZMA pair, and returns TRUE; any other type returns FALSE and
// leaves both outputs untouched. Type 0 (not compressed) is the caller's to handle.
BOOLEAN SelectDecoder(UINT8 CompressionType, DECOMPRESS_GET_INFO* GetInfo, DECOMPRESS_DECOMPRESS* Decompress);

// The PPI's Decompress member: expands a compression section into newly allocated pages, borrowing the
// start of free permanent memory as scratch. Finds the services table through the cell below the IDT.
EFI_STATUS EFIAPI DecompressPpiDecompress(CONST EFI_PEI_DECOMPRESS_PPI* This,
                                          CONST EFI_COMPRESSION_SECTION* InputSection, VOID** OutputBuffer,
                                          UINTN* OutputSize);

// The same steps with an explicit services table (the PPI member finds it itself).
EFI_STATUS DecompressSection(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_COMPRESSION_SECTION* InputSection,
                             VOID** OutputBuffer, UINTN* OutputSize);

// Post-memory init-list entry: installs the Decompress PPI and returns InstallPpi's status.
EFI_STATUS EFIAPI InstallDecompressPpi(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);
