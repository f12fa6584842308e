// SPDX-License-Identifier: MIT
// The numbered-variable PPI: Get and Set over the CMOS map, the override HOBs, the DVAR area and the
// defaults database, and the init-list entry that installs it.
#include "core/primitives.h"
#include "pi/guids.h"
#include "variable/defaults.h"
#include "variable/guid_hob.h"
#include "variable/numbered_variable.h"

namespace {

// Set changes either a CMOS item or an override HOB and does not write the DVAR area. Get looks in
// those same two places first, so a later Get sees what Set stored. The context is fetched only
// when neither of them has the Id.
constexpr NUMBERED_VARIABLE_PPI kPpi = {NumberedVariableSet, NumberedVariableGet};
// InstallPpi keeps pointers to the descriptor and does not copy it, so both objects have static
// storage. The terminate flag makes this one entry a whole list.
constexpr EFI_PEI_PPI_DESCRIPTOR kPpiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    GuidPtr(gNumberedVariablePpiGuid),
                                                    const_cast<NUMBERED_VARIABLE_PPI*>(&kPpi)};

UINT8* DataOf(OVERRIDE_RECORD* r) { return reinterpret_cast<UINT8*>(r + 1); }

// The first range of the bank that holds Offset, in list order; kNoChecksumRange when none does.
UINT8 RangeHolding(const CMOS_BANK* banks, UINT8 bankIndex, UINT8 offset) {
  // A bank is picked by its position in the list, which ends at the first null Ranges.
  for (UINTN b = 0; b < kCmosMaxBanks && banks[b].Ranges != nullptr; ++b) {
    if (b != bankIndex) continue;
    for (UINTN i = 0; i < kCmosMaxRanges; ++i) {
      const CMOS_CHECKSUM_RANGE& r = banks[b].Ranges[i];
      // A zero First or Last ends the ranges. CmosBankTable's bank 0 starts with {0, 0, 0, 0}, so
      // each of its offsets gives kNoChecksumRange.
      if (r.First == 0 || r.Last == 0) break;
      if (r.First <= offset && offset <= r.Last) return UINT8(i);
    }
  }
  return kNoChecksumRange;
}

}  // namespace

// Hands out the table without a PPI lookup, so GetContext can store its address before the PPI is
// installed.
const NUMBERED_VARIABLE_PPI* NumberedVariablePpi() { return &kPpi; }

OVERRIDE_RECORD* FindOverride(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, const EFI_GUID* Guid) {
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  for (auto* r = static_cast<OVERRIDE_RECORD*>(LocateGuidHob(PeiServices, &gNumberedOverrideHobGuid, &hob)); r != nullptr;
       r = static_cast<OVERRIDE_RECORD*>(LocateNextGuidHob(PeiServices, &gNumberedOverrideHobGuid, &hob))) {
    // A record whose capacity its HOB cannot hold is not one this service made.
    UINTN payload = GuidHobPayloadSize(hob);
    // The order matters: the first test keeps the subtraction from wrapping below zero.
    if (payload < sizeof(OVERRIDE_RECORD) || r->Capacity > payload - sizeof(OVERRIDE_RECORD) ||
        r->DataSize > r->Capacity)
      continue;
    // Deleted records match too, so callers must test OVERRIDE_DELETED. Records replaced by a
    // bigger one stay in the HOB list without OVERRIDE_CURRENT and are passed over here.
    if ((r->Flags & OVERRIDE_CURRENT) != 0 && r->Id == Id && CompareGuid(&r->VendorGuid, Guid)) return r;
  }
  return nullptr;
}

OVERRIDE_RECORD* CreateOverride(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, const EFI_GUID* Guid, UINT32 Capacity) {
  // The HOB's length is 16 bits: a larger record would be made short and overrun by the copy.
  if (Capacity > kOverrideMaxCapacity) return nullptr;
  // At the largest capacity the 24-byte GUID HOB header, the record and its data come to 0xFFF8,
  // the highest multiple of 8 that fits in 16 bits.
  UINTN payload = sizeof(OVERRIDE_RECORD) + Capacity;
  auto* r = static_cast<OVERRIDE_RECORD*>(AddGuidHob(PeiServices, &gNumberedOverrideHobGuid, payload));
  if (r == nullptr) return nullptr;
  ZeroMem(r, payload);
  CopyMem(&r->VendorGuid, const_cast<EFI_GUID*>(Guid), sizeof(EFI_GUID));
  r->Flags = OVERRIDE_CURRENT;
  r->Id = Id;
  r->Capacity = Capacity;
  return r;
}

// InitContext calls this while GetContext is still creating the context. Set may call GetContext
// again, which ends there because the context HOB already exists and is not set up twice. The mode
// holds even if the marker cannot be stored.
VOID EnterDefaultsMode(CONST EFI_PEI_SERVICES** PeiServices, NUMBERED_VARIABLE_CONTEXT* Context) {
  Context->DefaultsMode = 1;
  const UINT8 on = 1;
  NumberedVariableSet(PeiServices, kDefaultsModeMarkerId, &gDefaultsModeMarkerGuid, sizeof(on), &on);
}

EFI_STATUS EFIAPI NumberedVariableGet(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, CONST EFI_GUID* VendorGuid,
                                      UINT32* Size, VOID* Data) {
  if (VendorGuid == nullptr || Size == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  if (const CMOS_MAP_ENTRY* item = FindCmosItem(PeiServices, Id, VendorGuid)) {
    if (*Size < 1) {
      *Size = 1;
      return EFI_BUFFER_TOO_SMALL;
    }
    const CMOS_BANK* banks = CmosBankTableOf(PeiServices);
    if (banks == nullptr) return EFI_ACCESS_DENIED;
    *Size = 1;
    *static_cast<UINT8*>(Data) = CmosReadItem(PeiServices, banks, item);
    return EFI_SUCCESS;
  }
  if (OVERRIDE_RECORD* r = FindOverride(PeiServices, Id, VendorGuid)) {
    // A deleted record hides the values in the DVAR area and the database, so the search must stop
    // here.
    if ((r->Flags & OVERRIDE_DELETED) != 0) return EFI_NOT_FOUND;
    if (*Size < r->DataSize) {
      *Size = r->DataSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    CopyMem(Data, DataOf(r), r->DataSize);
    *Size = r->DataSize;
    return EFI_SUCCESS;
  }
  NUMBERED_VARIABLE_CONTEXT* c = GetContext(PeiServices);
  if (c == nullptr) return EFI_NOT_FOUND;
  if (c->DefaultsMode != 0) {
    EFI_STATUS s = DbFindItem(&c->Db, Id, VendorGuid, Size, Data);
    if (!EfiError(s)) return s;
  }
  EFI_STATUS s = (Id & kNumberedIdClassMask) == kNumberedIdFlagJournal ? FlagJournalGet(c, Id, VendorGuid, Size, Data)
                                                                       : DvarRead(c, Id, VendorGuid, Size, Data);
  // Only a missing value falls back to the database; a buffer that is too small is reported as it
  // is.
  if (s == EFI_NOT_FOUND) s = DbFindItem(&c->Db, Id, VendorGuid, Size, Data);
  return s;
}

EFI_STATUS EFIAPI NumberedVariableSet(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Id, CONST EFI_GUID* VendorGuid,
                                      UINT32 Size, CONST VOID* Data) {
  if (VendorGuid == nullptr || (Data == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  if (const CMOS_MAP_ENTRY* item = FindCmosItem(PeiServices, Id, VendorGuid)) {
    // CMOS items are one byte and cannot be deleted, so Size 0 is refused as well.
    if (Size != 1) return EFI_INVALID_PARAMETER;
    const CMOS_BANK* banks = CmosBankTableOf(PeiServices);
    if (banks == nullptr) return EFI_ACCESS_DENIED;
    CmosWriteItemInRange(PeiServices, banks, item, RangeHolding(banks, item->Bank, item->Offset),
                         *static_cast<const UINT8*>(Data));
    return EFI_SUCCESS;
  }
  if (Size > kOverrideMaxCapacity) return EFI_OUT_OF_RESOURCES;
  if (OVERRIDE_RECORD* r = FindOverride(PeiServices, Id, VendorGuid)) {
    if ((Id & kNumberedIdReadOnly) != 0) return EFI_ACCESS_DENIED;
    if (Size == 0) {
      if ((r->Flags & OVERRIDE_DELETED) != 0) return EFI_NOT_FOUND;
      // The record stays as a deletion mark; without it Get would go on to the stored value.
      r->DataSize = 0;
      r->Flags |= OVERRIDE_DELETED;
      return EFI_SUCCESS;
    }
    // Capacity does not shrink: a record made for 8 bytes takes 4 and later 8 in place, while 12
    // needs a new HOB.
    if (Size > r->Capacity) {
      // The new record exists before the old one stops being current, so a failure loses nothing.
      OVERRIDE_RECORD* bigger = CreateOverride(PeiServices, Id, VendorGuid, Size);
      if (bigger == nullptr) return EFI_OUT_OF_RESOURCES;
      bigger->Flags = UINT16(bigger->Flags | (r->Flags & OVERRIDE_IN_STORE));
      r->Flags = UINT16(r->Flags & ~OVERRIDE_CURRENT);
      r = bigger;
    }
    r->DataSize = Size;
    CopyMem(DataOf(r), const_cast<VOID*>(Data), Size);
    r->Flags = UINT16(r->Flags & ~OVERRIDE_DELETED);
    return EFI_SUCCESS;
  }
  NUMBERED_VARIABLE_CONTEXT* c = GetContext(PeiServices);
  // With no room and no buffer, a stored 4-byte value answers EFI_BUFFER_TOO_SMALL, which counts
  // as existing. The database is not probed, so deleting a value found only there gives
  // EFI_NOT_FOUND.
  UINT32 probeSize = 0;
  EFI_STATUS probe = DvarRead(c, Id, VendorGuid, &probeSize, nullptr);
  bool exists = probe != EFI_NOT_FOUND;
  // A read-only Id can be given a value once, while it has neither an override nor a stored value.
  if ((Id & kNumberedIdReadOnly) != 0 && (Size == 0 || exists)) return EFI_ACCESS_DENIED;
  if (Size == 0 && !exists) return EFI_NOT_FOUND;
  OVERRIDE_RECORD* r = CreateOverride(PeiServices, Id, VendorGuid, Size);
  if (r == nullptr) return EFI_OUT_OF_RESOURCES;
  if (exists) r->Flags |= OVERRIDE_IN_STORE;
  if (Size == 0) r->Flags |= OVERRIDE_DELETED;
  else {
    r->DataSize = Size;
    CopyMem(DataOf(r), const_cast<VOID*>(Data), Size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NumberedVariableEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  // Runs before the install so that the CMOS check is done when other modules first see the PPI. A
  // missing context does not stop the install.
  GetContext(PeiServices);
  return (*PeiServices)->InstallPpi(PeiServices, &kPpiDescriptor);
}
