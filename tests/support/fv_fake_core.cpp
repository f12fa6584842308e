// SPDX-License-Identifier: MIT
// The minimal foundation instance of the volume and dependency tests.
#include "tests/support/fv_fake_core.h"

#include <cstring>

#include "core/fv.h"
#include "sim/machine.h"

namespace fvtest {

FakeCore* FakeCore::current_ = nullptr;

FakeCore::FakeCore() : priv_(new CORE_PRIVATE_DATA), idt_(4 + 256) {
  std::memset(priv_.get(), 0, sizeof(CORE_PRIVATE_DATA));
  CORE_PRIVATE_DATA& p = *priv_;
  p.Signature = CORE_PRIVATE_SIGNATURE;
  p.PeiServices = &p.ServiceTable;
  p.ServiceTable.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  p.ServiceTable.Hdr.Revision = PEI_SERVICES_REVISION;
  p.ServiceTable.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  p.ServiceTable.LocatePpi = LocatePpi;
  p.ServiceTable.NotifyPpi = NotifyPpi;
  p.ServiceTable.FfsFindNextVolume = FfsFindNextVolume;
  p.ServiceTable.FfsFindNextFile = FfsFindNextFile;
  p.ServiceTable.FfsFindSectionData = FfsFindSectionData;
  p.ServiceTable.FfsFindFileByName = FfsFindFileByName;
  p.ServiceTable.FfsGetFileInfo = FfsGetFileInfo;
  p.ServiceTable.FfsGetVolumeInfo = FfsGetVolumeInfo;
  // The services pointer lives in the four bytes below the IDT base.
  const EFI_PEI_SERVICES** services = Services();
  // The pointer must be four bytes wide to end exactly where the IDT base begins, at idt_.data() +
  // 4.
  std::memcpy(idt_.data(), &services, sizeof(services));
  IA32_DESCRIPTOR idtr{};
  // A limit is the offset of the last valid byte, hence 255 for 256 bytes.
  idtr.Limit = 255;
  idtr.Base = reinterpret_cast<UINTN>(idt_.data() + 4);
  sim::M().idtr = idtr;
  current_ = this;
}

FakeCore::~FakeCore() {
  if (current_ == this) current_ = nullptr;
  // The base points into idt_, which is freed with this object.
  sim::M().idtr = IA32_DESCRIPTOR{};
}

// Each entry has its own heap block, so the descriptor and the GUID copy it points to keep their
// addresses when ppis_ grows.
void FakeCore::AddPpi(const EFI_GUID& guid, void* ppi) {
  auto e = std::make_unique<Entry>();
  e->guid = guid;
  e->descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &e->guid, ppi};
  ppis_.push_back(std::move(e));
}

EFI_STATUS EFIAPI FakeCore::LocatePpi(CONST EFI_PEI_SERVICES**, CONST EFI_GUID* guid, UINTN instance,
                                      EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  FakeCore* self = current_;
  self->lookups.push_back(*guid);
  for (auto& e : self->ppis_) {
    if (std::memcmp(&e->guid, guid, sizeof(EFI_GUID)) != 0) continue;
    if (instance-- != 0) continue;
    if (descriptor) *descriptor = &e->descriptor;
    if (ppi) *ppi = e->descriptor.Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Logs the list pointer once, however many descriptors the list has, and never calls a notify
// function.
EFI_STATUS EFIAPI FakeCore::NotifyPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  current_->notifications.push_back(list);
  return EFI_SUCCESS;
}

namespace {

uint32_t SectionSize(const VOID* section) { return Size24(static_cast<const UINT8*>(section)); }

}  // namespace

// The PPI is the first field of Record, which lets Extract turn This back into its owner. The
// stored this ties the record to the object's present address.
ExtractionPpi::ExtractionPpi() : record_{{Extract}, this} {}

EFI_STATUS EFIAPI ExtractionPpi::Extract(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* This, CONST VOID* InputSection,
                                         VOID** OutputBuffer, UINTN* OutputSize, UINT32* AuthenticationStatus) {
  ExtractionPpi* self = reinterpret_cast<const Record*>(This)->owner;
  ++self->calls;
  // A forced failure still counts as a call but leaves the outputs untouched.
  if (EfiError(self->result)) return self->result;
  if (self->echo) {
    *OutputBuffer = const_cast<VOID*>(InputSection);
    *OutputSize = SectionSize(InputSection);
  } else {
    auto* in = static_cast<const UINT8*>(InputSection);
    UINT16 dataOffset = UINT16(in[20] | (in[21] << 8));
    uint32_t size = SectionSize(InputSection);
    // An offset equal to size gives an empty result; a larger one would turn the copied range
    // around.
    if (dataOffset > size) return EFI_VOLUME_CORRUPTED;
    auto out = std::make_unique<std::vector<UINT8>>(in + dataOffset, in + size);
    *OutputBuffer = out->data();
    *OutputSize = out->size();
    // Moving the owning pointer leaves the vector in place, so the buffer handed out stays valid.
    self->outputs_.push_back(std::move(out));
  }
  *AuthenticationStatus = self->authenticationStatus;
  return EFI_SUCCESS;
}

DecompressPpi::DecompressPpi() : record_{{Decompress}, this} {}

EFI_STATUS EFIAPI DecompressPpi::Decompress(CONST EFI_PEI_DECOMPRESS_PPI* This, CONST EFI_COMPRESSION_SECTION* InputSection,
                                            VOID** OutputBuffer, UINTN* OutputSize) {
  DecompressPpi* self = reinterpret_cast<const Record*>(This)->owner;
  ++self->calls;
  auto* in = reinterpret_cast<const UINT8*>(InputSection);
  // Byte 8 holds the compression type, and only stored data is accepted. A 20-byte section yields
  // the 11 bytes after its header.
  if (in[8] != EFI_NOT_COMPRESSED) return EFI_UNSUPPORTED;
  uint32_t size = SectionSize(InputSection);
  auto out = std::make_unique<std::vector<UINT8>>(in + kCompressionSectionHeaderSize, in + size);
  *OutputBuffer = out->data();
  *OutputSize = out->size();
  self->outputs_.push_back(std::move(out));
  return EFI_SUCCESS;
}

}  // namespace fvtest
