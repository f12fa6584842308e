// SPDX-License-Identifier: MIT
// GUID HOB routines: first and next by name, creation, and walks over damaged lists.
#include <gtest/gtest.h>

#include <cstring>

#include "pi/guids.h"
#include "tests/support/pei_double.h"
#include "variable/guid_hob.h"

namespace {

const EFI_GUID kA = EfiGuid(0x11111111, 0x2222, 0x3333, 0x4444555566667777);
const EFI_GUID kB = EfiGuid(0x88888888, 0x9999, 0xAAAA, 0xBBBBCCCCDDDDEEEE);

class GuidHobTest : public testing::Test {
 protected:
  void SetUp() override {
    a1 = AddGuidHob(pei.Services(), &kA, 4);
    b1 = AddGuidHob(pei.Services(), &kB, 12);
    a2 = AddGuidHob(pei.Services(), &kA, 0);
    ASSERT_TRUE(a1 && b1 && a2);
  }
  EFI_HOB_GENERIC_HEADER* End() {
    return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(uintptr_t(pei.HobList()->EfiEndOfHobList));
  }
  peitest::PeiDouble pei;
  VOID *a1, *b1, *a2;
};

TEST_F(GuidHobTest, AddGuidHobNamesTheHobAndReturnsItsPayload) {
  auto* h = reinterpret_cast<EFI_HOB_GUID_TYPE*>(static_cast<UINT8*>(b1) - sizeof(EFI_HOB_GUID_TYPE));
  EXPECT_EQ(h->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(h->Header.HobLength, 40);  // 24 + 12, rounded to 8 by the HOB service
  EXPECT_EQ(std::memcmp(&h->Name, &kB, 16), 0);
  EXPECT_EQ(GuidHobPayloadSize(&h->Header), 16u);
}

TEST_F(GuidHobTest, LocateFirstThenNextThenNone) {
  EFI_HOB_GENERIC_HEADER* p = nullptr;
  EXPECT_EQ(LocateGuidHob(pei.Services(), &kA, &p), a1);
  EXPECT_EQ(reinterpret_cast<UINT8*>(p) + 24, a1);
  EXPECT_EQ(LocateNextGuidHob(pei.Services(), &kA, &p), a2);
  EXPECT_EQ(LocateNextGuidHob(pei.Services(), &kA, &p), nullptr);
  EXPECT_EQ(p, End());
  // From the end HOB there is nothing further, and P stays put.
  EXPECT_EQ(LocateNextGuidHob(pei.Services(), &kA, &p), nullptr);
  EXPECT_EQ(p, End());
}

TEST_F(GuidHobTest, MissingNameLeavesPOnTheEndHob) {
  const EFI_GUID other = EfiGuid(1, 2, 3, 4);
  EFI_HOB_GENERIC_HEADER* p = nullptr;
  EXPECT_EQ(LocateGuidHob(pei.Services(), &other, &p), nullptr);
  EXPECT_EQ(p, End());
  EXPECT_EQ(LocateGuidHob(pei.Services(), &kB, nullptr), b1);  // P is optional
}

TEST_F(GuidHobTest, DamagedLengthsEndTheWalk) {
  auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<UINT8*>(b1) - 24);
  EFI_HOB_GENERIC_HEADER* p = nullptr;
  for (UINT16 bad : {UINT16(0), UINT16(4), UINT16(0xFFF8)}) {
    h->HobLength = bad;  // zero would loop, short reads inside a header, huge runs past the list
    EXPECT_EQ(LocateGuidHob(pei.Services(), &kB, &p), nullptr) << bad;
    EXPECT_EQ(LocateGuidHob(pei.Services(), &kA, &p), a1) << bad;
    EXPECT_EQ(LocateNextGuidHob(pei.Services(), &kA, &p), nullptr) << bad;
  }
}

TEST_F(GuidHobTest, GuidHobShorterThanItsNameIsSkipped) {
  auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<UINT8*>(a1) - 24);
  h->HobLength = 16;  // claims to end inside its name; the walk steps over it
  std::memset(reinterpret_cast<UINT8*>(h) + 16, 0, 8);
  reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(h) + 16)->HobType = EFI_HOB_TYPE_UNUSED;
  reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(h) + 16)->HobLength = 16;
  EXPECT_EQ(LocateGuidHob(pei.Services(), &kA, nullptr), a2);
}

TEST_F(GuidHobTest, AddGuidHobFailures) {
  pei.Inner().CreateHob = peitest::Returns<EFI_OUT_OF_RESOURCES>;
  EXPECT_EQ(AddGuidHob(pei.Services(), &kA, 8), nullptr);
  pei.Inner().CreateHob = peitest::Foundation().CreateHob;
  int before = pei.createCalls;
  EXPECT_EQ(AddGuidHob(pei.Services(), &kA, 0x10000), nullptr);  // length would not fit in 16 bits
  EXPECT_EQ(pei.createCalls, before);
}

}  // namespace
