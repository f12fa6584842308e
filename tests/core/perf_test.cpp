// SPDX-License-Identifier: MIT
// Performance records: the HOB and its PPI, token storage, which record an end mark closes, tickers,
// the 60-record limit and descriptors that are not the HOB's own.
#include "core/perf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/hob.h"
#include "pi/guids.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"

namespace {

using coretest::CoreRecord;
using coretest::TestGuid;

class PerfTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }

  PERF_HOB_DATA* Data() {
    EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
    EFI_GUID g = gPerformanceHobGuid;
    if (EfiError((*s)->LocatePpi(s, &g, 0, &d, nullptr))) return nullptr;
    return reinterpret_cast<PERF_HOB_DATA*>(reinterpret_cast<UINT8*>(d) - KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor));
  }
  std::u16string Token(UINT32 i) { return std::u16string(Data()->Records[i].Token); }
  void Start(const CHAR16* token, const EFI_GUID* handle = nullptr, UINT64 ticker = 0) {
    PerfMark(s, token, handle, FALSE, ticker);
  }
  void End(const CHAR16* token, const EFI_GUID* handle = nullptr, UINT64 ticker = 0) {
    PerfMark(s, token, handle, TRUE, ticker);
  }

  CoreRecord core{0x4000};
  const EFI_PEI_SERVICES** s = core.Services();
};

TEST_F(PerfTest, FirstMarkCreatesTheHobAndItsPpi) {
  EXPECT_EQ(Data(), nullptr);
  Start(u"PreMem", nullptr, 5);
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = reinterpret_cast<VOID*>(1);
  EFI_GUID g = gPerformanceHobGuid;
  ASSERT_EQ((*s)->LocatePpi(s, &g, 0, &d, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, nullptr);
  EXPECT_EQ(d->Flags, 0x80000010u);
  EXPECT_EQ(d->Guid, &gPerformanceHobGuid);  // the constant, not a copy
  VOID* hob = core.Phit();
  ASSERT_EQ(NextGuidHob(&g, &hob), EFI_SUCCESS);
  auto* h = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  EXPECT_EQ(h->Header.HobLength, 2928);  // 2924 rounded to a multiple of 8
  EXPECT_EQ(reinterpret_cast<UINT8*>(d) - reinterpret_cast<UINT8*>(h), 24 + 2888);
  EXPECT_EQ(Data()->NumberOfEntries, 1u);
  Start(u"Second");
  VOID* again = hob;
  EXPECT_EQ(NextGuidHob(&g, &again), EFI_NOT_FOUND);  // one HOB only
}

TEST_F(PerfTest, TokenKeepsSevenCharactersAndATerminator) {
  struct Case {
    const CHAR16* token;
    std::u16string stored;
  } cases[] = {{u"PostMem", u"PostMem"}, {u"PostMemory", u"PostMem"}, {u"PEIM", u"PEIM"}, {u"", u""}};
  UINT32 i = 0;
  for (const Case& c : cases) {
    // A token shorter than 7 characters on the heap: reading past its end would be caught.
    auto heapToken = std::make_unique<CHAR16[]>(std::char_traits<char16_t>::length(c.token) + 1);
    std::memcpy(heapToken.get(), c.token, (std::char_traits<char16_t>::length(c.token) + 1) * 2);
    Start(heapToken.get());
    EXPECT_EQ(Token(i), c.stored);
    EXPECT_EQ(Data()->Records[i].Token[7], 0);
    ++i;
  }
}

TEST_F(PerfTest, StartRecordIsClearedAndCarriesTheHandle) {
  EFI_GUID handle = TestGuid(1);
  Start(u"PEIM", &handle, 0);
  Start(u"PEIM", nullptr, 0);
  const PERF_RECORD& with = Data()->Records[0];
  const PERF_RECORD& without = Data()->Records[1];
  EXPECT_EQ(std::memcmp(&with.Handle, &handle, 16), 0);
  EFI_GUID zero{};
  EXPECT_EQ(std::memcmp(&without.Handle, &zero, 16), 0);
  EXPECT_EQ(without.EndTimestamp, 0u);
  EXPECT_NE(without.StartTimestamp, 0u);
}

TEST_F(PerfTest, TickersAndTheEndTimeTakenOnEntry) {
  Start(u"A", nullptr, 1234);
  EXPECT_EQ(Data()->Records[0].StartTimestamp, 1234u);
  sim::M().tsc = 5000;
  sim::M().tscStep = 7;
  End(u"A");
  // The counter is read once, before anything else: 5000 + one step.
  EXPECT_EQ(Data()->Records[0].EndTimestamp, 5007u);
  End(u"A", nullptr, 99);
  EXPECT_EQ(Data()->Records[0].EndTimestamp, 99u);
}

TEST_F(PerfTest, EndMarkClosesTheRightRecord) {
  EFI_GUID h1 = TestGuid(1), h2 = TestGuid(2);
  Start(u"PEIM", &h1);
  Start(u"PEIM", &h2);
  Start(u"Other");
  End(u"PEIM", &h1, 10);
  EXPECT_EQ(Data()->Records[0].EndTimestamp, 10u);
  EXPECT_EQ(Data()->Records[1].EndTimestamp, 0u);
  End(u"PEIM", &h2, 20);
  EXPECT_EQ(Data()->Records[1].EndTimestamp, 20u);
  // Without a handle the newest record with the token is taken, open or closed.
  End(u"PEIM", nullptr, 30);
  EXPECT_EQ(Data()->Records[1].EndTimestamp, 30u);
  EXPECT_EQ(Data()->Records[0].EndTimestamp, 10u);
  EXPECT_EQ(Data()->Records[2].EndTimestamp, 0u);
}

TEST_F(PerfTest, EndTokenMatchesUpToTheStoredTerminator) {
  Start(u"PostMemory");  // stored as "PostMem"
  End(u"PostMemory", nullptr, 11);
  EXPECT_EQ(Data()->Records[0].EndTimestamp, 11u);
  // The stored token is compared up to its own end, so a newer "Post" is what "PostMemory" closes.
  Start(u"Post");
  End(u"PostMemory", nullptr, 12);
  EXPECT_EQ(Data()->Records[0].EndTimestamp, 11u);
  EXPECT_EQ(Data()->Records[1].EndTimestamp, 12u);
  End(u"Pos", nullptr, 13);  // shorter than every stored token: no match
  EXPECT_EQ(Data()->Records[0].EndTimestamp, 11u);
  EXPECT_EQ(Data()->Records[1].EndTimestamp, 12u);
}

TEST_F(PerfTest, EndWithoutAMatchChangesNothing) {
  EFI_GUID h1 = TestGuid(1), h2 = TestGuid(2);
  Start(u"PEIM", &h1);
  PERF_HOB_DATA before;
  std::memcpy(&before, Data(), sizeof before);
  End(u"DXEIPL", nullptr, 5);
  End(u"PEIM", &h2, 5);
  EXPECT_EQ(std::memcmp(&before, Data(), sizeof before), 0);
}

TEST_F(PerfTest, SixtyRecordsAtMost) {
  for (int i = 0; i < 60; ++i) Start(u"R", nullptr, UINT64(i + 1));
  EXPECT_EQ(Data()->NumberOfEntries, 60u);
  PERF_HOB_DATA before;
  std::memcpy(&before, Data(), sizeof before);
  Start(u"R", nullptr, 100);
  End(u"R", nullptr, 200);  // even an end mark for a record opened earlier
  EXPECT_EQ(std::memcmp(&before, Data(), sizeof before), 0);
}

TEST_F(PerfTest, FullHobAreaSkipsTheMark) {
  CoreRecord tiny(0x400);
  const EFI_PEI_SERVICES** t = tiny.Services();
  auto shape = coretest::HobShape(tiny.Phit());
  PerfMark(t, u"PreMem", nullptr, FALSE, 1);
  EXPECT_EQ(coretest::HobShape(tiny.Phit()), shape);
  EXPECT_EQ(tiny.Priv().PpiCount, 0);
}

// With the PPI table full the HOB's descriptor cannot be installed. The HOB still exists and travels to
// DXE, so later marks must find and fill it instead of creating one more HOB per mark.
TEST_F(PerfTest, FullPpiTableStillKeepsOneHob) {
  coretest::PpiBench bench;
  CORE_PRIVATE_DATA& priv = core.Priv();
  for (uint32_t i = 0; priv.PpiCount <= priv.NotifyFreeIndex; ++i)
    ASSERT_EQ((*s)->InstallPpi(s, bench.Ppi(TestGuid(100 + i))), EFI_SUCCESS);
  const UINT64 bottom = core.Phit()->EfiFreeMemoryBottom;
  Start(u"PreMem", nullptr, 1);
  Start(u"PEIM", nullptr, 2);
  End(u"PreMem", nullptr, 3);
  EXPECT_EQ(core.Phit()->EfiFreeMemoryBottom, bottom + 2928);
  EFI_GUID g = gPerformanceHobGuid;
  VOID* hob = core.Phit();
  ASSERT_EQ(NextGuidHob(&g, &hob), EFI_SUCCESS);
  auto* data = reinterpret_cast<PERF_HOB_DATA*>(static_cast<EFI_HOB_GUID_TYPE*>(hob) + 1);
  EXPECT_EQ(data->NumberOfEntries, 2u);
  EXPECT_EQ(data->Records[0].StartTimestamp, 1u);
  EXPECT_EQ(data->Records[0].EndTimestamp, 3u);
  EXPECT_EQ(data->Records[1].StartTimestamp, 2u);
  VOID* again = hob;
  EXPECT_EQ(NextGuidHob(&g, &again), EFI_NOT_FOUND);
}

// A descriptor installed under the performance GUID that is not the one inside the HOB must not be
// taken as the end of a record array.
TEST_F(PerfTest, ForeignDescriptorIsNeverWrittenThrough) {
  // The descriptor sits 3000 bytes into a painted buffer, so "its" record array would lie in the paint.
  std::vector<uint64_t> buffer(512, 0x5A5A5A5A5A5A5A5AULL);
  auto* bytes = reinterpret_cast<UINT8*>(buffer.data());
  auto* foreign = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(bytes + 3000);
  *foreign = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, GuidPtr(gPerformanceHobGuid), nullptr};
  ASSERT_EQ((*s)->InstallPpi(s, foreign), EFI_SUCCESS);
  auto shape = coretest::HobShape(core.Phit());
  Start(u"PreMem", nullptr, 1);
  End(u"PreMem", nullptr, 2);
  EXPECT_EQ(coretest::HobShape(core.Phit()), shape);
  for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(bytes[i], 0x5A) << i;
}

}  // namespace
