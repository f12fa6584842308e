// SPDX-License-Identifier: MIT
// PEIM loading: the foundation's Load File PPI and LoadPeimImage.
#pragma once

#include "core/private.h"

// Publishes the foundation's Load File PPI (first entry) or reinstalls it (second entry).
VOID PublishLoadFilePpi(CORE_PRIVATE_DATA* priv);

// Asks every installed Load File PPI in turn, in installation order, to load the file. On the first
// success the last-loaded-image PPI is updated and EFI_SUCCESS returned; when every one fails, the
// EFI_NOT_FOUND of the exhausted LocatePpi.
EFI_STATUS LoadPeimImage(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE fileHandle,
                         EFI_PHYSICAL_ADDRESS* entryPoint, UINT32* authenticationState);
