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

// Both forms of the FV-info PPI are taken; the second carries the volume's authentication status.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kFvInfoNotify[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, GuidPtr(gEfiPeiFirmwareVolumeInfoPpiGuid), FvInfoNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     GuidPtr(gEfiPeiFirmwareVolumeInfo2PpiGuid), FvInfoNotify},
};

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
  (*services)->NotifyPpi(services, kFvInfoNotify);
}

EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                               VOID* Ppi) {
  CORE_PRIVATE_DATA* priv = PrivateFromServices(const_cast<const EFI_PEI_SERVICES**>(PeiServices));
  auto* info = static_cast<const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*>(Ppi);
  if (info == nullptr || info->FvInfo == nullptr) return EFI_INVALID_PARAMETER;
  // The second form has the first one's members and the authentication status behind them; a
  // notification registered by hand (no descriptor) reads as the first form.
  UINT32 authentication = 0;
  if (NotifyDescriptor != nullptr && NotifyDescriptor->Guid != nullptr &&
      CompareGuid(NotifyDescriptor->Guid, &gEfiPeiFirmwareVolumeInfo2PpiGuid))
    authentication = static_cast<const EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI*>(Ppi)->AuthenticationStatus;
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(info->FvInfo);
  BOOLEAN dispatch = IsDispatchable(&info->FvFormat);
  if (dispatch) {
    for (UINT32 i = 0; i < priv->FvCount && i < UINT32(kDispatchFvCapacity); ++i) {
      if (priv->Fv[i].FvHeader != fv) continue;
      // Producers often announce a volume in both forms; the second form's status is kept.
      if (authentication != 0) priv->Fv[i].AuthenticationStatus = authentication;
      return EFI_SUCCESS;
    }
  }
  // A volume already listed (announced in both forms, or twice) is listed once.
  BOOLEAN listed = FALSE;
  for (UINT32 i = 0; i < priv->VolumeCount && i < UINT32(kVolumeCapacity); ++i)
    if (priv->Volumes[i] == fv) listed = TRUE;
  if (listed && !dispatch) return EFI_SUCCESS;
  EFI_STATUS status = CheckVolumeMapping(fv, info->FvInfoSize);
  if (EfiError(status)) {
    // Damaged, or larger than its announcer vouches for: none of it is searched, and that is said.
    ReportVolumeError(const_cast<const EFI_PEI_SERVICES**>(PeiServices), EFI_ERROR_MAJOR, kVolumeDamaged, fv,
                      FileReportVolumeHeader, info->FvInfoSize, status);
    return status;
  }
  // Every dispatch-table volume is also in the volume list, so a full dispatch table means a full list.
  if (!listed && priv->VolumeCount >= UINT32(kVolumeCapacity)) return EFI_OUT_OF_RESOURCES;
  if (dispatch && priv->FvCount >= UINT32(kDispatchFvCapacity)) return EFI_OUT_OF_RESOURCES;
  if (dispatch) {
    priv->Fv[priv->FvCount].FvHeader = fv;
    priv->Fv[priv->FvCount].AuthenticationStatus = authentication;
    ++priv->FvCount;
  }
  if (listed) return EFI_SUCCESS;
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

namespace {

// The section stream of a file handle a caller passed. A file of a known volume must have its header and
// its whole size inside it; the file search never hands out one that does not, but a caller may pass
// any handle. The header is checked before its Size field is read.
EFI_STATUS FileSections(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE file, const UINT8** sections,
                        UINT32* length) {
  const UINT8* bytes = BytesOf(file);
  FV_VIEW view;
  UINT32 offset;
  BOOLEAN known = FindKnownVolume(PrivateFromServices(services), bytes, &view, &offset);
  UINT64 room = known ? view.Length - offset : UINT64(1) << 32;
  UINT32 header, size;
  EFI_STATUS status = ReadFileSize(bytes, room, &header, &size);
  if (EfiError(status)) return status;
  *sections = bytes + header;
  *length = size - header;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FindFileSection(const EFI_PEI_SERVICES** services, EFI_SECTION_TYPE type, EFI_PEI_FILE_HANDLE file,
                           VOID** data, FOUND_SECTION* found) {
  if (file == nullptr || data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* sections;
  UINT32 length;
  EFI_STATUS status = FileSections(services, file, &sections, &length);
  if (EfiError(status)) return status;
  return FindSectionInList(services, type, sections, length, data, nullptr, found);
}

EFI_STATUS EFIAPI FfsFindSectionData(CONST EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                                     EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData) {
  return FindFileSection(PeiServices, SectionType, FileHandle, SectionData, nullptr);
}

EFI_STATUS EFIAPI FindSectionData3(CONST EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                                   UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData,
                                   UINT32* AuthenticationStatus) {
  if (FileHandle == nullptr || SectionData == nullptr) return EFI_INVALID_PARAMETER;
  *SectionData = nullptr;
  if (AuthenticationStatus != nullptr) *AuthenticationStatus = 0;
  const UINT8* sections;
  UINT32 length;
  EFI_STATUS status = FileSections(PeiServices, FileHandle, &sections, &length);
  if (EfiError(status)) return status;
  return FindSectionInstance(PeiServices, SectionType, SectionInstance, sections, length, SectionData,
                             AuthenticationStatus);
}

EFI_STATUS EFIAPI FfsFindFileByName(CONST EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                    EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileName == nullptr || VolumeHandle == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = FindFileInFv(static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(VolumeHandle), FileName,
                                   EFI_FV_FILETYPE_ALL, FileHandle, nullptr);
  if (EfiError(status)) *FileHandle = nullptr;
  return status;
}

namespace {

// Data alignments of the FFS attribute field (bits 3-5), as powers of two; with
// FFS_ATTRIB_DATA_ALIGNMENT_2 the field counts on from 128 KiB.
constexpr UINT8 kFfsAlignmentLog2[8] = {0, 4, 7, 9, 10, 12, 15, 16};
constexpr UINT8 kFfsAlignment2Log2[8] = {17, 18, 19, 20, 21, 22, 23, 24};

// The file attributes as the file-information services report them.
EFI_FV_FILE_ATTRIBUTES FileInfoAttributes(UINT8 ffsAttributes, UINT32 fvAttributes) {
  UINT32 field = (ffsAttributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  EFI_FV_FILE_ATTRIBUTES a =
      (ffsAttributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? kFfsAlignment2Log2[field] : kFfsAlignmentLog2[field];
  if (ffsAttributes & FFS_ATTRIB_FIXED) a |= EFI_FV_FILE_ATTRIB_FIXED;
  if (fvAttributes & EFI_FVB2_MEMORY_MAPPED) a |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  return a;
}

// What both file-information services report, and the authentication status of the file's volume.
EFI_STATUS ReadFileInfo(EFI_PEI_FILE_HANDLE fileHandle, EFI_FV_FILE_INFO* info, UINT32* authentication) {
  if (fileHandle == nullptr) return EFI_INVALID_PARAMETER;
  CORE_PRIVATE_DATA* priv = CurrentPrivate();
  EFI_FIRMWARE_VOLUME_HEADER* fv;
  if (priv == nullptr || !FindFvOfFile(priv, fileHandle, &fv)) return EFI_INVALID_PARAMETER;
  FV_VIEW view;
  UINT32 offset;
  if (EfiError(OpenFv(fv, &view)) || !FileOffsetInView(&view, fileHandle, &offset)) return EFI_INVALID_PARAMETER;
  const UINT8* file = BytesOf(fileHandle);
  UINT8 state = FileStateBit(file[kFileStateOffset], view.ErasePolarity);
  if (state != EFI_FILE_DATA_VALID && state != EFI_FILE_MARKED_FOR_UPDATE) return EFI_INVALID_PARAMETER;
  UINT32 header, size;
  EFI_STATUS status = ReadFileSize(file, view.Length - offset, &header, &size);
  if (EfiError(status)) return status;
  CopyMem(&info->FileName, const_cast<UINT8*>(file), sizeof(EFI_GUID));
  info->FileType = file[kFileTypeOffset];
  info->FileAttributes =
      FileInfoAttributes(file[kFileAttributesOffset], Get32(view.Base + KEEL_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes)));
  info->Buffer = const_cast<UINT8*>(file + header);
  info->BufferSize = size - header;
  *authentication = 0;
  for (UINT32 i = 0; i < priv->FvCount && i < UINT32(kDispatchFvCapacity); ++i)
    if (priv->Fv[i].FvHeader == fv) *authentication = priv->Fv[i].AuthenticationStatus;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo) {
  if (FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 authentication;
  return ReadFileInfo(FileHandle, FileInfo, &authentication);
}

EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2* FileInfo) {
  if (FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  // The first five members are those of the first form, at the same offsets.
  EFI_FV_FILE_INFO info;
  UINT32 authentication;
  EFI_STATUS status = ReadFileInfo(FileHandle, &info, &authentication);
  if (EfiError(status)) return status;
  FileInfo->FileName = info.FileName;
  FileInfo->FileType = info.FileType;
  FileInfo->FileAttributes = info.FileAttributes;
  FileInfo->Buffer = info.Buffer;
  FileInfo->BufferSize = info.BufferSize;
  FileInfo->AuthenticationStatus = authentication;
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
