// SPDX-License-Identifier: MIT
// Fuzzes the volume code with untrusted volume images: the FV-info admission check, the file search of
// every search type, the file and volume information services, the section search of every file through
// a test extraction PPI and a stored-data Decompress PPI, the depex of every file, and the PEIM list
// with its apriori ordering.
//
// Input: byte 0 selects the PPIs (bit 0 extraction, bit 1 Decompress, bit 2 an extraction that hands
// back its own section); the rest is the volume, in a buffer of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/depex.h"
#include "core/dispatcher.h"
#include "core/fv.h"
#include "pi/decompress.h"
#include "pi/fv_info.h"
#include "pi/guided_section.h"
#include "pi/guids.h"
#include "sim/machine.h"

namespace {

// The extraction PPI answers for this GUID.
constexpr EFI_GUID kGuided = EfiGuid(0xF022F022, 0x0001, 0x4000, 0x8000000000000001ull);

struct Run {
  std::vector<std::unique_ptr<uint8_t[]>> outputs;  // expansions, freed after the run
  bool echo = false;
  EFI_PEI_PPI_DESCRIPTOR ppis[2];
  int ppiCount = 0;
  uint64_t lookups = 0;
};
Run* g_run;

// A fresh heap copy of [from, from + size): reads past it are caught.
VOID* Copy(const uint8_t* from, size_t size, UINTN* outSize) {
  auto out = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(out.get(), from, size);
  *outSize = size;
  VOID* p = out.get();
  g_run->outputs.push_back(std::move(out));
  return p;
}

EFI_STATUS EFIAPI Extract(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI*, CONST VOID* section, VOID** out,
                          UINTN* outSize, UINT32* auth) {
  auto* s = static_cast<const uint8_t*>(section);
  uint32_t size = Size24(s);
  *auth = 0;
  if (g_run->echo) {
    *out = const_cast<VOID*>(section);
    *outSize = size;
    return EFI_SUCCESS;
  }
  uint16_t dataOffset = uint16_t(s[20] | (s[21] << 8));
  if (dataOffset > size) return EFI_VOLUME_CORRUPTED;
  *out = Copy(s + dataOffset, size - dataOffset, outSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Decompress(CONST EFI_PEI_DECOMPRESS_PPI*, CONST EFI_COMPRESSION_SECTION* section, VOID** out,
                             UINTN* outSize) {
  auto* s = reinterpret_cast<const uint8_t*>(section);
  if (s[8] != EFI_NOT_COMPRESSED) return EFI_UNSUPPORTED;
  *out = Copy(s + kCompressionSectionHeaderSize, Size24(s) - kCompressionSectionHeaderSize, outSize);
  return EFI_SUCCESS;
}

constexpr EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI kExtraction = {Extract};
constexpr EFI_PEI_DECOMPRESS_PPI kDecompress = {Decompress};

EFI_STATUS EFIAPI Locate(CONST EFI_PEI_SERVICES**, CONST EFI_GUID* guid, UINTN instance,
                         EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  if (++g_run->lookups > 1000000) std::abort();  // a search that does not end
  for (int i = 0; i < g_run->ppiCount; ++i) {
    if (std::memcmp(g_run->ppis[i].Guid, guid, sizeof(EFI_GUID)) != 0 || instance-- != 0) continue;
    if (descriptor) *descriptor = &g_run->ppis[i];
    if (ppi) *ppi = g_run->ppis[i].Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Notify(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_NOTIFY_DESCRIPTOR*) { return EFI_SUCCESS; }

constexpr UINT8 kSectionTypes[] = {EFI_SECTION_PE32, EFI_SECTION_TE, EFI_SECTION_RAW, EFI_SECTION_PEI_DEPEX,
                                   EFI_SECTION_GUID_DEFINED, EFI_SECTION_COMPRESSION};
constexpr UINT8 kFileTypes[] = {EFI_FV_FILETYPE_ALL, EFI_FV_FILETYPE_ANY_PEIM, EFI_FV_FILETYPE_PEIM,
                                EFI_FV_FILETYPE_PEI_CORE};

void Touch(const VOID* p, size_t n) {
  // Reads every byte a result claims, so the sanitizer sees a claim that reaches past the input.
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; ++i) sink = sink + static_cast<const uint8_t*>(p)[i];
  (void)sink;
}

void SearchFile(const EFI_PEI_SERVICES** services, EFI_PEI_FILE_HANDLE file) {
  EFI_FV_FILE_INFO info;
  if (FfsGetFileInfo(file, &info) == EFI_SUCCESS) Touch(info.Buffer, info.BufferSize);
  for (UINT8 type : kSectionTypes) {
    VOID* data = nullptr;
    if (FfsFindSectionData(services, type, file, &data) != EFI_SUCCESS) continue;
    uint32_t size = Size24(static_cast<const uint8_t*>(data) - 4);
    if (size < 4) std::abort();
    Touch(data, size - 4);
    if (type == EFI_SECTION_PEI_DEPEX) EvaluateDepex(services, data, size - 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Run run;
  g_run = &run;
  uint8_t flags = data[0];
  run.echo = flags & 4;
  if (flags & 1) run.ppis[run.ppiCount++] = {EFI_PEI_PPI_DESCRIPTOR_PPI, GuidPtr(kGuided), const_cast<EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI*>(&kExtraction)};
  if (flags & 2)
    run.ppis[run.ppiCount++] = {EFI_PEI_PPI_DESCRIPTOR_PPI, GuidPtr(gEfiPeiDecompressPpiGuid),
                                const_cast<EFI_PEI_DECOMPRESS_PPI*>(&kDecompress)};

  size_t length = size - 1;
  auto volume = std::make_unique<uint8_t[]>(length ? length : 1);
  if (length) std::memcpy(volume.get(), data + 1, length);

  auto priv = std::make_unique<CORE_PRIVATE_DATA>();
  std::memset(priv.get(), 0, sizeof(CORE_PRIVATE_DATA));
  priv->Signature = CORE_PRIVATE_SIGNATURE;
  priv->PeiServices = &priv->ServiceTable;
  priv->ServiceTable.LocatePpi = Locate;
  priv->ServiceTable.NotifyPpi = Notify;
  const EFI_PEI_SERVICES** services = ServicesOf(priv.get());
  uint8_t idt[8];
  std::memcpy(idt, &services, sizeof(services));
  IA32_DESCRIPTOR idtr{};
  idtr.Limit = 3;
  idtr.Base = reinterpret_cast<UINTN>(idt + 4);
  sim::M().idtr = idtr;

  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI fvInfo{gEfiFirmwareFileSystem2Guid, volume.get(), UINT32(length), nullptr,
                                          nullptr};
  if (FvInfoNotify(const_cast<EFI_PEI_SERVICES**>(services), nullptr, &fvInfo) != EFI_SUCCESS) return 0;
  auto* fv = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(volume.get());
  EFI_FV_INFO volumeInfo;
  FfsGetVolumeInfo(fv, &volumeInfo);

  for (UINT8 type : kFileTypes) {
    EFI_PEI_FILE_HANDLE file = nullptr, apriori = nullptr;
    for (int n = 0; FindFileInFv(fv, nullptr, type, &file, &apriori) == EFI_SUCCESS; ++n) {
      if (n > int(length / 24) + 1) std::abort();  // more files than the volume can hold
      Touch(file, 24);
      if (type == EFI_FV_FILETYPE_ALL) SearchFile(services, file);
      EFI_PEI_FILE_HANDLE byName = nullptr;
      if (FfsFindFileByName(static_cast<const EFI_GUID*>(file), fv, &byName) != EFI_SUCCESS) std::abort();
    }
    if (apriori) SearchFile(services, apriori);
  }

  // The PEIM list with its apriori ordering, as the dispatcher builds it.
  BuildPeimList(priv.get(), 0);
  for (UINT32 i = 0; i < UINT32(kPeimsPerFv) && priv->CurrentPeimList[i]; ++i) Touch(priv->CurrentPeimList[i], 24);
  if (priv->AprioriCount > UINT32(kPeimsPerFv)) std::abort();
  sim::M().idtr = IA32_DESCRIPTOR{};
  return 0;
}
