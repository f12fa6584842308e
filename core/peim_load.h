// SPDX-License-Identifier: MIT
// PEIM loading: the foundation's Load File PPI and LoadPeimImage.
#pragma once

#include "core/private.h"
#include "pi/load_file.h"

// Publishes the foundation's Load File PPI (first entry: LoadFileDescriptor is still NULL) or, from the
// reloaded image, reinstalls it with this image's descriptor (second entry). Either way ImageLoader is
// this image's PE/COFF loader record.
VOID PublishLoadFilePpi(CORE_PRIVATE_DATA* priv);

// Asks every installed Load File PPI in turn, in installation order, to load the file. On the first
// success the last-loaded-image PPI is updated and EFI_SUCCESS returned; when every one fails, the
// EFI_NOT_FOUND of the exhausted LocatePpi. *loadFailure (when not NULL) then says why: EFI_NOT_READY
// when one of them answered that (the image can be loaded once memory exists), else the first failure
// other than EFI_NOT_FOUND (a loader that found no image of its kind), else EFI_NOT_FOUND.
EFI_STATUS LoadPeimImage(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE fileHandle,
                         EFI_PHYSICAL_ADDRESS* entryPoint, UINT32* authenticationState,
                         EFI_STATUS* loadFailure = nullptr);

// The LoadFile member of the foundation's PPI: the file's TE section (else its PE32 section) runs in
// place before permanent memory (and on an S3 resume when it can); otherwise it is copied to fresh
// pages and relocated there. An image runs in place only when its sections lie at their RVAs in the
// file and it was linked for the address it lies at; before memory any other image gets EFI_NOT_READY
// (it can be loaded once there is memory). Reaches the private record through the services-pointer
// cell. EFI_NOT_FOUND without an image section, EFI_UNSUPPORTED for a machine type other than IA-32,
// x64 or EBC, EFI_LOAD_ERROR for an image whose headers, section data or entry point lie outside its
// section, or the status of the loader or of the page allocation.
EFI_STATUS EFIAPI FvLoadFile(CONST EFI_PEI_LOAD_FILE_PPI* This, EFI_PEI_FILE_HANDLE FileHandle,
                             EFI_PHYSICAL_ADDRESS* ImageAddress, UINT64* ImageSize, EFI_PHYSICAL_ADDRESS* EntryPoint,
                             UINT32* AuthenticationState);

// Why the file's image cannot run where it lies (IMAGE_NOT_IN_PLACE_LAYOUT or _BASE), or
// IMAGE_IN_PLACE; for a report after FvLoadFile answered EFI_NOT_READY.
UINT32 PeimInPlaceVerdict(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE fileHandle);

// The stored bytes of one image: the data of its section.
struct IMAGE_READ_WINDOW {
  const UINT8* Base;
  UINT32 Size;
};

// The loader's read routine (ReadContext: an IMAGE_READ_WINDOW). Copies the requested bytes; a request
// that runs past the window's end is shortened to the bytes inside it (none at or past the end).
EFI_STATUS EFIAPI CopyImageBytes(VOID* ReadContext, UINT32 FileOffset, UINT32* ReadSize, VOID* Buffer);
