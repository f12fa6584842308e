// SPDX-License-Identifier: MIT
// HOB list: the fresh list, CreateHob sizing and refusals, the walkers on good and damaged lists, the
// boot mode and the module HOB.
#include "core/hob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pi/guids.h"
#include "tests/support/core_record.h"

namespace {

using coretest::CoreRecord;
using coretest::HobShape;
using coretest::TestGuid;

// A fresh list uses 64 of these bytes, 56 for the PHIT and 8 for the end HOB, which leaves 4032
// free. The refusal of length 0xFFF8 further down relies on the area being smaller than that.
constexpr uint32_t kListBytes = 0x1000;

// Each test gets its own record and list, creates HOBs through the service table and then checks
// the PHIT fields and the raw HOBs. Members initialise in declaration order, so core has to stay
// first: the other three are read from it. The cached phit and base hold because no test here
// installs memory, which would move the list.
class HobTest : public ::testing::Test {
 protected:
  CoreRecord core{kListBytes};
  const EFI_PEI_SERVICES** s = core.Services();
  EFI_HOB_HANDOFF_INFO_TABLE* phit = core.Phit();
  UINT64 base = reinterpret_cast<UINTN>(core.Phit());

  // Uses EXPECT because an ASSERT cannot return from a function with a result; the null start
  // value lets a caller detect a failure.
  VOID* Create(UINT16 type, UINT16 length) {
    VOID* hob = nullptr;
    EXPECT_EQ((*s)->CreateHob(s, type, length, &hob), EFI_SUCCESS);
    return hob;
  }
  // The default 32 bytes are the 8-byte header, the 16-byte name and 8 bytes of data. A length
  // below 24 would let the name assignment write past the HOB.
  VOID* GuidHob(const EFI_GUID& g, UINT16 length = 32) {
    auto* h = static_cast<EFI_HOB_GUID_TYPE*>(Create(EFI_HOB_TYPE_GUID_EXTENSION, length));
    h->Name = g;
    return h;
  }
  // The bottom lies behind the end HOB, so this whole amount can go to new HOBs; the end HOB just
  // moves up.
  UINT64 Free() const { return phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom; }
};

TEST_F(HobTest, FreshListIsPhitAndEndHob) {
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Header.HobLength, 56);
  EXPECT_EQ(phit->Header.Reserved, 0u);
  EXPECT_EQ(phit->Version, 9u);
  EXPECT_EQ(phit->BootMode, BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(phit->EfiMemoryBottom, base);
  EXPECT_EQ(phit->EfiMemoryTop, base + kListBytes);
  EXPECT_EQ(phit->EfiFreeMemoryTop, base + kListBytes);
  EXPECT_EQ(phit->EfiEndOfHobList, base + 56);
  // The free range starts after the 8-byte end HOB at offset 56, hence 56 + 8 = 64.
  EXPECT_EQ(phit->EfiFreeMemoryBottom, base + 64);
  EXPECT_EQ(Free(), kListBytes - 64);
  auto shape = HobShape(phit);
  EXPECT_EQ(shape, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 56}, {0xFFFF, 8}}));
}

// The smallest usable range holds a PHIT and an end HOB, 56 + 8 = 64 bytes, so 63 is refused and
// 64 accepted.
TEST(BuildPhitTest, RefusesRangesThatCannotHoldAList) {
  std::vector<uint64_t> buffer(16, 0x5555555555555555ULL);
  EXPECT_EQ(BuildPhit(0, nullptr, 0x1000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BuildPhit(0, buffer.data(), 63), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BuildPhit(0, buffer.data(), UINT64(1) << 32), EFI_INVALID_PARAMETER);  // past 4 GiB
  // The fill pattern is still there, so the refusals came before any write.
  EXPECT_EQ(buffer[0], 0x5555555555555555ULL);
  EXPECT_EQ(BuildPhit(0, buffer.data(), 64), EFI_SUCCESS);
}

// A new HOB takes the address of the old end HOB, and a new end HOB is written behind it. Length
// 20 becomes 24, so the end of the list and the free bottom both advance by 24.
TEST_F(HobTest, CreateRoundsToEightAndWritesOnlyTheHeader) {
  UINT64 bottom = phit->EfiFreeMemoryBottom;
  auto* at = static_cast<UINT8*>(HobAt(phit->EfiEndOfHobList));
  // These 16 bytes are exactly the body of the coming 24-byte HOB.
  std::memset(at + 8, 0xCD, 16);
  auto* hob = static_cast<EFI_HOB_GENERIC_HEADER*>(Create(0x1234, 20));
  EXPECT_EQ(static_cast<void*>(hob), static_cast<void*>(at));
  EXPECT_EQ(hob->HobType, 0x1234);
  EXPECT_EQ(hob->HobLength, 24);
  EXPECT_EQ(hob->Reserved, 0u);
  EXPECT_EQ(at[8], 0xCD);  // the creator fills the body
  EXPECT_EQ(phit->EfiFreeMemoryBottom, bottom + 24);
  EXPECT_EQ(phit->EfiEndOfHobList, AddressOf(at) + 24);
  auto* end = static_cast<EFI_HOB_GENERIC_HEADER*>(HobAt(phit->EfiEndOfHobList));
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end->HobLength, 8);
}

TEST_F(HobTest, CreateUpToExactlyTheFreeSpace) {
  // Leave exactly 0x100 bytes free, then ask for it, then for one byte more (rounded to 8 more).
  ASSERT_NE(Create(EFI_HOB_TYPE_MEMORY_POOL, UINT16(Free() - 0x100)), nullptr);
  // Started with 4032 free, the filler takes 3776, already a multiple of 8, so rounding does not
  // disturb the remainder.
  ASSERT_EQ(Free(), 0x100u);
  auto before = HobShape(phit);
  // A non-null start value shows that the failing call itself clears the result.
  VOID* hob = reinterpret_cast<VOID*>(1);
  // 0x101 rounds up to 0x108, which exceeds the 0x100 bytes left.
  EXPECT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_MEMORY_POOL, 0x101, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(hob, nullptr);
  EXPECT_EQ(HobShape(phit), before);
  EXPECT_EQ(Free(), 0x100u);
  EXPECT_NE(Create(EFI_HOB_TYPE_MEMORY_POOL, 0x100), nullptr);
  EXPECT_EQ(Free(), 0u);
}

// A length must cover the 8-byte header and still fit 16 bits once rounded up to a multiple of 8.
// 0xFFF8 is the largest such value: it passes the length check and fails for lack of space, while
// 0xFFF9 would round to 0x10000, which a 16-bit field stores as 0.
TEST_F(HobTest, CreateRefusesHobsThatCannotBeWalked) {
  constexpr UINT16 kPool = EFI_HOB_TYPE_MEMORY_POOL;
  struct Case {
    UINT16 type;
    UINT16 length;
    EFI_STATUS status;
  } cases[] = {{kPool, 0, EFI_INVALID_PARAMETER},
               {kPool, 7, EFI_INVALID_PARAMETER},
               {kPool, 8, EFI_SUCCESS},
               {kPool, 0xFFF8, EFI_OUT_OF_RESOURCES},
               {kPool, 0xFFF9, EFI_INVALID_PARAMETER},
               {kPool, 0xFFFF, EFI_INVALID_PARAMETER},
               // An end-of-list HOB in the middle would hide every HOB after it.
               {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, EFI_INVALID_PARAMETER},
               {EFI_HOB_TYPE_UNUSED, 8, EFI_SUCCESS}};
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted lengths do add HOBs.
    auto before = HobShape(phit);
    VOID* hob;
    EXPECT_EQ((*s)->CreateHob(s, c.type, c.length, &hob), c.status) << c.type << "/" << c.length;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(HobShape(phit), before) << c.type << "/" << c.length;
    }
  }
  EXPECT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_MEMORY_POOL, 16, nullptr), EFI_INVALID_PARAMETER);
}

// The area of 128 KiB has room for the HOB, so here the largest length succeeds, where the 4 KiB
// list runs out of space.
TEST(CreateHobTest, LargestLengthFitsTheSixteenBitField) {
  CoreRecord big(0x20000);
  const EFI_PEI_SERVICES** s = big.Services();
  VOID* hob;
  ASSERT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_MEMORY_POOL, 0xFFF8, &hob), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobLength, 0xFFF8);
}

// The list is PHIT, a, pool, b, last, end. The search begins behind the start HOB, so passing a
// result back in continues the walk. When nothing is found the pointer keeps its start value,
// which is why the failing rows name their own start as found.
TEST_F(HobTest, NextHobOfTypeSkipsTheStartAndStopsAtTheEnd) {
  VOID* a = GuidHob(TestGuid(1));
  VOID* pool = Create(EFI_HOB_TYPE_MEMORY_POOL, 16);
  VOID* b = GuidHob(TestGuid(2));
  VOID* last = Create(EFI_HOB_TYPE_MEMORY_POOL, 8);
  VOID* end = HobAt(phit->EfiEndOfHobList);
  struct Case {
    const char* name;
    VOID* start;
    UINT16 type;
    EFI_STATUS status;
    VOID* found;
  } cases[] = {
      {"from the list head", phit, EFI_HOB_TYPE_GUID_EXTENSION, EFI_SUCCESS, a},
      {"from a HOB of the type: the next one", a, EFI_HOB_TYPE_GUID_EXTENSION, EFI_SUCCESS, b},
      {"other type", a, EFI_HOB_TYPE_MEMORY_POOL, EFI_SUCCESS, pool},
      {"last before the end", last, EFI_HOB_TYPE_MEMORY_POOL, EFI_NOT_FOUND, last},
      {"no more of the type", b, EFI_HOB_TYPE_GUID_EXTENSION, EFI_NOT_FOUND, b},
      {"start at the end HOB", end, EFI_HOB_TYPE_GUID_EXTENSION, EFI_NOT_FOUND, end},
      {"the end HOB's type is never a match", phit, EFI_HOB_TYPE_END_OF_HOB_LIST, EFI_NOT_FOUND, phit},
  };
  for (const Case& c : cases) {
    // The pointer is both input and output, so each case works on a copy.
    VOID* p = c.start;
    EXPECT_EQ(NextHobOfType(c.type, &p), c.status) << c.name;
    EXPECT_EQ(p, c.found) << c.name;
  }
  EXPECT_EQ(NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, nullptr), EFI_INVALID_PARAMETER);
  VOID* null = nullptr;
  EXPECT_EQ(NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &null), EFI_INVALID_PARAMETER);
}

// With length 0 a step would stay on the same HOB forever, and with length 4 it would land inside
// the header. The walk gives up instead, although a GUID HOB follows, and leaves the caller's
// pointer alone.
TEST_F(HobTest, WalkEndsOnAHobTooShortToStepOver) {
  auto* damaged = static_cast<EFI_HOB_GENERIC_HEADER*>(Create(EFI_HOB_TYPE_MEMORY_POOL, 16));
  GuidHob(TestGuid(1));
  for (UINT16 length : {0, 4}) {
    damaged->HobLength = length;
    VOID* p = phit;
    EXPECT_EQ(NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &p), EFI_NOT_FOUND) << length;
    EXPECT_EQ(p, phit);
  }
}

TEST_F(HobTest, NextGuidHobFindsEachMatchInListOrder) {
  // The last 8 bytes of this name read like the header of the 24-byte GUID HOB that follows the short
  // one below.
  EFI_GUID g = EfiGuid(0x11112222, 0x3333, 0x4444, 0x0400180000000000ULL);
  VOID* first = GuidHob(g);
  GuidHob(TestGuid(2));
  // A GUID HOB too short for its name is never compared: its "name" would run into the next HOB.
  auto* shortHob = static_cast<EFI_HOB_GENERIC_HEADER*>(Create(EFI_HOB_TYPE_GUID_EXTENSION, 16));
  // The 16-byte HOB has room for the first half of the name only. The second half would be read
  // from the next header, type 4 and length 24, which equals the last 8 bytes of g; a comparison
  // without a length check would therefore match here.
  std::memcpy(shortHob + 1, &g, 8);
  // 24 bytes, header plus name, is the shortest GUID HOB that can match.
  VOID* second = GuidHob(g, 24);
  VOID* p = phit;
  ASSERT_EQ(NextGuidHob(&g, &p), EFI_SUCCESS);
  EXPECT_EQ(p, first);
  ASSERT_EQ(NextGuidHob(&g, &p), EFI_SUCCESS);
  EXPECT_EQ(p, second);
  // With no match left, p stays on the second HOB instead of moving to the end.
  EXPECT_EQ(NextGuidHob(&g, &p), EFI_NOT_FOUND);
  EXPECT_EQ(p, second);
  EFI_GUID none = TestGuid(9);
  VOID* q = phit;
  EXPECT_EQ(NextGuidHob(&none, &q), EFI_NOT_FOUND);
  EXPECT_EQ(q, phit);
  EXPECT_EQ(NextGuidHob(nullptr, &q), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextGuidHob(&g, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HobTest, BootModeLivesInThePhit) {
  ASSERT_EQ((*s)->SetBootMode(s, BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EXPECT_EQ(phit->BootMode, BOOT_ON_S3_RESUME);
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ((*s)->GetBootMode(s, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_ON_S3_RESUME);
  EXPECT_EQ((*s)->SetBootMode(s, 0xDEADBEEF), EFI_SUCCESS);  // any value is taken
  EXPECT_EQ(phit->BootMode, 0xDEADBEEFu);
  EXPECT_EQ((*s)->GetBootMode(s, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HobTest, GetHobListGivesThePhit) {
  VOID* list = nullptr;
  EXPECT_EQ((*s)->GetHobList(s, &list), EFI_SUCCESS);
  EXPECT_EQ(list, phit);
  EXPECT_EQ((*s)->GetHobList(s, nullptr), EFI_INVALID_PARAMETER);
}

// The length of 72 is the 8-byte header, 40 bytes of allocation description, the 16-byte module
// name and the 8-byte entry point.
TEST_F(HobTest, ModuleHobCarriesEveryField) {
  EFI_GUID name = TestGuid(5);
  ASSERT_EQ(AddModuleHob(s, 0x123000, 0x4000, EfiBootServicesCode, &name, 0x123456), EFI_SUCCESS);
  VOID* p = phit;
  ASSERT_EQ(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &p), EFI_SUCCESS);
  auto* m = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(p);
  EXPECT_EQ(m->Header.HobLength, 72);
  EXPECT_EQ(std::memcmp(&m->MemoryAllocationHeader.Name, &gEfiHobMemoryAllocModuleGuid, 16), 0);
  EXPECT_EQ(m->MemoryAllocationHeader.MemoryBaseAddress, 0x123000u);
  EXPECT_EQ(m->MemoryAllocationHeader.MemoryLength, 0x4000u);
  EXPECT_EQ(m->MemoryAllocationHeader.MemoryType, EfiBootServicesCode);
  // CreateHob leaves the body as it was, so the reserved bytes are zero only if AddModuleHob
  // clears them.
  EXPECT_EQ(std::memcmp(m->MemoryAllocationHeader.Reserved, "\0\0\0\0", 4), 0);
  EXPECT_EQ(std::memcmp(&m->ModuleName, &name, 16), 0);
  EXPECT_EQ(m->EntryPoint, 0x123456u);
}

// After the 64 bytes of a fresh list 64 remain, and a module HOB needs 72. A missing module name
// is refused as well, and neither failure changes the list.
TEST(ModuleHobTest, FailuresCreateNothing) {
  CoreRecord tiny(64 + 64);  // room for 64 bytes of HOBs: less than a module HOB
  const EFI_PEI_SERVICES** s = tiny.Services();
  EFI_GUID name = TestGuid(5);
  auto before = HobShape(tiny.Phit());
  EXPECT_EQ(AddModuleHob(s, 0, 0, EfiBootServicesCode, &name, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AddModuleHob(s, 0, 0, EfiBootServicesCode, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HobShape(tiny.Phit()), before);
}

}  // namespace
