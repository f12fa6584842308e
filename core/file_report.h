// SPDX-License-Identifier: MIT
// Error reports that name a volume and one of its files: every PEIM the dispatcher cannot load, and
// every skip or early end of a volume's file list that damage causes, is reported this way, so that
// the status output shows which file it was and where.
#pragma once

#include "pi/fv.h"
#include "pi/pei_services.h"
#include "pi/status_code.h"

// Reports an error code (severity | EFI_ERROR_CODE, value) with a STATUS_CODE_FILE_DATA for the file
// whose header lies fileOffset bytes into fv. The file's name is read only when its 16 bytes lie
// inside the volume's FvLength; otherwise it is reported as zero.
VOID ReportFileError(const EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE severity, EFI_STATUS_CODE_VALUE value,
                     const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT32 fileOffset, UINT32 reason, UINT32 detail,
                     EFI_STATUS status);

// Reports an error code for a whole volume at fv that cannot be used (its header is not read): the
// record names no file.
VOID ReportVolumeError(const EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE severity, EFI_STATUS_CODE_VALUE value,
                       const VOID* fv, UINT32 reason, UINT32 detail, EFI_STATUS status);
