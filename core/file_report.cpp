// SPDX-License-Identifier: MIT
// Error reports that name a volume and one of its files.
#include "core/file_report.h"

#include "core/base/bytes.h"
#include "core/primitives.h"

namespace {

// Callers pass only the severity, since EFI_ERROR_CODE is added here. The record is handed over by
// its header address and lives on the caller's stack, so the pointer holds only during this call.
VOID Report(const EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE severity, EFI_STATUS_CODE_VALUE value,
            STATUS_CODE_FILE_DATA* data) {
  (*services)->ReportStatusCode(services, severity | EFI_ERROR_CODE, value, 0, nullptr, &data->Header);
}

VOID Fill(STATUS_CODE_FILE_DATA* data, const VOID* fv, UINT32 fileOffset, UINT32 reason, UINT32 detail,
          EFI_STATUS status) {
  // Clearing comes first so that FileName stays zero when no name is copied later.
  ZeroMem(data, sizeof(*data));
  data->Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size counts only the bytes after the standard header, which HeaderSize covers.
  data->Header.Size = sizeof(*data) - sizeof(EFI_STATUS_CODE_DATA);
  data->Header.Type = gStatusCodeFileDataGuid;
  data->Reason = reason;
  data->Volume = reinterpret_cast<UINTN>(fv);
  data->FileOffset = fileOffset;
  data->Detail = detail;
  data->Status = status;
}

}  // namespace

VOID ReportFileError(const EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE severity, EFI_STATUS_CODE_VALUE value,
                     const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT32 fileOffset, UINT32 reason, UINT32 detail,
                     EFI_STATUS status) {
  STATUS_CODE_FILE_DATA data;
  // Fill clears the whole record, so it must run before the name is copied. With an FvLength of
  // 0x1000, a file at 0xFF0 still gets its name (0xFF0 + 16 = 0x1000), one at 0xFF1 does not.
  Fill(&data, fv, fileOffset, reason, detail, status);
  // The volume's length is untrusted too: the name is copied only from inside it.
  if (fv != nullptr && UINT64(fileOffset) + sizeof(EFI_GUID) <= Get64(BytesOf(fv) + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength)))
    CopyMem(&data.FileName, const_cast<UINT8*>(BytesOf(fv) + fileOffset), sizeof(EFI_GUID));
  Report(services, severity, value, &data);
}

VOID ReportVolumeError(const EFI_PEI_SERVICES** services, EFI_STATUS_CODE_TYPE severity, EFI_STATUS_CODE_VALUE value,
                       const VOID* fv, UINT32 reason, UINT32 detail, EFI_STATUS status) {
  STATUS_CODE_FILE_DATA data;
  // fv is stored only as an address, so a null or damaged volume can be reported; offset 0 is a
  // filler here.
  Fill(&data, fv, 0, reason, detail, status);
  Report(services, severity, value, &data);
}
