// SPDX-License-Identifier: MIT
// The platform data publisher: six GUID HOBs of constants, then eight PPIs in one InstallPpi.
#include "variable/platform_data.h"

#include "core/primitives.h"
#include "pi/guids.h"
#include "variable/guid_hob.h"

namespace {

// Payloads of the data PPIs. Nothing in this image reads them; they are published unchanged.
constexpr UINT8 kZeroData[16] = {};
constexpr UINT8 kPairA[2] = {0x02, 0x0A};
constexpr UINT8 kPairB[2] = {0xFF, 0x00};

struct ITEM_VALUE {
  UINT16 Id;
  UINT16 Value;
};
struct ITEM_VALUES_RECORD {
  const UINT8* ZeroBytes;
  ITEM_VALUE Pairs[7];
};
// Numbered-variable Ids and small values, ended by {0, 0}.
constexpr ITEM_VALUES_RECORD kItemValues = {
    kZeroData,
    {{0x041C, 9}, {0x041D, 38}, {0x0434, 40}, {0xD010, 33}, {0xD020, 10}, {0xD082, 8}, {0, 0}},
};

constexpr UINT32 kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr EFI_PEI_PPI_DESCRIPTOR kPlatformPpis[] = {
    {kPpi, GuidPtr(gCmosBankHobGuid), nullptr},
    {kPpi, GuidPtr(gCmosMapHobGuid), nullptr},
    {kPpi, GuidPtr(gNumberedStoreMapHobGuid), nullptr},
    {kPpi, GuidPtr(gDefaultsDatabaseHobGuid), nullptr},
    {kPpi, GuidPtr(gPlatformZeroDataPpiGuid), const_cast<UINT8*>(kZeroData)},
    {kPpi, GuidPtr(gPlatformPairAPpiGuid), const_cast<UINT8*>(kPairA)},
    {kPpi, GuidPtr(gPlatformPairBPpiGuid), const_cast<UINT8*>(kPairB)},
    {kPpi | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gPlatformItemValuesPpiGuid),
     const_cast<ITEM_VALUES_RECORD*>(&kItemValues)},
};

template <typename T>
void Publish(CONST EFI_PEI_SERVICES** services, const EFI_GUID& guid, const T& payload) {
  VOID* p = AddGuidHob(services, &guid, sizeof(T));
  if (p != nullptr) CopyMem(p, const_cast<T*>(&payload), sizeof(T));
}

UINT32 Address(const VOID* p) { return UINT32(UINTN(p)); }

}  // namespace

EFI_STATUS EFIAPI PlatformDataEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices) {
  Publish(PeiServices, gCmosBankHobGuid, CMOS_BANK_HOB_DATA{Address(CmosBankTable), 0});
  Publish(PeiServices, gCmosMapHobGuid, CMOS_MAP_HOB_DATA{gErrorLogVendorGuid, Address(CmosMapTable), 0});
  Publish(PeiServices, gNumberedStoreMapHobGuid, kNumberedStoreMap);
  // The flash region HOB repeats the map, then two regions; its last 16 bytes are left as created.
  if (VOID* p = AddGuidHob(PeiServices, &gFlashRegionHobGuid, sizeof(FLASH_REGION_HOB_DATA))) {
    auto* d = static_cast<FLASH_REGION_HOB_DATA*>(p);
    d->Map = kNumberedStoreMap;
    d->RegionCount = 2;
    d->Region[0] = kVariableStoreRegion;
    d->Region[1] = kSecondFlashRegion;
  }
  if (const VOID* db = PlatformDefaultsDatabase())
    Publish(PeiServices, gDefaultsDatabaseHobGuid, DEFAULTS_DATABASE_HOB_DATA{Address(db), 0});
  Publish(PeiServices, gPlatformBaseHobGuid, PLATFORM_BASE_HOB_DATA{Address(PlatformBaseRecord), 0});
  return (*PeiServices)->InstallPpi(PeiServices, kPlatformPpis);
}
