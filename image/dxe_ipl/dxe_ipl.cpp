// SPDX-License-Identifier: MIT
// The DXE IPL's entry: boot-mode paths, the DXE core search and load, the HOBs and PPIs left for DXE,
// and the hand-off.
#include "core/hob.h"
#include "core/perf.h"
#include "core/primitives.h"
#include "flash/flash_layout.h"
#include "image/dxe_ipl/dxe_ipl.h"
#include "image/dxe_ipl/dxe_ipl_internal.h"
#include "image/dxe_ipl/long_mode.h"
#include "pi/guids.h"
#include "pi/load_file.h"

namespace {

constexpr UINT32 kPpiEnd = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr CHAR16 kIplToken[] = u"DXEIPL";
constexpr EFI_BOOT_MODE kUnknownBootMode = 0xFFFFFFFF;

constexpr EFI_DXE_IPL_PPI kDxeIplPpi = {DxeIplEntry};
constexpr EFI_PEI_PPI_DESCRIPTOR kDxeIplDescriptor = {kPpiEnd, GuidPtr(gEfiDxeIplPpiGuid),
                                                      const_cast<EFI_DXE_IPL_PPI*>(&kDxeIplPpi)};
constexpr EFI_PEI_PPI_DESCRIPTOR kEndOfPeiDescriptor = {kPpiEnd, GuidPtr(gEfiEndOfPeiSignalPpiGuid), NULL};

// The last-loaded-image PPI the IPL publishes for the DXE core: descriptor and record in one pool block
// (the image has no writable data).
struct IPL_IMAGE_RECORD {
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  LAST_LOADED_IMAGE Image;
};

struct LOADED_CORE {
  EFI_PEI_FILE_HANDLE File;
  EFI_PHYSICAL_ADDRESS Address;
  UINT64 Size;
  EFI_PHYSICAL_ADDRESS Entry;
};

VOID Report(CONST EFI_PEI_SERVICES** s, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  (void)(*s)->ReportStatusCode(s, type, value, 0, NULL, NULL);
}

VOID* Locate(CONST EFI_PEI_SERVICES** s, const EFI_GUID& guid) {
  VOID* ppi = NULL;
  if (EfiError((*s)->LocatePpi(s, &guid, 0, NULL, &ppi))) return NULL;
  return ppi;
}

// Volumes the foundation knows: the first instance FfsFindNextVolume refuses.
UINTN CountVolumes(CONST EFI_PEI_SERVICES** s) {
  UINTN n = 0;
  EFI_PEI_FV_HANDLE v = NULL;
  while (!EfiError((*s)->FfsFindNextVolume(s, n, &v))) ++n;
  return n;
}

// The hand-off enters the DXE core through a 32-bit address; a load that reports an entry point of 0 or
// one above 4 GiB has loaded nothing that can be entered, and counts as a failed load.
BOOLEAN EnterableEntry(EFI_PHYSICAL_ADDRESS entry) { return entry != 0 && entry <= 0xFFFFFFFFull; }

// Loads the first DXE core file that loads, from volume instance `first` on. On failure, the status
// with which the last volume's search ended (EFI_NOT_FOUND without any volume).
EFI_STATUS LoadDxeCore(CONST EFI_PEI_SERVICES** s, UINTN first, LOADED_CORE* core) {
  EFI_STATUS status = EFI_NOT_FOUND;
  EFI_PEI_FV_HANDLE volume = NULL;
  for (UINTN instance = first; !EfiError((*s)->FfsFindNextVolume(s, instance, &volume)); ++instance) {
    EFI_PEI_FILE_HANDLE file = NULL;
    for (;;) {
      status = (*s)->FfsFindNextFile(s, EFI_FV_FILETYPE_DXE_CORE, volume, &file);
      if (EfiError(status)) break;
      auto* loader = static_cast<EFI_PEI_LOAD_FILE_PPI*>(Locate(s, gEfiPeiLoadFilePpiGuid));
      if (loader == NULL) continue;
      UINT32 authentication = 0;
      if (!EfiError(loader->LoadFile(loader, file, &core->Address, &core->Size, &core->Entry, &authentication)) &&
          EnterableEntry(core->Entry)) {
        core->File = file;
        return EFI_SUCCESS;
      }
    }
  }
  return status;
}

// Fills a new last-loaded-image record for the DXE core and replaces the installed PPI with it (or
// installs it when there is none). A record that cannot be allocated leaves the PPI as it is.
VOID PublishLastImage(CONST EFI_PEI_SERVICES** s, const LOADED_CORE* core) {
  IPL_IMAGE_RECORD* r = NULL;
  if (EfiError((*s)->AllocatePool(s, sizeof(IPL_IMAGE_RECORD), reinterpret_cast<VOID**>(&r))) || r == NULL) return;
  r->Image.ImageAddress = core->Address;
  r->Image.ImageSize = core->Size;
  r->Image.FileHandle = core->File;
  r->Descriptor.Flags = kPpiEnd;
  r->Descriptor.Guid = GuidPtr(gEfiPeiLastLoadedImagePpiGuid);
  r->Descriptor.Ppi = &r->Image;
  EFI_PEI_PPI_DESCRIPTOR* installed = NULL;
  VOID* ppi = NULL;
  if (!EfiError((*s)->LocatePpi(s, &gEfiPeiLastLoadedImagePpiGuid, 0, &installed, &ppi)) && installed != NULL) {
    (void)(*s)->ReInstallPpi(s, installed, &r->Descriptor);
  } else {
    (void)(*s)->InstallPpi(s, &r->Descriptor);
  }
}

// The module HOB of the DXE core. Its pages are recorded once, as code: the plain allocation the loader
// made for them gives way, and the module HOB takes over that allocation's range (the image's pages, and
// any bytes the rounding of the free top gave them). A DXE core that makes data non-executable would
// otherwise find its own code described as data too. Without such an allocation (an image loaded
// elsewhere, or run in place) the HOB describes what the load reported.
VOID AddCoreModuleHob(CONST EFI_PEI_SERVICES** s, const LOADED_CORE* core, const EFI_GUID* name) {
  static constexpr EFI_GUID kNoName = {};
  EFI_HOB_MEMORY_ALLOCATION* pages = NULL;
  VOID* hob = NULL;
  (*s)->GetHobList(s, &hob);
  while (hob != NULL && !EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &hob))) {
    auto* a = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob);
    const EFI_HOB_MEMORY_ALLOCATION_HEADER& d = a->AllocDescriptor;
    if (a->Header.HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION) && CompareGuid(&d.Name, &kNoName) &&
        d.MemoryType != EfiConventionalMemory && d.MemoryBaseAddress == core->Address && d.MemoryLength >= core->Size)
      pages = a;
  }
  const EFI_PHYSICAL_ADDRESS base = pages != NULL ? pages->AllocDescriptor.MemoryBaseAddress : core->Address;
  const UINT64 length = pages != NULL ? pages->AllocDescriptor.MemoryLength : core->Size;
  // Should the module HOB not fit, the plain allocation stays: the pages are then at least recorded.
  if (EfiError(AddModuleHob(s, base, length, EfiBootServicesCode, name, core->Entry))) return;
  if (pages != NULL) pages->Header.HobType = EFI_HOB_TYPE_UNUSED;
}

}  // namespace

EFI_STATUS ResumeFromS3(CONST EFI_PEI_SERVICES** s) {
  EFI_PEI_PPI_DESCRIPTOR* d = NULL;
  VOID* ppi = NULL;
  if (!EfiError((*s)->LocatePpi(s, &gEfiPeiS3Resume2PpiGuid, 0, &d, &ppi)) && ppi != NULL) {
    auto* resume = static_cast<EFI_PEI_S3_RESUME2_PPI*>(ppi);
    return resume->S3RestoreConfig2(resume);
  }
  EFI_STATUS status = (*s)->LocatePpi(s, &gPeiS3ResumePpiGuid, 0, &d, &ppi);
  if (!EfiError(status) && ppi != NULL)
    return static_cast<PEI_S3_RESUME_PPI*>(ppi)->S3RestoreConfig(const_cast<EFI_PEI_SERVICES**>(s));
  Report(s, kIplErrorMajor, kIplS3ResumeMissing);
  return EfiError(status) ? status : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeIplEntry(CONST EFI_DXE_IPL_PPI* This, EFI_PEI_SERVICES** PeiServices, VOID* HobList) {
  (void)This;
  CONST EFI_PEI_SERVICES** s = const_cast<CONST EFI_PEI_SERVICES**>(PeiServices);
  PerfMark(s, kIplToken, NULL, FALSE, 0);
  Report(s, kIplProgress, kIplEntered);
  EFI_BOOT_MODE mode = kUnknownBootMode;
  if (EfiError((*s)->GetBootMode(s, &mode))) mode = kUnknownBootMode;

  BOOLEAN publish = TRUE;
  UINTN first = 0;
  if (mode == BOOT_ON_S3_RESUME) {
    PerfMark(s, kIplToken, NULL, TRUE, 0);
    (void)ResumeFromS3(s);
    Report(s, kIplErrorMajor, kIplS3ResumeReturned);
    (void)(*s)->ResetSystem(s);
    // A reset that comes back leaves a normal boot as the only way on.
  } else if (mode == BOOT_IN_RECOVERY_MODE || mode == BOOT_ON_FLASH_UPDATE) {
    const UINTN known = CountVolumes(s);
    auto* recovery = static_cast<EFI_PEI_RECOVERY_MODULE_PPI*>(Locate(s, gEfiPeiRecoveryModulePpiGuid));
    if (recovery == NULL) Report(s, kIplErrorMajor, kIplRecoveryModuleMissing);
    if (recovery != NULL && !EfiError(recovery->LoadRecoveryCapsule(PeiServices, recovery))) {
      // Only the volumes the capsule added are searched.
      publish = FALSE;
      first = known;
    } else {
      Report(s, kIplErrorMajor, kIplRecoveryCapsuleFailed);
    }
  }
  if (publish) (void)PublishDxeVolumes(s);

  LOADED_CORE core{};
  EFI_STATUS status = LoadDxeCore(s, first, &core);
  if (EfiError(status)) {
    Report(s, kIplErrorMajor, kIplDxeCoreNotLoaded);
    PerfMark(s, kIplToken, NULL, TRUE, 0);
    return status;
  }

  EFI_GUID name;
  CopyMem(&name, core.File, sizeof(name));  // an FFS file header begins with the file's name
  AddCoreModuleHob(s, &core, &name);
  RetireMemoryTypeInformation(s);
  PublishMemoryTypeInformation(s, mode);
  PublishLastImage(s, &core);

  PerfMark(s, kIplToken, NULL, TRUE, 0);
  (void)(*s)->InstallPpi(s, &kEndOfPeiDescriptor);
  Report(s, kIplProgress, kIplHandOff);
  (void)HandOffToDxeCore(s, UINT32(core.Entry), HobList);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeIplPpiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &kDxeIplDescriptor);
}
