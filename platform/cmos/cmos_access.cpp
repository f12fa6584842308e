// SPDX-License-Identifier: MIT
// CMOS access: the access table and its two routines, values by register or token, the hardware and
// buffer paths with the checksum kept current, the checksum itself and the loading of defaults.
#include "platform/cmos/cmos_io.h"
#include "platform/cmos/cmos_manager.h"
#include "platform/cmos/cmos_private.h"

namespace {

// The last register the access table can name; Ids from here to 0x0FFF are refused as not found.
constexpr UINT16 kCmosLastClockId = 0x0E;

bool Has(const CMOS_MANAGER* m, UINT32 bits) { return (m->CmosStatus & bits) != 0; }

bool Summed(const CMOS_MANAGER* m, UINT16 reg) {
  return !CmosListed(m->UnsummedList, m->UnsummedCount, reg) && !CmosListed(m->NoDefaultList, m->NoDefaultCount, reg);
}

// The field a token names, checked: 1 to 8 bits that lie inside one byte.
bool TokenField(CMOS_TOKEN token, UINT8* mask) {
  UINT8 width = CmosTokenWidth(token), position = CmosTokenPosition(token);
  if (width == 0 || width > 8 || position + width > 8) return false;
  *mask = UINT8(0xFFu >> (8 - width));
  return true;
}

// Id as listed in the token table (from entry 1).
bool TokenListed(const CMOS_MANAGER* m, UINT16 id) {
  if (m->TokenTable == nullptr) return false;
  for (UINT16 i = 1; i < m->TokenCount; ++i)
    if (m->TokenTable[i] == id) return true;
  return false;
}

// The checksum after `reg` changes from `before` to `after`: summed registers leave the new sum in
// *sum and mark it dirty; the others clear the mark.
void ChecksumUpdate(CMOS_MANAGER* m, UINT16 reg, UINT8 before, UINT8 after, UINT16* sum) {
  if (!Summed(m, reg)) {
    ClearStatus(m, CMOS_STATUS_CHECKSUM_DIRTY);
    return;
  }
  UINT16 stored;
  if (EfiError(CmosReadChecksum(m, &stored))) {
    ClearStatus(m, CMOS_STATUS_CHECKSUM_DIRTY);  // nothing sound to update
    return;
  }
  *sum = UINT16(stored + after - before);
  SetStatus(m, CMOS_STATUS_CHECKSUM_DIRTY);
}

// After a write: stores the updated checksum when the write changed a summed register.
void WriteDirtyChecksum(CMOS_MANAGER* m, UINT16 sum) {
  if (Has(m, CMOS_STATUS_NO_CHECKSUM_UPDATE) || !Has(m, CMOS_STATUS_CHECKSUM_DIRTY)) return;
  SetStatus(m, CMOS_STATUS_NO_CHECKSUM_UPDATE);
  CmosWriteChecksum(m, sum);
  ClearStatus(m, CMOS_STATUS_NO_CHECKSUM_UPDATE);
}

// The buffer path: the register's entry of the defaults table in use.
EFI_STATUS BufferAccess(CMOS_MANAGER* m, UINT32 direction, UINT16 reg, UINT8 mask, UINT8* data) {
  if (reg < kCmosFirstManaged || reg > kCmosLastManaged) return EFI_INVALID_PARAMETER;
  UINT16 n = CmosDefaultsIndex(m, reg);
  if (n == 0 || m->DefaultsTable == nullptr) return EFI_NOT_FOUND;  // no default, so no buffer entry
  UINT8 current = m->DefaultsTable[n].Value;
  if (direction == kCmosRead) {
    *data = current;
    return EFI_SUCCESS;
  }
  // The table in use may still be the constant one (the buffered bit set from outside): it is never
  // written; the write goes to a copy.
  EFI_STATUS status = CmosEnsureWritableDefaults(m);
  if (EfiError(status)) return status;
  UINT8 updated = UINT8((current & ~mask) | *data);
  UINT16 sum = 0;
  if (!Has(m, CMOS_STATUS_NO_CHECKSUM_UPDATE)) ChecksumUpdate(m, reg, current, updated, &sum);
  m->DefaultsTable[n].Value = updated;
  WriteDirtyChecksum(m, sum);
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN CmosListed(const UINT16* List, UINT16 Count, UINT16 Register) {
  if (List == nullptr) return FALSE;
  // The lists are in ascending order: a bisection of entries 1 to Count - 1. Every register of the
  // managed range is looked up in both lists for each checksum, so this is the manager's inner loop.
  UINT32 low = 1, high = Count;
  while (low < high) {
    UINT32 mid = low + (high - low) / 2;
    if (List[mid] == Register) return TRUE;
    if (List[mid] < Register)
      low = mid + 1;
    else
      high = mid;
  }
  return FALSE;
}

UINT16 CmosDefaultsIndex(const CMOS_MANAGER* Manager, UINT16 Register) {
  if (Register < Manager->FirstRegister || Register > Manager->LastRegister) return 0;
  if (CmosListed(Manager->NoDefaultList, Manager->NoDefaultCount, Register)) return 0;
  UINT32 n = 1;
  for (UINT32 reg = Manager->FirstRegister; reg < Register; ++reg)
    if (!CmosListed(Manager->NoDefaultList, Manager->NoDefaultCount, UINT16(reg))) ++n;
  return n < Manager->DefaultsCount ? UINT16(n) : 0;  // a short table has no entry for it
}

// ---- The access table ---------------------------------------------------------------------------------

EFI_STATUS RtcAccess(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Direction, UINT16 Register, UINT8* Data) {
  if (Register > 0x7F || Data == nullptr) return EFI_INVALID_PARAMETER;
  // The time registers change during an update cycle; a bounded wait, then the read goes ahead.
  if (Direction == kCmosRead && Register <= kRtcLastTimeRegister) RtcWaitUpdateDone();
  UINT8 index = UINT8(Register) | kRtcNmiDisable;
  if (Direction == kCmosRead)
    *Data = CmosIndexRead8(kRtcIndexPort, kRtcDataPort, index);
  else
    CmosIndexWrite8(kRtcIndexPort, kRtcDataPort, index, *Data);
  return EFI_SUCCESS;
}

EFI_STATUS UpperCmosAccess(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Direction, UINT16 Register, UINT8* Data) {
  if (Register < 0x80 || Register > 0xFF || Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Direction == kCmosRead)
    *Data = CmosIndexRead8(kUpperCmosIndexPort, kUpperCmosDataPort, UINT8(Register));
  else
    CmosIndexWrite8(kUpperCmosIndexPort, kUpperCmosDataPort, UINT8(Register), *Data);
  return EFI_SUCCESS;
}

EFI_STATUS CmosAccessTableWalk(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Direction, UINT16 Register,
                               UINT8* Data) {
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 1; i < kCmosAccessTableCount; ++i) {
    const CMOS_ACCESS_ENTRY& e = CmosAccessTable[i];
    if (Register < e.Low || Register > e.High) continue;
    if (e.Routine != nullptr) return e.Routine(PeiServices, Direction, Register, Data);
    if (e.IndexPort != 0 && e.DataPort != 0) {
      if (Direction == kCmosRead)
        *Data = CmosIndexRead8(e.IndexPort, e.DataPort, UINT8(Register));
      else
        CmosIndexWrite8(e.IndexPort, e.DataPort, UINT8(Register), *Data);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- Registers and tokens -------------------------------------------------------------------------

EFI_STATUS CmosAccessHardware(CMOS_MANAGER* Manager, UINT32 Direction, UINT16 Register, UINT8 Mask, UINT8* Data) {
  if (Manager == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 current;
  EFI_STATUS status = CmosAccessTableWalk(Manager->PeiServices, kCmosRead, Register, &current);
  if (EfiError(status)) return status;
  if (Direction == kCmosRead) {
    *Data = current;
    return EFI_SUCCESS;
  }
  UINT8 updated = UINT8((current & ~Mask) | *Data);
  UINT16 sum = 0;
  if (!Has(Manager, CMOS_STATUS_NO_CHECKSUM_UPDATE)) ChecksumUpdate(Manager, Register, current, updated, &sum);
  status = CmosAccessTableWalk(Manager->PeiServices, kCmosWrite, Register, &updated);
  if (EfiError(status)) return status;
  WriteDirtyChecksum(Manager, sum);
  return EFI_SUCCESS;
}

EFI_STATUS CmosAccessRegister(CMOS_MANAGER* Manager, UINT32 Direction, UINT16 Register, UINT8 Mask, UINT8* Data) {
  if (Manager == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  bool hardware = !Has(Manager, CMOS_STATUS_BUFFERED) ||
                  ((Manager->CmosStatus & (CMOS_STATUS_BATTERY_GOOD | CMOS_STATUS_KEEP_UNSUMMED)) ==
                       (CMOS_STATUS_BATTERY_GOOD | CMOS_STATUS_KEEP_UNSUMMED) &&
                   CmosListed(Manager->UnsummedList, Manager->UnsummedCount, Register));
  if (hardware) return CmosAccessHardware(Manager, Direction, Register, Mask, Data);
  return BufferAccess(Manager, Direction, Register, Mask, Data);
}

EFI_STATUS EFIAPI CmosReadValue(CMOS_MANAGER* Manager, UINT16 Id, UINT8* Data) {
  if (Manager == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Id <= kCmosLastClockId) return CmosAccessTableWalk(Manager->PeiServices, kCmosRead, Id, Data);
  if (Id < kCmosFirstTokenId) {
    if (!Has(Manager, CMOS_STATUS_BATTERY_GOOD)) return EFI_DEVICE_ERROR;
    return CmosAccessTableWalk(Manager->PeiServices, kCmosRead, Id, Data);
  }
  UINT8 mask;
  if (!TokenListed(Manager, Id) || !TokenField(Id, &mask)) return EFI_INVALID_PARAMETER;
  UINT8 value;
  EFI_STATUS status = CmosAccessRegister(Manager, kCmosRead, CmosTokenRegister(Id), 0, &value);
  if (EfiError(status)) return status;
  *Data = UINT8((value >> CmosTokenPosition(Id)) & mask);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CmosWriteValue(CMOS_MANAGER* Manager, UINT16 Id, UINT8 Value) {
  if (Manager == nullptr) return EFI_INVALID_PARAMETER;
  if (Id <= kCmosLastClockId) return CmosAccessTableWalk(Manager->PeiServices, kCmosWrite, Id, &Value);
  if (Id < kCmosFirstTokenId) {
    if (!Has(Manager, CMOS_STATUS_BATTERY_GOOD)) return EFI_DEVICE_ERROR;
    if (Id >= kCmosFirstManaged && Id <= 0xFF) return EFI_INVALID_PARAMETER;  // only through tokens
    return CmosAccessTableWalk(Manager->PeiServices, kCmosWrite, Id, &Value);
  }
  UINT8 mask;
  if (!TokenListed(Manager, Id) || !TokenField(Id, &mask) || (Value & ~mask) != 0) return EFI_INVALID_PARAMETER;
  UINT8 position = CmosTokenPosition(Id);
  UINT8 data = UINT8(Value << position);
  return CmosAccessRegister(Manager, kCmosWrite, CmosTokenRegister(Id), UINT8(mask << position), &data);
}

CMOS_TOKEN EFIAPI FindByteToken(CMOS_MANAGER* Manager, UINT16 Register) {
  if (Manager == nullptr || Manager->TokenTable == nullptr) return 0;
  for (UINT16 i = 1; i < Manager->TokenCount; ++i) {
    CMOS_TOKEN t = Manager->TokenTable[i];
    if (CmosTokenRegister(t) == Register) return CmosTokenWidth(t) == 8 ? t : 0;
  }
  return 0;
}

// ---- Checksum and defaults ------------------------------------------------------------------------

EFI_STATUS EFIAPI CmosReadChecksum(CMOS_MANAGER* Manager, UINT16* Value) {
  if (Manager == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 high, low;
  EFI_STATUS status = CmosReadValue(Manager, kCmosChecksumHighToken, &high);
  if (EfiError(status)) return status;
  status = CmosReadValue(Manager, kCmosChecksumLowToken, &low);
  if (EfiError(status)) return status;
  *Value = UINT16((high << 8) | low);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CmosWriteChecksum(CMOS_MANAGER* Manager, UINT16 Value) {
  if (Manager == nullptr) return EFI_INVALID_PARAMETER;
  if (Manager->Hob != nullptr) static_cast<CMOS_MANAGER_HOB*>(Manager->Hob)->Checksum = Value;
  // The checksum bytes are written without updating the checksum; a caller that had already stopped
  // the updates keeps them stopped.
  bool wasStopped = Has(Manager, CMOS_STATUS_NO_CHECKSUM_UPDATE);
  SetStatus(Manager, CMOS_STATUS_NO_CHECKSUM_UPDATE);
  EFI_STATUS low = CmosWriteValue(Manager, kCmosChecksumLowToken, UINT8(Value));
  EFI_STATUS high = CmosWriteValue(Manager, kCmosChecksumHighToken, UINT8(Value >> 8));
  if (!wasStopped) ClearStatus(Manager, CMOS_STATUS_NO_CHECKSUM_UPDATE);
  return EfiError(low) ? low : high;
}

EFI_STATUS EFIAPI CmosComputeChecksum(CMOS_MANAGER* Manager, UINT16* Sum) {
  if (Manager == nullptr || Sum == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 sum = 0;
  for (UINT32 reg = Manager->FirstRegister; reg <= Manager->LastRegister; ++reg) {
    if (!Summed(Manager, UINT16(reg))) continue;
    UINT8 value;
    if (!EfiError(CmosAccessRegister(Manager, kCmosRead, UINT16(reg), 0, &value))) sum = UINT16(sum + value);
  }
  UINT16 stored;
  // A stored checksum that cannot be read does not match.
  if (!EfiError(CmosReadChecksum(Manager, &stored)) && stored == sum)
    ClearStatus(Manager, CMOS_STATUS_BAD_CHECKSUM);
  else
    SetStatus(Manager, CMOS_STATUS_BAD_CHECKSUM);
  *Sum = sum;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CmosLoadDefaults(CMOS_MANAGER* Manager) {
  if (Manager == nullptr) return EFI_INVALID_PARAMETER;
  bool wasBuffered = Has(Manager, CMOS_STATUS_BUFFERED);
  ClearStatus(Manager, CMOS_STATUS_BUFFERED);  // defaults always go to the hardware
  SetStatus(Manager, CMOS_STATUS_NO_CHECKSUM_UPDATE);
  if (Has(Manager, CMOS_STATUS_FIRST_BOOT)) ClearStatus(Manager, CMOS_STATUS_BAD_CHECKSUM);

  bool failed = false;
  UINT32 n = 1;
  for (UINT32 reg = Manager->FirstRegister; reg <= Manager->LastRegister; ++reg) {
    // A register without a default has no entry; only one that needs an entry can find the table short.
    if (CmosListed(Manager->NoDefaultList, Manager->NoDefaultCount, UINT16(reg))) continue;
    if (n >= Manager->DefaultsCount || Manager->DefaultsTable == nullptr) {
      SetStatus(Manager, CMOS_STATUS_DEFAULTS_SHORT);
      break;
    }
    bool keep = (Manager->CmosStatus & (CMOS_STATUS_KEEP_UNSUMMED | CMOS_STATUS_BAD_CHECKSUM)) ==
                    (CMOS_STATUS_KEEP_UNSUMMED | CMOS_STATUS_BAD_CHECKSUM) &&
                CmosListed(Manager->UnsummedList, Manager->UnsummedCount, UINT16(reg));
    if (!keep) {
      UINT8 value = Manager->DefaultsTable[n].Value;
      if (EfiError(CmosAccessRegister(Manager, kCmosWrite, UINT16(reg), 0xFF, &value))) {
        failed = true;
        break;
      }
    }
    ++n;
  }

  EFI_STATUS result = EFI_UNSUPPORTED;
  if (!failed && !Has(Manager, CMOS_STATUS_DEFAULTS_SHORT)) {
    UINT16 sum;
    CmosComputeChecksum(Manager, &sum);
    Manager->LastChecksum = sum;
    CmosWriteChecksum(Manager, sum);
    ClearStatus(Manager, CMOS_STATUS_BAD_CHECKSUM);
    result = EFI_SUCCESS;
  }
  if (wasBuffered) SetStatus(Manager, CMOS_STATUS_BUFFERED);
  ClearStatus(Manager, CMOS_STATUS_NO_CHECKSUM_UPDATE);
  SetStatus(Manager, CMOS_STATUS_DEFAULTS_LOADED);
  return result;
}
