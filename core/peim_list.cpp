// SPDX-License-Identifier: MIT
// The PEIM list of a volume, apriori PEIMs first, and the dependency test of one PEIM.
#include "core/depex.h"
#include "core/dispatcher.h"
#include "core/ffs.h"
#include "core/file_report.h"
#include "core/fv.h"
#include "core/primitives.h"

namespace {

constexpr UINT32 kNameSize = sizeof(EFI_GUID);
// The apriori file's name count as its size gives it: its header and the raw section's header take 28
// bytes, and the rounding of (Size - 20) / 16 absorbs the 8 that do not make a whole name.
constexpr UINT32 kAprioriSizeBias = 20;

// Number of 16-byte names the apriori file's raw section holds; 0 without one. The count from the file
// size is never allowed past the section's own data, which may lie elsewhere (in an expansion).
UINT32 AprioriNames(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE apriori, const UINT8** names) {
  VOID* data = nullptr;
  FOUND_SECTION found{};
  if (EfiError(FindFileSection(services, EFI_SECTION_RAW, apriori, &data, &found))) return 0;
  // The search above checked the file's size against its volume. A large file's longer header moves
  // the bias by the same 8 bytes.
  UINT32 header = 0, fileSize = 0;
  if (EfiError(ReadFileSize(BytesOf(apriori), UINT64(1) << 32, &header, &fileSize))) return 0;
  UINT32 bias = kAprioriSizeBias + (header - kFfsFileHeaderSize);
  UINT32 fromFile = fileSize > bias ? (fileSize - bias) / kNameSize : 0;
  UINT32 fromSection = found.DataSize / kNameSize;
  *names = BytesOf(data);
  return fromFile < fromSection ? fromFile : fromSection;
}

// Moves the PEIMs the apriori names list to the head of the list, in name order; returns how many.
UINT32 ApplyApriori(EFI_PEI_FILE_HANDLE* list, UINT32 count, const UINT8* names, UINT32 nameCount) {
  EFI_PEI_FILE_HANDLE ordered[kPeimsPerFv];
  UINT32 moved = 0;
  for (UINT32 n = 0; n < nameCount && moved < count; ++n) {
    // Only PEIMs still in the list are candidates, so a repeated name finds nothing and is skipped.
    for (UINT32 i = 0; i < count; ++i) {
      if (list[i] != nullptr && CompareMem(list[i], names + n * kNameSize, kNameSize) == 0) {
        ordered[moved++] = list[i];
        list[i] = nullptr;
        break;
      }
    }
  }
  UINT32 apriori = moved;
  for (UINT32 i = 0; i < count; ++i)
    if (list[i] != nullptr) ordered[moved++] = list[i];
  for (UINT32 i = 0; i < count; ++i) list[i] = ordered[i];
  return apriori;
}

}  // namespace

VOID BuildPeimList(CORE_PRIVATE_DATA* priv, UINT32 fvIndex) {
  ZeroMem(priv->CurrentPeimList, sizeof(priv->CurrentPeimList));
  if (fvIndex >= UINT32(kDispatchFvCapacity)) return;
  CORE_FV_RECORD* record = &priv->Fv[fvIndex];
  if (record->ListBuilt) {
    CopyMem(priv->CurrentPeimList, record->PeimHandle, sizeof(priv->CurrentPeimList));
    // The count belongs to this volume, not to whichever volume's list was built last.
    priv->AprioriCount = record->AprioriCount;
    return;
  }
  EFI_PEI_FILE_HANDLE handle = nullptr, apriori = nullptr;
  UINT32 count = 0;
  FV_WALK_STOP stop = {0, 0, 0};
  while (count < UINT32(kPeimsPerFv) &&
         FindFileInFv(record->FvHeader, nullptr, EFI_FV_FILETYPE_ANY_PEIM, &handle, &apriori, &stop) == EFI_SUCCESS)
    priv->CurrentPeimList[count++] = handle;
  // The walk's rules stay: a damaged header ends the file list. That every file behind it is lost is
  // said once, when the list is built.
  if (stop.Reason != 0) {
    ReportFileError(ServicesOf(priv), EFI_ERROR_MAJOR, kVolumeDamaged, record->FvHeader, stop.Offset, stop.Reason,
                    stop.Detail, EFI_SUCCESS);
  }

  priv->AprioriCount = 0;
  if (apriori != nullptr) {
    const UINT8* names = nullptr;
    UINT32 nameCount = AprioriNames(ServicesOf(priv), apriori, &names);
    if (nameCount != 0) priv->AprioriCount = ApplyApriori(priv->CurrentPeimList, count, names, nameCount);
  }
  record->AprioriCount = UINT8(priv->AprioriCount);
  record->ListBuilt = 1;
  CopyMem(record->PeimHandle, priv->CurrentPeimList, sizeof(record->PeimHandle));
}

BOOLEAN PeimDependenciesMet(CORE_PRIVATE_DATA* priv, EFI_PEI_FILE_HANDLE handle, UINT32 position,
                            EFI_STATUS* sectionStatus) {
  if (sectionStatus != nullptr) *sectionStatus = EFI_SUCCESS;
  if (position < priv->AprioriCount) return TRUE;
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  VOID* depex = nullptr;
  FOUND_SECTION found{};
  EFI_STATUS status = FindFileSection(services, EFI_SECTION_PEI_DEPEX, handle, &depex, &found);
  if (status == EFI_NOT_FOUND) return TRUE;
  if (EfiError(status)) {
    // Sections that cannot be read cannot prove anything.
    if (sectionStatus != nullptr) *sectionStatus = status;
    return FALSE;
  }
  // The section search checked that the whole section lies in its container.
  UINT32 length = found.DataSize;
  return EvaluateDepex(services, depex, length);
}
