// SPDX-License-Identifier: MIT
// The foundation's Load File PPI and LoadPeimImage.
#include "core/peim_load.h"

#include "core/base/bytes.h"
#include "core/fv.h"
#include "core/primitives.h"
#include "core/services.h"
#include "image/loader/pecoff.h"
#include "pi/fv.h"
#include "pi/guids.h"
#include "pi/pe.h"

namespace {

constexpr EFI_PEI_LOAD_FILE_PPI kLoadFilePpi = {FvLoadFile};
constexpr EFI_PEI_PPI_DESCRIPTOR kLoadFileDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gEfiPeiLoadFilePpiGuid),
    const_cast<EFI_PEI_LOAD_FILE_PPI*>(&kLoadFilePpi)};

constexpr UINT32 kPageSize = 4096;

BOOLEAN AcceptedMachine(UINT16 machine) {
  return machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_EBC ||
         machine == IMAGE_FILE_MACHINE_AMD64;
}

// What the header of an image section says before anything is loaded.
struct STORED_IMAGE {
  BOOLEAN IsTe;
  UINT32 EntryRva;     // AddressOfEntryPoint
  UINT32 StrippedSize;  // TE only
  UINT32 SizeOfImage;  // PE: from the optional header; TE: the section data's size
};

// Checks the signature and machine of the image; every field read lies inside the section data.
EFI_STATUS InspectStored(const IMAGE_READ_WINDOW& w, BOOLEAN te, STORED_IMAGE* s) {
  s->IsTe = te;
  s->StrippedSize = 0;
  if (te) {
    if (w.Size < kTeHeaderSize || Get16(w.Base) != EFI_TE_IMAGE_HEADER_SIGNATURE) return EFI_LOAD_ERROR;
    if (!AcceptedMachine(Get16(w.Base + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, Machine)))) return EFI_UNSUPPORTED;
    s->StrippedSize = Get16(w.Base + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize));
    s->EntryRva = Get32(w.Base + KEEL_OFFSET_OF(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint));
    s->SizeOfImage = w.Size;
    return EFI_SUCCESS;
  }
  // An image without "MZ" begins with its PE header; the MS-DOS header's pointer is 16 bits here.
  UINT32 pe = 0;
  if (w.Size >= 2 && Get16(w.Base) == EFI_IMAGE_DOS_SIGNATURE) {
    if (w.Size < sizeof(EFI_IMAGE_DOS_HEADER)) return EFI_LOAD_ERROR;
    pe = Get16(w.Base + KEEL_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew));
  }
  const UINT32 opt = pe + kPeOptionalHeaderOffset;
  if (UINT64(opt) + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) > w.Size) return EFI_LOAD_ERROR;
  if (Get32(w.Base + pe) != EFI_IMAGE_NT_SIGNATURE) return EFI_LOAD_ERROR;
  if (!AcceptedMachine(Get16(w.Base + pe + 4))) return EFI_UNSUPPORTED;
  s->EntryRva = Get32(w.Base + opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint));
  s->SizeOfImage = Get32(w.Base + opt + KEEL_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage));
  return EFI_SUCCESS;
}

// Whether the stored image can run where it lies (PeCoffImageInPlace's verdict), or the status that
// says it is damaged.
EFI_STATUS CheckInPlace(IMAGE_READ_WINDOW* w, UINT32* verdict) {
  IMAGE_CONTEXT ctx;
  ZeroMem(&ctx, sizeof(ctx));
  ctx.ReadImage = CopyImageBytes;
  ctx.ReadContext = w;
  return PeCoffImageInPlace(&ctx, reinterpret_cast<UINTN>(w->Base), verdict);
}

// The image of a PEIM file: its TE section, else its PE32 section, checked by InspectStored.
EFI_STATUS FindStoredImage(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE file, IMAGE_READ_WINDOW* window,
                           BOOLEAN* te, STORED_IMAGE* stored) {
  VOID* data = nullptr;
  FOUND_SECTION found{};
  *te = TRUE;
  EFI_STATUS status = FindFileSection(services, EFI_SECTION_TE, file, &data, &found);
  if (EfiError(status)) {
    *te = FALSE;
    status = FindFileSection(services, EFI_SECTION_PE32, file, &data, &found);
    if (EfiError(status)) return status;
  }
  // The section search hands back the data of a section that lies inside its file, with its length;
  // the image is that data.
  *window = {static_cast<const UINT8*>(data), found.DataSize};
  return InspectStored(*window, *te, stored);
}

// Copies the image into fresh pages and relocates it there.
EFI_STATUS LoadIntoMemory(const EFI_PEI_SERVICES** services, CORE_PRIVATE_DATA* priv, IMAGE_READ_WINDOW* w,
                          EFI_PHYSICAL_ADDRESS* address, UINT64* size, EFI_PHYSICAL_ADDRESS* entry) {
  PECOFF_LOADER* loader = priv->ImageLoader;
  if (loader == nullptr) GetPeCoffLoader(services, &loader, nullptr);
  IMAGE_CONTEXT ctx;
  ZeroMem(&ctx, sizeof(ctx));
  // The read routine runs where it is: nothing about it depends on running from RAM.
  ctx.ReadImage = CopyImageBytes;
  ctx.ReadContext = w;
  EFI_STATUS status = loader->ImageInfo(loader, &ctx);
  if (EfiError(status)) return status;
  if (ctx.ImageSize > 0xFFFFFFFFull) return EFI_OUT_OF_RESOURCES;
  UINTN pages = UINTN(ctx.ImageSize / kPageSize) + ((UINT32(ctx.ImageSize) % kPageSize) != 0 ? 1 : 0);
  EFI_PHYSICAL_ADDRESS pagesBase = 0;
  status = (*services)->AllocatePages(services, EfiBootServicesData, pages, &pagesBase);
  if (EfiError(status)) return status;  // never load to address 0
  if (pagesBase == 0) return EFI_OUT_OF_RESOURCES;
  ctx.LoadAddress = pagesBase;
  status = loader->ImageLoad(loader, &ctx);
  if (EfiError(status)) return status;
  status = loader->ImageRelocate(loader, &ctx);
  if (EfiError(status)) return status;
  // The loader reports an entry point outside the image as 0; there is nothing to call.
  if (ctx.EntryPoint == 0) return EFI_LOAD_ERROR;
  *address = ctx.LoadAddress;
  *size = ctx.ImageSize;
  *entry = ctx.EntryPoint;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI CopyImageBytes(VOID* ReadContext, UINT32 FileOffset, UINT32* ReadSize, VOID* Buffer) {
  const auto* w = static_cast<const IMAGE_READ_WINDOW*>(ReadContext);
  if (FileOffset >= w->Size) {
    *ReadSize = 0;
    return EFI_SUCCESS;
  }
  UINT32 available = w->Size - FileOffset;
  if (*ReadSize > available) *ReadSize = available;
  CopyMem(Buffer, const_cast<UINT8*>(w->Base + FileOffset), *ReadSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvLoadFile(CONST EFI_PEI_LOAD_FILE_PPI* This, EFI_PEI_FILE_HANDLE FileHandle,
                             EFI_PHYSICAL_ADDRESS* ImageAddress, UINT64* ImageSize, EFI_PHYSICAL_ADDRESS* EntryPoint,
                             UINT32* AuthenticationState) {
  (void)This;
  if (EntryPoint == nullptr || AuthenticationState == nullptr) return EFI_INVALID_PARAMETER;
  *EntryPoint = 0;
  *AuthenticationState = 0;  // the foundation never reports an authentication state
  const EFI_PEI_SERVICES** services = ReadServicesPointer();
  CORE_PRIVATE_DATA* priv = PrivateFromServices(services);

  IMAGE_READ_WINDOW window;
  BOOLEAN te;
  STORED_IMAGE stored;
  EFI_STATUS status = FindStoredImage(services, FileHandle, &window, &te, &stored);
  if (EfiError(status)) return status;

  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  if (priv->HobList != nullptr) bootMode = priv->HobList->BootMode;
  // Before memory an image runs where it lies, and on an S3 resume after memory it may. It is entered
  // there only when its file layout is its memory layout and it was linked for that address; any
  // other image would run with its sections or pointers in the wrong place. Before memory such an
  // image waits: EFI_NOT_READY, and the dispatcher tries it again once there is memory to load it into.
  BOOLEAN inPlace = FALSE;
  if (!priv->MemoryInstalled || bootMode == BOOT_ON_S3_RESUME) {
    UINT32 verdict = IMAGE_NOT_IN_PLACE_LAYOUT;
    status = CheckInPlace(&window, &verdict);
    if (EfiError(status)) return status;
    inPlace = verdict == IMAGE_IN_PLACE;
    if (!priv->MemoryInstalled && !inPlace) return EFI_NOT_READY;
  }
  EFI_PHYSICAL_ADDRESS address;
  UINT64 size;
  EFI_PHYSICAL_ADDRESS entry;
  if (inPlace) {
    // Laid out as in memory: RVA r lies at r (PE) or r + 40 - StrippedSize (TE) from the section data.
    address = reinterpret_cast<UINTN>(window.Base);
    size = stored.SizeOfImage;
    entry = UINT64(INT64(address) + stored.EntryRva + (te ? INT64(kTeHeaderSize) - INT64(stored.StrippedSize) : 0));
  } else {
    status = LoadIntoMemory(services, priv, &window, &address, &size, &entry);
    if (EfiError(status)) return status;
  }
  if (ImageAddress != nullptr) *ImageAddress = address;
  if (ImageSize != nullptr) *ImageSize = size;
  *EntryPoint = entry;
  return EFI_SUCCESS;
}

UINT32 PeimInPlaceVerdict(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE fileHandle) {
  IMAGE_READ_WINDOW window;
  BOOLEAN te;
  STORED_IMAGE stored;
  UINT32 verdict = IMAGE_NOT_IN_PLACE_LAYOUT;
  if (EfiError(FindStoredImage(services, fileHandle, &window, &te, &stored))) return verdict;
  if (EfiError(CheckInPlace(&window, &verdict))) return IMAGE_NOT_IN_PLACE_LAYOUT;
  return verdict;
}

VOID PublishLoadFilePpi(CORE_PRIVATE_DATA* priv) {
  const EFI_PEI_SERVICES** services = ServicesOf(priv);
  GetPeCoffLoader(services, &priv->ImageLoader, nullptr);
  auto* descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&kLoadFileDescriptor);
  if (priv->LoadFileDescriptor == nullptr) {
    priv->LoadFileDescriptor = descriptor;
    (*services)->InstallPpi(services, descriptor);
  } else {
    // The reloaded image's own descriptor takes the place of the first image's one; the record keeps
    // pointing at the descriptor it installed first.
    (*services)->ReInstallPpi(services, priv->LoadFileDescriptor, descriptor);
  }
}

EFI_STATUS LoadPeimImage(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE fileHandle,
                         EFI_PHYSICAL_ADDRESS* entryPoint, UINT32* authenticationState, EFI_STATUS* loadFailure) {
  CORE_PRIVATE_DATA* priv = PrivateFromServices(services);
  EFI_STATUS status = EFI_NOT_FOUND;
  EFI_STATUS ignored;
  if (loadFailure == nullptr) loadFailure = &ignored;
  *loadFailure = EFI_NOT_FOUND;
  BOOLEAN notReady = FALSE;
  // The database holds at most kPpiCapacity entries, so LocatePpi runs out before this bound does.
  for (UINTN instance = 0; instance <= UINTN(kPpiCapacity); ++instance) {
    EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    VOID* ppi = nullptr;
    status = (*services)->LocatePpi(services, &gEfiPeiLoadFilePpiGuid, instance, &descriptor, &ppi);
    if (EfiError(status)) return status;
    auto* loadFile = static_cast<EFI_PEI_LOAD_FILE_PPI*>(ppi);
    if (loadFile == nullptr || loadFile->LoadFile == nullptr) continue;
    EFI_PHYSICAL_ADDRESS imageAddress = 0;
    UINT64 imageSize = 0;
    EFI_STATUS loaded = loadFile->LoadFile(loadFile, fileHandle, &imageAddress, &imageSize, entryPoint,
                                           authenticationState);
    if (EfiError(loaded)) {
      // A loader that finds no image of its kind says EFI_NOT_FOUND: any other answer says more.
      if (loaded == EFI_NOT_READY || (*loadFailure == EFI_NOT_FOUND && !notReady)) *loadFailure = loaded;
      notReady = notReady || loaded == EFI_NOT_READY;
      continue;
    }
    priv->LastImage.ImageAddress = imageAddress;
    priv->LastImage.ImageSize = imageSize;
    priv->LastImage.FileHandle = fileHandle;
    // Reinstalling the descriptor in place runs the callback notifications on the last-loaded image.
    if (priv->ImageInfoDescriptor != nullptr) {
      (*services)->ReInstallPpi(services, priv->ImageInfoDescriptor, priv->ImageInfoDescriptor);
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
