// SPDX-License-Identifier: MIT
// The platform data publisher: its HOBs in order with their payloads, the eight PPIs, and what is left
// when HOB creation fails.
#include <gtest/gtest.h>

#include <cstring>

#include "core/depex.h"
#include "pi/fv.h"
#include "pi/platform_data.h"
#include "tests/support/core_record.h"
#include "tests/support/pei_double.h"
#include "variable/guid_hob.h"
#include "variable/platform_data.h"

namespace {

bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) { return std::memcmp(a, &b, 16) == 0; }

template <typename T>
T Payload(EFI_HOB_GENERIC_HEADER* h) {
  T v;
  std::memcpy(&v, reinterpret_cast<UINT8*>(h) + 24, sizeof(T));
  return v;
}

TEST(PlatformData, BuildsSixHobsInOrderThenInstallsEightPpis) {
  peitest::PeiDouble pei;
  EXPECT_EQ(PlatformDataEntry(nullptr, pei.Services()), EFI_SUCCESS);
  auto hobs = pei.Hobs();
  // The defaults database HOB is built only when the image carries a database.
  bool database = PlatformDefaultsDatabase() != nullptr;
  std::vector<const EFI_GUID*> want = {&gCmosBankHobGuid, &gCmosMapHobGuid, &gNumberedStoreMapHobGuid,
                                       &gFlashRegionHobGuid};
  if (database) want.push_back(&gDefaultsDatabaseHobGuid);
  want.push_back(&gPlatformBaseHobGuid);
  ASSERT_EQ(hobs.size(), want.size());
  for (size_t i = 0; i < hobs.size(); ++i)
    EXPECT_TRUE(SameGuid(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(hobs[i])->Name, *want[i])) << i;

  auto bank = Payload<CMOS_BANK_HOB_DATA>(hobs[0]);
  EXPECT_EQ(bank.BankTable, uint32_t(uintptr_t(CmosBankTable)));
  EXPECT_EQ(bank.Zero, 0u);
  auto map = Payload<CMOS_MAP_HOB_DATA>(hobs[1]);
  EXPECT_TRUE(SameGuid(&map.Vendor, gErrorLogVendorGuid));
  EXPECT_EQ(map.Map, uint32_t(uintptr_t(CmosMapTable)));
  // Numbered-store map: seven 64-bit values.
  const UINT64 storeMap[7] = {0x600000, 0x7000, 0xFFA40000, 0xFFA48000, 0x1000, 0xFFA47000, 0xFFA4F000};
  EXPECT_EQ(GuidHobPayloadSize(hobs[2]), 56u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8*>(hobs[2]) + 24, storeMap, 56), 0);
  // Flash region: the map again, a count of 2 and two {base, length} pairs.
  EXPECT_EQ(GuidHobPayloadSize(hobs[3]), 112u);
  const UINT64 regions[5] = {2, 0xFFA00000, 0x40000, 0xFFA50000, 0x40000};
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8*>(hobs[3]) + 24, storeMap, 56), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8*>(hobs[3]) + 24 + 56, regions, 40), 0);
  auto base = Payload<PLATFORM_BASE_HOB_DATA>(hobs.back());
  const UINT8 record[16] = {0, 0, 0x2E, 0, 0, 0, 0, 0, 0, 0x1C, 0, 0x18, 0, 0xC0, 0xD1, 0xFE};
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(base.Record)), record, 16), 0);

  ASSERT_EQ(pei.installCalls, 1);
  ASSERT_EQ(pei.Installed().size(), 8u);
  const EFI_GUID* ppis[8] = {&gCmosBankHobGuid,         &gCmosMapHobGuid,       &gNumberedStoreMapHobGuid,
                             &gDefaultsDatabaseHobGuid, &gPlatformZeroDataPpiGuid, &gPlatformPairAPpiGuid,
                             &gPlatformPairBPpiGuid,    &gPlatformItemValuesPpiGuid};
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(SameGuid(pei.Installed()[i]->Guid, *ppis[i])) << i;
    EXPECT_EQ(pei.Installed()[i]->Flags, i == 7 ? 0x80000010u : 0x00000010u) << i;
    EXPECT_EQ(pei.Installed()[i]->Ppi == nullptr, i < 4) << i;
  }
  const UINT8 zeros[16] = {};
  EXPECT_EQ(std::memcmp(pei.Installed()[4]->Ppi, zeros, 16), 0);
  EXPECT_EQ(std::memcmp(pei.Installed()[5]->Ppi, "\x02\x0A", 2), 0);
  EXPECT_EQ(std::memcmp(pei.Installed()[6]->Ppi, "\xFF\x00", 2), 0);
  // The item record: an address of zero bytes, then {Id, value} pairs ended by {0, 0}.
  auto* items = static_cast<const UINT8*>(pei.Installed()[7]->Ppi);
  uint32_t zeroAt;
  std::memcpy(&zeroAt, items, 4);
  EXPECT_EQ(*reinterpret_cast<const UINT8*>(uintptr_t(zeroAt)), 0);
  uint16_t first[2];
  std::memcpy(first, items + 4, 4);
  EXPECT_EQ(first[0], 0x041C);
  EXPECT_EQ(first[1], 9);
}

TEST(PlatformData, CmosTablesAreOneBankAndTheItemMap) {
  EXPECT_EQ(CmosBankTable[0].IndexPort, 0x70);
  EXPECT_EQ(CmosBankTable[0].DataPort, 0x71);
  EXPECT_EQ(CmosBankTable[0].Ranges[0].First, 0);  // an empty range list
  EXPECT_EQ(CmosBankTable[1].Ranges, nullptr);
  int n = 0;
  while (CmosMapTable[n].Id != 0) ++n;
  EXPECT_EQ(n, 13);
  EXPECT_EQ(CmosMapTable[0].Offset, 0x6F);  // Id 2, the configuration-state byte
  EXPECT_EQ(CmosMapTable[12].Mask, 0xF0);
}

TEST(PlatformData, DependencyOnAnAnnouncedHobIsMetOnlyAfterTheEntry) {
  // The real PPI database and depex evaluator: a PEIM naming one of the announced HOB GUIDs (or a data
  // PPI) waits until the publisher has run.
  coretest::CoreRecord core;
  auto met = [&](const EFI_GUID* g) {
    UINT8 depex[18] = {EFI_DEP_PUSH};  // PUSH guid, END
    std::memcpy(depex + 1, g, 16);
    depex[17] = EFI_DEP_END;
    return EvaluateDepex(core.Services(), depex, sizeof(depex));
  };
  const EFI_GUID* named[] = {&gCmosMapHobGuid, &gCmosBankHobGuid, &gPlatformItemValuesPpiGuid};
  for (const EFI_GUID* g : named) EXPECT_FALSE(met(g));
  EXPECT_EQ(PlatformDataEntry(nullptr, core.Services()), EFI_SUCCESS);
  for (const EFI_GUID* g : named) EXPECT_TRUE(met(g));
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  EXPECT_NE(LocateGuidHob(core.Services(), &gCmosMapHobGuid, &hob), nullptr);
}

TEST(PlatformData, HobsThatCannotBeCreatedAreSkipped) {
  peitest::PeiDouble pei;
  pei.Inner().CreateHob = peitest::Returns<EFI_OUT_OF_RESOURCES>;
  EXPECT_EQ(PlatformDataEntry(nullptr, pei.Services()), EFI_SUCCESS);
  EXPECT_TRUE(pei.Hobs().empty());
  EXPECT_EQ(pei.Installed().size(), 8u);
}

}  // namespace
