// SPDX-License-Identifier: MIT
// The CMOS manager record: its creation and hooks, the two init-list entries, the status word with
// its persistent copies, buffer mode, the manager dword and the status report.
#include "platform/cmos/cmos_manager.h"

#include "core/primitives.h"
#include "pi/guids.h"
#include "platform/cmos/cmos_io.h"
#include "platform/cmos/cmos_private.h"
#include "variable/guid_hob.h"

namespace {

constexpr UINT32 kPpiFlags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// Register 0x0E mirrors two status bits for the later phases.
constexpr UINT8 kMirrorBadChecksum = 0x40;
constexpr UINT8 kMirrorPowerLoss = 0x80;

// The status bits that also live in CMOS (register 0x48) while the battery is good.
struct PERSISTENT_COPY {
  UINT32 Bit;
  UINT16 Token;
};
constexpr PERSISTENT_COPY kPersistentCopies[] = {
    {CMOS_STATUS_POWER_LOSS, kCmosPowerLossToken},
    {CMOS_STATUS_BAD_CHECKSUM, kCmosBadChecksumToken},
    {CMOS_STATUS_DEFAULTS_LOADED, kCmosDefaultsLoadedToken},
    {CMOS_STATUS_FIRST_BOOT, kCmosFirstBootToken},
};

bool Has(const CMOS_MANAGER* m, UINT32 bits) { return (m->CmosStatus & bits) != 0; }

// The descriptors inside the record: at offsets 0x38 and 0x44 of a pool block, so 4-byte aligned.
EFI_PEI_PPI_DESCRIPTOR* ManagerDescriptor(CMOS_MANAGER* m) {
  return reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(reinterpret_cast<UINT8*>(m) +
                                                   KEEL_OFFSET_OF(CMOS_MANAGER, PpiDescriptor));
}
EFI_PEI_PPI_DESCRIPTOR* MarkerDescriptor(CMOS_MANAGER* m) {
  return reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(reinterpret_cast<UINT8*>(m) +
                                                   KEEL_OFFSET_OF(CMOS_MANAGER, MemoryPpiDescriptor));
}

void SyncHob(CMOS_MANAGER* m) {
  if (m->Hob != nullptr) static_cast<CMOS_MANAGER_HOB*>(m->Hob)->CmosStatus = m->CmosStatus;
}

// A set status bit is set in register 0x0E too; a cleared one is cleared there only once the record
// has no services pointer (never during PEI, so later phases still see what happened).
void MirrorRegisterE(CMOS_MANAGER* m, UINT32 bits, bool set) {
  UINT8 mirror = UINT8(((bits & CMOS_STATUS_BAD_CHECKSUM) != 0 ? kMirrorBadChecksum : 0) |
                       ((bits & CMOS_STATUS_POWER_LOSS) != 0 ? kMirrorPowerLoss : 0));
  if (mirror == 0) return;
  UINT8 value;
  if (EfiError(CmosReadValue(m, kRtcRegisterE, &value))) return;
  if (set)
    value |= mirror;
  else if (m->PeiServices == nullptr)
    value &= UINT8(~mirror);
  CmosWriteValue(m, kRtcRegisterE, value);
}

BOOLEAN PpiPresent(CONST EFI_PEI_SERVICES** services, const EFI_GUID& guid, VOID** ppi) {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* found = nullptr;
  if (EfiError((*services)->LocatePpi(services, &guid, 0, &descriptor, &found))) return FALSE;
  if (ppi != nullptr) *ppi = found;
  return TRUE;
}

void Fill(CMOS_MANAGER* m, CONST EFI_PEI_SERVICES** services) {
  m->PeiServices = services;
  m->CmosReadValue = CmosReadValue;
  m->CmosWriteValue = CmosWriteValue;
  m->FindByteToken = FindByteToken;
  m->GetStatusReport = GetStatusReport;
  m->GetTime = GetTime;
  m->SetTime = SetTime;
  m->InstallManagerPpi = InstallManagerPpi;
  m->GetValidManager = GetValidManager;
  m->PpiGuid = gCmosManagerPpiGuid;
  m->FirstRegister = kCmosFirstManaged;
  m->LastRegister = kCmosLastManaged;
  m->TokenTable = const_cast<CMOS_TOKEN*>(CmosTokenTable);
  m->TokenCount = kCmosTokenCount;
  m->DefaultsTable = const_cast<CMOS_DEFAULT*>(CmosDefaultsTable);
  m->DefaultsCount = kCmosDefaultsCount;
  m->UnsummedList = const_cast<UINT16*>(CmosUnsummedList);
  m->UnsummedCount = kCmosUnsummedCount;
  m->NoDefaultList = const_cast<UINT16*>(CmosNoDefaultList);
  m->NoDefaultCount = kCmosNoDefaultCount;
  m->SetBufferMode = SetBufferMode;
  m->CmosComputeChecksum = CmosComputeChecksum;
  m->CmosReadChecksum = CmosReadChecksum;
  m->CmosWriteChecksum = CmosWriteChecksum;
  m->CmosLoadDefaults = CmosLoadDefaults;
  m->SetStatus = SetStatus;
  m->ClearStatus = ClearStatus;
  m->TestAllStatus = TestAllStatus;
  m->TestAnyStatus = TestAnyStatus;
  m->WriteManagerDword = WriteManagerDword;
  m->ReadManagerDword = ReadManagerDword;
  *ManagerDescriptor(m) = {kPpiFlags, GuidPtr(gCmosManagerPpiGuid), m};
}

// After the move the record is the foundation's copy in permanent memory, but a defaults table it
// had copied into the old HOB list is still named by its old address: it is found again by name in
// the list that moved. A table that is neither there nor a copy is replaced by the constant one.
void FollowDefaultsTable(CMOS_MANAGER* m) {
  UINTN bytes = UINTN(m->DefaultsCount) * sizeof(CMOS_DEFAULT);
  if (CmosInHobList(m->PeiServices, m->DefaultsTable, bytes)) return;
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  VOID* found = nullptr;
  for (VOID* p = LocateGuidHob(m->PeiServices, &gCmosDefaultsBufferHobGuid, &hob); p != nullptr;
       p = LocateNextGuidHob(m->PeiServices, &gCmosDefaultsBufferHobGuid, &hob))
    if (GuidHobPayloadSize(hob) >= bytes) found = p;  // the latest copy is the one in use
  if (found != nullptr) {
    m->DefaultsTable = static_cast<CMOS_DEFAULT*>(found);
    return;
  }
  m->DefaultsTable = const_cast<CMOS_DEFAULT*>(CmosDefaultsTable);
  m->DefaultsCount = kCmosDefaultsCount;  // the count must describe the table now in use
}

// Copies Count two-byte entries into a HOB table of Room entries, the rest zero.
template <typename T>
void CopyTable(T* to, UINT32 room, const T* from, UINT16 count) {
  ZeroMem(to, room * sizeof(T));
  if (from != nullptr) CopyMem(to, const_cast<T*>(from), UINTN(count) * sizeof(T));
}

void BuildManagerHob(CMOS_MANAGER* m, CONST EFI_PEI_SERVICES** services) {
  // The HOB has fixed room for each table; a record whose tables outgrew it keeps them where they are.
  if (m->TokenCount > kCmosHobTokenRoom || m->DefaultsCount > kCmosHobDefaultsRoom ||
      m->UnsummedCount > kCmosHobUnsummedRoom || m->NoDefaultCount > kCmosHobNoDefaultRoom)
    return;
  VOID* at = nullptr;
  if (EfiError((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(CMOS_MANAGER_HOB), &at)) ||
      at == nullptr)
    return;
  auto* hob = static_cast<CMOS_MANAGER_HOB*>(at);
  hob->Header.Name = gCmosManagerHobGuid;
  m->Hob = hob;
  hob->CmosStatus = m->CmosStatus;
  UINT16 checksum;
  hob->Checksum = EfiError(CmosReadChecksum(m, &checksum)) ? m->LastChecksum : checksum;
  hob->FirstRegister = m->FirstRegister;
  hob->LastRegister = m->LastRegister;
  hob->TokenCount = m->TokenCount;
  CopyTable(hob->Tokens, kCmosHobTokenRoom, m->TokenTable, m->TokenCount);
  hob->DefaultsCount = m->DefaultsCount;
  CopyTable(hob->Defaults, kCmosHobDefaultsRoom, m->DefaultsTable, m->DefaultsCount);
  hob->UnsummedCount = m->UnsummedCount;
  CopyTable(hob->Unsummed, kCmosHobUnsummedRoom, m->UnsummedList, m->UnsummedCount);
  hob->NoDefaultCount = m->NoDefaultCount;
  CopyTable(hob->NoDefault, kCmosHobNoDefaultRoom, m->NoDefaultList, m->NoDefaultCount);
  m->TokenTable = hob->Tokens;
  m->DefaultsTable = hob->Defaults;
  m->UnsummedList = hob->Unsummed;
  m->NoDefaultList = hob->NoDefault;
  *MarkerDescriptor(m) = {kPpiFlags, GuidPtr(gCmosManagerInMemoryPpiGuid), nullptr};
  (*services)->InstallPpi(services, MarkerDescriptor(m));
}

}  // namespace

// ---- Defaults buffer ---------------------------------------------------------------------------------

BOOLEAN CmosInHobList(CONST EFI_PEI_SERVICES** PeiServices, const VOID* Table, UINTN Bytes) {
  if (PeiServices == nullptr || Table == nullptr) return FALSE;
  VOID* list = nullptr;
  if (EfiError((*PeiServices)->GetHobList(PeiServices, &list)) || list == nullptr) return FALSE;
  auto* phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  UINT64 start = reinterpret_cast<UINTN>(list), end = phit->EfiFreeMemoryBottom, at = reinterpret_cast<UINTN>(Table);
  return at >= start && at <= end && Bytes <= end - at;
}

EFI_STATUS CmosEnsureWritableDefaults(CMOS_MANAGER* Manager) {
  UINTN bytes = UINTN(Manager->DefaultsCount) * sizeof(CMOS_DEFAULT);
  if (CmosInHobList(Manager->PeiServices, Manager->DefaultsTable, bytes)) return EFI_SUCCESS;
  if (Manager->PeiServices == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* copy = static_cast<CMOS_DEFAULT*>(AddGuidHob(Manager->PeiServices, &gCmosDefaultsBufferHobGuid, bytes));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Manager->DefaultsTable != nullptr)
    CopyMem(copy, Manager->DefaultsTable, bytes);
  else
    ZeroMem(copy, bytes);
  Manager->DefaultsTable = copy;
  return EFI_SUCCESS;
}

// ---- Status ------------------------------------------------------------------------------------------

VOID EFIAPI SetStatus(CMOS_MANAGER* Manager, UINT32 Bits) {
  if (Manager == nullptr) return;
  Manager->CmosStatus |= Bits;
  if (Has(Manager, CMOS_STATUS_BATTERY_GOOD))
    for (const PERSISTENT_COPY& c : kPersistentCopies)
      if ((Bits & c.Bit) != 0) CmosWriteValue(Manager, c.Token, 1);
  SyncHob(Manager);
  MirrorRegisterE(Manager, Bits, true);
}

VOID EFIAPI ClearStatus(CMOS_MANAGER* Manager, UINT32 Bits) {
  if (Manager == nullptr) return;
  Manager->CmosStatus &= ~Bits;
  SyncHob(Manager);
  MirrorRegisterE(Manager, Bits, false);
}

BOOLEAN EFIAPI TestAllStatus(CMOS_MANAGER* Manager, UINT32 Bits) {
  return Manager != nullptr && (Manager->CmosStatus & Bits) == Bits;
}

BOOLEAN EFIAPI TestAnyStatus(CMOS_MANAGER* Manager, UINT32 Bits) {
  return Manager != nullptr && (Manager->CmosStatus & Bits) != 0;
}

// ---- Operations --------------------------------------------------------------------------------------

CMOS_MANAGER* EFIAPI GetValidManager(CMOS_MANAGER* Manager) {
  return Manager != nullptr && Has(Manager, CMOS_STATUS_INITIALISED) ? Manager : nullptr;
}

EFI_STATUS EFIAPI InstallManagerPpi(CMOS_MANAGER* Manager) {
  if (Manager == nullptr || Manager->PeiServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = (*Manager->PeiServices)->InstallPpi(Manager->PeiServices, ManagerDescriptor(Manager));
  if (EfiError(status)) {
    SetStatus(Manager, CMOS_STATUS_INSTALL_FAILED);
    ClearStatus(Manager, CMOS_STATUS_PPI_INSTALLED);
  } else {
    SetStatus(Manager, CMOS_STATUS_PPI_INSTALLED);
  }
  return status;
}

EFI_STATUS EFIAPI SetBufferMode(CMOS_MANAGER* Manager, UINT32 Flags) {
  if (Manager == nullptr) return EFI_INVALID_PARAMETER;
  if ((Flags & CMOS_BUFFER_ENTER) != 0 && (Flags & CMOS_BUFFER_LEAVE) != 0) return EFI_INVALID_PARAMETER;
  if ((Flags & CMOS_BUFFER_ENTER) != 0 && !Has(Manager, CMOS_STATUS_BUFFERED)) {
    // Buffered writes go to the table in use, so it must be a copy in memory, never the constant
    // table in flash (one write into the flash window takes the part out of read-array mode).
    EFI_STATUS status = CmosEnsureWritableDefaults(Manager);
    if (EfiError(status)) return status;
    SetStatus(Manager, CMOS_STATUS_BUFFERED);
    UINT16 sum;
    CmosComputeChecksum(Manager, &sum);
    Manager->LastChecksum = sum;
    CmosWriteChecksum(Manager, sum);
  }
  if ((Flags & CMOS_BUFFER_LEAVE) != 0) ClearStatus(Manager, CMOS_STATUS_BUFFERED);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteManagerDword(CMOS_MANAGER* Manager, UINT32 Value) {
  if (Manager == nullptr) return EFI_INVALID_PARAMETER;
  if (Value == 0) Value = UINT32(reinterpret_cast<UINTN>(GetValidManager(Manager)));
  if (!Has(Manager, CMOS_STATUS_BATTERY_GOOD)) return EFI_DEVICE_ERROR;
  for (UINT16 i = 0; i < 4; ++i) {
    UINT8 byte = UINT8(Value >> (24 - 8 * i));
    EFI_STATUS status = CmosAccessHardware(Manager, kCmosWrite, UINT16(kCmosManagerDwordRegister + i), 0xFF, &byte);
    if (EfiError(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadManagerDword(CMOS_MANAGER* Manager, UINT32* Value) {
  if (Manager == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  if (!Has(Manager, CMOS_STATUS_BATTERY_GOOD)) return EFI_DEVICE_ERROR;
  UINT32 value = 0;
  for (UINT16 i = 0; i < 4; ++i) {
    UINT8 byte;
    EFI_STATUS status = CmosAccessHardware(Manager, kCmosRead, UINT16(kCmosManagerDwordRegister + i), 0, &byte);
    if (EfiError(status)) return status;
    value = (value << 8) | byte;
  }
  *Value = value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetStatusReport(CMOS_MANAGER* Manager, CMOS_STATUS_REPORT* Report) {
  if (Manager == nullptr || Report == nullptr) return EFI_INVALID_PARAMETER;
  Report->RegisterE = kRtcRegisterE;
  Report->ValueE = 0;
  CmosReadValue(Manager, kRtcRegisterE, &Report->ValueE);
  Report->RegisterD = kRtcRegisterD;
  Report->ValueD = 0;
  CmosReadValue(Manager, kRtcRegisterD, &Report->ValueD);
  UINT8 flags = UINT8(Report->Flags & CMOS_REPORT_CALLER_BITS);
  if (Has(Manager, CMOS_STATUS_BUFFERED)) flags |= CMOS_REPORT_BUFFERED;
  bool batteryGood = Has(Manager, CMOS_STATUS_BATTERY_GOOD);
  if (!batteryGood) flags |= CMOS_REPORT_BATTERY_BAD;
  // Bits 2-5 in the order of the persistent copies; from CMOS while the battery keeps it, else (or
  // when the copy cannot be read, as in buffer mode) from the status word.
  for (UINT32 i = 0; i < sizeof(kPersistentCopies) / sizeof(kPersistentCopies[0]); ++i) {
    UINT8 bit = 0;
    if (!batteryGood || EfiError(CmosReadValue(Manager, kPersistentCopies[i].Token, &bit)))
      bit = Has(Manager, kPersistentCopies[i].Bit) ? 1 : 0;
    if (bit != 0) flags |= UINT8(CMOS_REPORT_POWER_LOSS << i);
  }
  Report->Flags = flags;
  return EFI_SUCCESS;
}

// ---- Creation and the init-list entries --------------------------------------------------------------

CMOS_MANAGER* CreateCmosManager(CONST EFI_PEI_SERVICES** PeiServices) {
  VOID* existing = nullptr;
  if (PpiPresent(PeiServices, gCmosManagerPpiGuid, &existing) && existing != nullptr) {
    auto* m = static_cast<CMOS_MANAGER*>(existing);
    SetStatus(m, CMOS_STATUS_EXISTED);
    return m;
  }
  VOID* block = nullptr;
  if (EfiError((*PeiServices)->AllocatePool(PeiServices, sizeof(CMOS_MANAGER), &block)) || block == nullptr)
    return nullptr;
  ZeroMem(block, sizeof(CMOS_MANAGER));
  auto* m = static_cast<CMOS_MANAGER*>(block);
  Fill(m, PeiServices);
  SetStatus(m, CMOS_STATUS_INITIALISED);
  if (PpiPresent(PeiServices, gEfiPeiMemoryDiscoveredPpiGuid, nullptr))
    SetStatus(m, CMOS_STATUS_MEMORY);
  else
    ClearStatus(m, CMOS_STATUS_MEMORY);
  for (UINT32 i = 0; i < kCmosPlatformHookCount; ++i) {
    const CMOS_HOOK& hook = CmosPlatformHooks[i];
    if (hook.Test(PeiServices))
      SetStatus(m, hook.Bit);
    else if (hook.ClearWhenFalse)
      ClearStatus(m, hook.Bit);
  }
  SetStatus(m, CMOS_STATUS_LOAD_ON_BAD);
  UINT16 sum;
  CmosComputeChecksum(m, &sum);
  m->LastChecksum = sum;
  if (CmosPowerGoodHook(PeiServices))
    ClearStatus(m, CMOS_STATUS_POWER_LOSS);
  else
    SetStatus(m, CMOS_STATUS_POWER_LOSS);
  return m;
}

EFI_STATUS EFIAPI CmosManagerPreMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  CMOS_MANAGER* m = CreateCmosManager(PeiServices);
  if (m == nullptr || !Has(m, CMOS_STATUS_INITIALISED)) return EFI_UNSUPPORTED;
  if (Has(m, CMOS_STATUS_EXISTED)) return EFI_SUCCESS;
  bool batteryGood = Has(m, CMOS_STATUS_BATTERY_GOOD);
  if (batteryGood && Has(m, CMOS_STATUS_BSP)) {
    if (TestAllStatus(m, CMOS_STATUS_FIRST_BOOT | CMOS_STATUS_LOAD_ON_FIRST_BOOT)) CmosLoadDefaults(m);
    WriteManagerDword(m, 0);
  }
  // Contents that cannot be trusted are replaced: by defaults in the hardware while the battery holds
  // them, otherwise by the defaults buffer. A dead battery always means the buffer, whatever the
  // checksum happens to read.
  if (Has(m, CMOS_STATUS_BAD_CHECKSUM | CMOS_STATUS_POWER_LOSS) || !batteryGood) {
    if (batteryGood && Has(m, CMOS_STATUS_LOAD_ON_BAD)) {
      CmosLoadDefaults(m);
      SetBufferMode(m, CMOS_BUFFER_LEAVE);
    } else {
      SetBufferMode(m, CMOS_BUFFER_ENTER);
    }
  }
  InstallManagerPpi(m);
  return Has(m, CMOS_STATUS_PPI_INSTALLED) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CmosManagerPostMemEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  EFI_STATUS status = (*PeiServices)->LocatePpi(PeiServices, &gCmosManagerPpiGuid, 0, &descriptor, &ppi);
  if (EfiError(status)) return status;
  if (ppi == nullptr) return EFI_NOT_FOUND;
  auto* m = static_cast<CMOS_MANAGER*>(ppi);
  m->PeiServices = PeiServices;
  FollowDefaultsTable(m);
  WriteManagerDword(m, UINT32(reinterpret_cast<UINTN>(m)));
  SetStatus(m, CMOS_STATUS_MEMORY);
  if (m->Hob == nullptr) BuildManagerHob(m, PeiServices);
  return status;
}
