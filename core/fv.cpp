// SPDX-License-Identifier: MIT
// The two volume lists, the FV-info notification and the six file and volume services.
#include "core/fv.h"

#include "core/ffs.h"
#include "core/file_report.h"
#include "core/primitives.h"
#include "core/services.h"
#include "pi/fv_info.h"
#include "pi/guids.h"

namespace {

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kFvInfoNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    GuidPtr(gEfiPeiFirmwareVolumeInfoPpiGuid), FvInfoNotify};

constexpr UINT32 kFileStateOffset = KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, State);
constexpr UINT32 kFileTypeOffset = KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Type);
constexpr UINT32 kFileAttributesOffset = KEEL_OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes);

// The private record of the running instance, from the services-pointer cell.
CORE_PRIVATE_DATA* CurrentPrivate() {
  const EFI_PEI_SERVICES** services = ReadServicesPointer();
  return services == nullptr ? nullptr : PrivateFromServices(services);
}

// File systems the dispatcher reads: FFS2, and FFS3, which adds large files and extended sections.
BOOLEAN IsDispatchable(const EFI_GUID* format) {
  return CompareGuid(format, &gEfiFirmwareFileSystem2Guid) || CompareGuid(format, &gEfiFirmwareFileSystem3Guid);
}

// Whether the handle starts inside the opened volume (after its first byte); its offset if so.
BOOLEAN StartsInView(const FV_VIEW* view, const VOID* file, UINT32* offset) {
  UINTN base = reinterpret_cast<UINTN>(view->Base);
  UINTN at = reinterpret_cast<UINTN>(file);
  if (at <= base || at - base >= view->Length) return FALSE;
  *offset = UINT32(at - base);
  return TRUE;
}

// The known volume (dispatch table or volume list) the handle starts in, if any.
BOOLEAN FindKnownVolume(const CORE_PRIVATE_DATA* priv, const VOID* file, FV_VIEW* view, UINT32* offset) {
  for (UINT32 i = 0; i < priv->FvCount && i < UINT32(kDispatchFvCapacity); ++i)
    if (!EfiError(OpenFv(priv->Fv[i].FvHeader, view)) && StartsInView(view, file, offset)) return TRUE;
  for (UINT32 i = 0; i < priv->VolumeCount && i < UINT32(kVolumeCapacity); ++i)
    if (!EfiError(OpenFv(priv->Volumes[i], view)) && StartsInView(view, file, offset)) return TRUE;
  return FALSE;
}

}  // namespace

VOID InitializeFvLists(CORE_PRIVATE_DATA* priv, const EFI_SEC_PEI_HAND_OFF* secCoreData) {
  auto* bfv = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(secCoreData->BootFirmwareVolumeBase);
  if (!EfiError(CheckVolumeMapping(bfv, secCoreData->BootFirmwareVolumeSize))) {
    priv->FvCount = 1;
    priv->Fv[0].FvHeader = bfv;
    priv->VolumeCount = 1;
    priv->Volumes[0] = bfv;
  }
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  (*services)->NotifyPpi(services, &kFvInfoNotify);
}

EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                               VOID* Ppi) {
  CORE_PRIVATE_DATA* priv = PrivateFromServices(const_cast<const EFI_PEI_SERVICES**>(PeiServices));
  auto* info = static_cast<const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*>(Ppi);
  if (info == nullptr || info->FvInfo == nullptr) return EFI_INVALID_PARAMETER;
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(info->FvInfo);
  BOOLEAN dispatch = IsDispatchable(&info->FvFormat);
  if (dispatch) {
    for (UINT32 i = 0; i < priv->FvCount && i < UINT32(kDispatchFvCapacity); ++i)
      if (priv->Fv[i].FvHeader == fv) return EFI_SUCCESS;
  }
  EFI_STATUS status = CheckVolumeMapping(fv, info->FvInfoSize);
  if (EfiError(status)) {
    // Damaged, or larger than its announcer vouches for: none of it is searched, and that is said.
    ReportVolumeError(const_cast<const EFI_PEI_SERVICES**>(PeiServices), EFI_ERROR_MAJOR, kVolumeDamaged, fv,
                      FileReportVolumeHeader, info->FvInfoSize, status);
    return status;
  }
  // Every dispatch-table volume is also in the volume list, so a full dispatch table means a full list.
  if (priv->VolumeCount >= UINT32(kVolumeCapacity)) return EFI_OUT_OF_RESOURCES;
  if (dispatch && priv->FvCount >= UINT32(kDispatchFvCapacity)) return EFI_OUT_OF_RESOURCES;
  if (dispatch) priv->Fv[priv->FvCount++].FvHeader = fv;
  priv->Volumes[priv->VolumeCount++] = fv;
  return EFI_SUCCESS;
}

BOOLEAN FindFvOfFile(const CORE_PRIVATE_DATA* priv, const VOID* file, EFI_FIRMWARE_VOLUME_HEADER** fv) {
  UINTN at = reinterpret_cast<UINTN>(file);
  for (UINT32 i = 0; i < priv->FvCount && i < UINT32(kDispatchFvCapacity); ++i) {
    EFI_FIRMWARE_VOLUME_HEADER* header = priv->Fv[i].FvHeader;
    UINTN base = reinterpret_cast<UINTN>(header);
    if (header == nullptr || at <= base) continue;
    if (at - base < UINT32(Get64(BytesOf(header) + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength)))) {
      if (fv != nullptr) *fv = header;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES** PeiServices, UINTN Instance,
                                    EFI_PEI_FV_HANDLE* VolumeHandle) {
  if (VolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
  CORE_PRIVATE_DATA* priv = PrivateFromServices(PeiServices);
  if (Instance >= priv->VolumeCount || Instance >= UINTN(kVolumeCapacity)) return EFI_NOT_FOUND;
  *VolumeHandle = priv->Volumes[Instance];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FfsFindNextFile(CONST EFI_PEI_SERVICES** PeiServices, EFI_FV_FILETYPE SearchType,
                                  EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE* FileHandle) {
  return FindFileInFv(static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(VolumeHandle), nullptr, SearchType,
                      FileHandle, nullptr);
}

EFI_STATUS FindFileSection(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, EFI_PEI_FILE_HANDLE file,
                           VOID** data, FOUND_SECTION* found) {
  if (file == nullptr || data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* bytes = BytesOf(file);
  // A file of a known volume must have its header and its whole size inside it; the file search never
  // hands out one that does not, but a caller may pass any handle. The header is checked before its
  // Size field is read.
  FV_VIEW view;
  UINT32 offset;
  BOOLEAN known = FindKnownVolume(PrivateFromServices(services), bytes, &view, &offset);
  UINT64 room = known ? view.Length - offset : UINT64(1) << 32;
  UINT32 header, size;
  EFI_STATUS status = ReadFileSize(bytes, room, &header, &size);
  if (EfiError(status)) return status;
  return FindSectionInList(services, type, bytes + header, size - header, data, nullptr, found);
}

EFI_STATUS EFIAPI FfsFindSectionData(CONST EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                                     EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData) {
  return FindFileSection(PeiServices, SectionType, FileHandle, SectionData, nullptr);
}

EFI_STATUS EFIAPI FfsFindFileByName(CONST EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                    EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileName == nullptr || VolumeHandle == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = FindFileInFv(static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(VolumeHandle), FileName,
                                   EFI_FV_FILETYPE_ALL, FileHandle, nullptr);
  if (EfiError(status)) *FileHandle = nullptr;
  return status;
}

EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo) {
  if (FileHandle == nullptr || FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  CORE_PRIVATE_DATA* priv = CurrentPrivate();
  EFI_FIRMWARE_VOLUME_HEADER* fv;
  if (priv == nullptr || !FindFvOfFile(priv, FileHandle, &fv)) return EFI_INVALID_PARAMETER;
  FV_VIEW view;
  UINT32 offset;
  if (EfiError(OpenFv(fv, &view)) || !FileOffsetInView(&view, FileHandle, &offset)) return EFI_INVALID_PARAMETER;
  const UINT8* file = BytesOf(FileHandle);
  UINT8 state = FileStateBit(file[kFileStateOffset], view.ErasePolarity);
  if (state != EFI_FILE_DATA_VALID && state != EFI_FILE_MARKED_FOR_UPDATE) return EFI_INVALID_PARAMETER;
  UINT32 header, size;
  EFI_STATUS status = ReadFileSize(file, view.Length - offset, &header, &size);
  if (EfiError(status)) return status;
  CopyMem(&FileInfo->FileName, const_cast<UINT8*>(file), sizeof(EFI_GUID));
  FileInfo->FileType = file[kFileTypeOffset];
  FileInfo->FileAttributes = file[kFileAttributesOffset];
  FileInfo->Buffer = const_cast<UINT8*>(file + header);
  FileInfo->BufferSize = size - header;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo) {
  if (VolumeHandle == nullptr || VolumeInfo == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* fv = BytesOf(VolumeHandle);
  UINT64 length = Get64(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  UINT16 ext = Get16(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  // The name is read only from an extended header that lies inside the volume.
  if (ext != 0 && UINT64(ext) + sizeof(EFI_GUID) > length) return EFI_VOLUME_CORRUPTED;
  VolumeInfo->FvAttributes = Get32(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
  CopyMem(&VolumeInfo->FvFormat, const_cast<UINT8*>(fv + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid)),
          sizeof(EFI_GUID));
  if (ext != 0) CopyMem(&VolumeInfo->FvName, const_cast<UINT8*>(fv + ext), sizeof(EFI_GUID));
  VolumeInfo->FvStart = VolumeHandle;
  VolumeInfo->FvSize = length;
  return EFI_SUCCESS;
}
