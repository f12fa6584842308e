// SPDX-License-Identifier: MIT
// Image log of the q35 board: names on COM1 the address of every image the foundation loads from here
// on (PEIMs run again from memory, the foundation's own copy in memory, the DXE core), so that a
// debugger can put each image's symbols where it runs. The foundation reinstalls the last-loaded-image
// PPI after every load; a callback on that GUID sees each one. Placed first in the boot volume.
#include "board/lib/log.h"
#include "pi/fv.h"
#include "pi/guids.h"
#include "pi/last_loaded_image.h"

namespace {

EFI_STATUS EFIAPI OnImageLoaded(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi) {
  auto* image = static_cast<const LAST_LOADED_IMAGE*>(Ppi);
  if (image == nullptr) return EFI_SUCCESS;
  board::Line line(const_cast<const EFI_PEI_SERVICES**>(PeiServices));
  line.Str("Image: ");
  // The file handle is the FFS file header, whose first 16 bytes are the file's name.
  if (image->FileHandle != nullptr) line.Guid(static_cast<const EFI_FFS_FILE_HEADER*>(image->FileHandle)->Name).Str(" ");
  line.Str("loaded at ").Hex(image->ImageAddress, 8).Str(", size ").Hex(image->ImageSize).Str("\n");
  line.Send();
  return EFI_SUCCESS;
}

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kImageNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    GuidPtr(gEfiPeiLastLoadedImagePpiGuid), OnImageLoaded};

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageLogPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  board::Line line(PeiServices);
  line.Str("Image log: running at ").Hex(UINTN(&ImageLogPeimEntry), 8).Str("; image loads are named from here on\n");
  line.Send();
  return (*PeiServices)->NotifyPpi(PeiServices, &kImageNotify);
}
