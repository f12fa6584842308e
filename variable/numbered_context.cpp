// SPDX-License-Identifier: MIT
// The numbered-variable service's context HOB: created on the first call, it keeps the DVAR areas in
// use, the view of the defaults database with its item index, and whether the start-up CMOS check
// put the service into defaults mode.
#include "core/primitives.h"
#include "pi/platform_data.h"
#include "platform/hw/hw.h"
#include "variable/defaults.h"
#include "variable/guid_hob.h"
#include "variable/numbered_variable.h"

namespace {

inline constexpr EFI_GUID kSetupGuid = EfiGuid(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1E53F3E36B20DA9);
constexpr CHAR16 kSetupName[] = u"Setup";

UINT8* Bytes(UINT32 address) { return reinterpret_cast<UINT8*>(UINTN(address)); }

// The item index follows the context record; its addresses are set again by every GetContext, so they
// stay right after the HOB list has moved into permanent memory.
VOID PointIndex(NUMBERED_VARIABLE_CONTEXT* c) {
  if (c->Db.IndexCount == 0) return;
  c->Db.IndexStart = UINT32(UINTN(c + 1));
  c->Db.IndexEnd = c->Db.IndexStart + c->Db.IndexCount * sizeof(NUMBERED_ITEM_INDEX);
}

// An area of the map, readable through the flash mapping; a range that is not all flash (or lies
// above 4 GiB) is no area: its descriptor keeps length 0.
VOID SetArea(DVAR_STORE_DESC* d, UINT64 address, UINT64 length) {
  ZeroMem(d, sizeof(*d));
  d->HeaderLength = kDvarHeaderLength;
  if (address > 0xFFFFFFFFull || length == 0 || length > 0x100000000ull - address) return;
  const VOID* mapped = hw::MapFlash(UINT32(address), UINT32(length));
  if (mapped == nullptr) return;
  d->Address = UINT32(address);
  d->Address2 = UINT32(UINTN(mapped));
  d->Length = UINT32(length);
}

}  // namespace

UINTN ContextPayloadSize(const VOID* Database) {
  if (Database == nullptr) return sizeof(NUMBERED_VARIABLE_CONTEXT);
  DEFAULTS_DATABASE_VIEW view = {};
  DbViewInit(&view, Database);
  if (!DbFindVariable(&view, kSetupName, &kSetupGuid)) return sizeof(NUMBERED_VARIABLE_CONTEXT);
  auto* var = reinterpret_cast<const DB_VARIABLE*>(UINTN(view.FoundVariable));
  UINT16 size = 0;
  CopyMem(&size, const_cast<UINT16*>(&var->DataSize), sizeof(size));
  return sizeof(NUMBERED_VARIABLE_CONTEXT) + sizeof(NUMBERED_ITEM_INDEX) + size;
}

VOID InitContext(CONST EFI_PEI_SERVICES** PeiServices, NUMBERED_VARIABLE_CONTEXT* Context, const VOID* Map,
                 const VOID* Database) {
  Context->StoreValid = Context->DefaultsMode = 0;
  if (Map != nullptr && Database != nullptr) {
    DbViewInit(&Context->Db, Database);
    if (DbFindVariable(&Context->Db, kSetupName, &kSetupGuid)) {
      auto* entry = reinterpret_cast<NUMBERED_ITEM_INDEX*>(Context + 1);
      entry->VariableIndex = UINT16(DbFoundVariableIndex(&Context->Db) & 0x1FFF);
      entry->DataOffset = 0;
      Context->Db.IndexCount = 1;
      Context->Db.State = DB_VIEW_SETUP_INDEXED;
      PointIndex(Context);
    } else {
      Context->Db.State = 0;
    }
    NUMBERED_STORE_MAP m;
    CopyMem(&m, const_cast<VOID*>(Map), sizeof(m));
    SetArea(&Context->Main, m.Main, m.MainLength);
    SetArea(&Context->Second, m.Second, m.SecondLength);
    if (DvarHeaderIs(Bytes(Context->Main.Address2), Context->Main.Length, DVAR_STATE_NORMAL)) {
      Context->StoreValid = 1;
    } else {
      SetArea(&Context->Main, m.MainBackup, m.MainLength);
      SetArea(&Context->Second, m.SecondBackup, m.SecondLength);
      Context->StoreValid = DvarHeaderIs(Bytes(Context->Main.Address2), Context->Main.Length, DVAR_STATE_NORMAL);
    }
    Context->Main.Length = DvarUsedLength(Bytes(Context->Main.Address2), Context->Main.Length);
  }
  DvarCursorStart(&Context->Cursor, &Context->Main);
  Context->GuidRecordCount = 0;
  if (!CmosDefaultsCheck(PeiServices, Context->Db.Database != 0 ? &Context->Db : nullptr))
    EnterDefaultsMode(PeiServices, Context);
}

NUMBERED_VARIABLE_CONTEXT* GetContext(CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  auto* c = static_cast<NUMBERED_VARIABLE_CONTEXT*>(LocateGuidHob(PeiServices, &gNumberedContextHobGuid, &hob));
  if (c != nullptr && GuidHobPayloadSize(hob) < sizeof(NUMBERED_VARIABLE_CONTEXT)) return nullptr;
  if (c == nullptr) {
    auto* db = static_cast<const DEFAULTS_DATABASE_HOB_DATA*>(LocateGuidHob(PeiServices, &gDefaultsDatabaseHobGuid, nullptr));
    if (db == nullptr || db->Database == 0) return nullptr;
    const VOID* database = reinterpret_cast<const VOID*>(UINTN(db->Database));
    UINTN size = ContextPayloadSize(database);
    c = static_cast<NUMBERED_VARIABLE_CONTEXT*>(AddGuidHob(PeiServices, &gNumberedContextHobGuid, size));
    if (c == nullptr) return nullptr;
    ZeroMem(c, size);
    c->PeiServices = UINT32(UINTN(PeiServices));
    const VOID* map = LocateGuidHob(PeiServices, &gNumberedStoreMapHobGuid, &hob);
    if (map != nullptr && GuidHobPayloadSize(hob) < sizeof(NUMBERED_STORE_MAP)) map = nullptr;
    InitContext(PeiServices, c, map, database);
    // The CMOS check may have made HOBs; the context stays where it was created.
  }
  c->PeiServices = UINT32(UINTN(PeiServices));
  c->Cursor.Area = UINT32(UINTN(&c->Main));
  c->Db.Ppi = UINT32(UINTN(NumberedVariablePpi()));
  c->Db.PeiServices = UINT32(UINTN(PeiServices));
  PointIndex(c);
  return c;
}
