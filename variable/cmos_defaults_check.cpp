// SPDX-License-Identifier: MIT
// The start-up check of CMOS: the banks' checksums, an optional platform verdict (the CMOS-good PPI)
// and the configuration-state byte. When they are not in order, CMOS is cleared, the database's
// defaults go into the CMOS-mapped items, the state byte says so, and the event is reported through
// the Status Code PPI, or, while that is not installed, by a notification once it is.
#include "core/primitives.h"
#include "pi/guids.h"
#include "pi/status_code.h"
#include "variable/defaults.h"
#include "variable/guid_hob.h"

namespace {

EFI_STATUS Report(CONST EFI_PEI_SERVICES** services, const EFI_PEI_PROGRESS_CODE_PPI* ppi) {
  return ppi->ReportStatusCode(services, EFI_ERROR_CODE, kCmosDefaultsLoadedCode, 0, nullptr, nullptr);
}

EFI_STATUS EFIAPI ReportWhenInstalled(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi) {
  if (Ppi == nullptr) return EFI_SUCCESS;
  return Report(const_cast<CONST EFI_PEI_SERVICES**>(PeiServices), static_cast<EFI_PEI_PROGRESS_CODE_PPI*>(Ppi));
}

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kReportNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    GuidPtr(gEfiPeiStatusCodePpiGuid), ReportWhenInstalled};

// The platform's verdict: TRUE without a CMOS-good PPI.
BOOLEAN PlatformSaysGood(CONST EFI_PEI_SERVICES** services) {
  VOID* ppi = nullptr;
  if (EfiError((*services)->LocatePpi(services, &gCmosGoodPpiGuid, 0, nullptr, &ppi)) || ppi == nullptr) return TRUE;
  auto* good = static_cast<const CMOS_GOOD_PPI*>(ppi);
  return good->IsCmosGood == nullptr || good->IsCmosGood(services) ? TRUE : FALSE;
}

VOID LoadDefaults(CONST EFI_PEI_SERVICES** services, const CMOS_BANK* banks, const DEFAULTS_DATABASE_VIEW* db) {
  CmosClearBanks(services, banks);
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  for (auto* d = static_cast<const CMOS_MAP_HOB_DATA*>(LocateGuidHob(services, &gCmosMapHobGuid, &hob)); d != nullptr;
       d = static_cast<const CMOS_MAP_HOB_DATA*>(LocateNextGuidHob(services, &gCmosMapHobGuid, &hob))) {
    if (GuidHobPayloadSize(hob) < sizeof(CMOS_MAP_HOB_DATA) || d->Map == 0) continue;
    auto* e = reinterpret_cast<const CMOS_MAP_ENTRY*>(UINTN(d->Map));
    for (UINTN i = 0; i < kCmosMaxMapEntries && e[i].Id != 0; ++i) {
      UINT8 value = 0;
      UINT32 size = 1;
      if (db != nullptr && !EfiError(DbFindItem(db, e[i].Id, &d->Vendor, &size, &value)))
        CmosWriteItem(services, banks, &e[i], value);
    }
  }
  if (const CMOS_MAP_ENTRY* state = FindCmosItem(services, kConfigStateId, &gErrorLogVendorGuid))
    CmosWriteItem(services, banks, state, CONFIG_STATE_DEFAULTS_LOADED);
}

}  // namespace

BOOLEAN CmosDefaultsCheck(CONST EFI_PEI_SERVICES** PeiServices, const DEFAULTS_DATABASE_VIEW* Database) {
  const CMOS_BANK* banks = CmosBankTableOf(PeiServices);
  if (banks == nullptr) return TRUE;
  UINT8 state = CONFIG_STATE_NORMAL;
  if (const CMOS_MAP_ENTRY* e = FindCmosItem(PeiServices, kConfigStateId, &gErrorLogVendorGuid))
    state = CmosReadItem(PeiServices, banks, e);
  if (CmosChecksumsValid(PeiServices, banks) && PlatformSaysGood(PeiServices)) {
    if (state == CONFIG_STATE_NORMAL || state == CONFIG_STATE_NORMAL_ALT) return TRUE;
    if (state == CONFIG_STATE_DEFAULTS_LOADED) return FALSE;
  }
  LoadDefaults(PeiServices, banks, Database);
  VOID* ppi = nullptr;
  if (!EfiError((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStatusCodePpiGuid, 0, nullptr, &ppi)) && ppi != nullptr)
    Report(PeiServices, static_cast<EFI_PEI_PROGRESS_CODE_PPI*>(ppi));
  else
    (*PeiServices)->NotifyPpi(PeiServices, &kReportNotify);
  return FALSE;
}
