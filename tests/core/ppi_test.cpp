// SPDX-License-Identifier: MIT
// PPI database: installation and its failures, lookup, callback and dispatch notifications, the table's
// capacity and the repair of pointers into a moved HOB list.
#include "core/ppi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "tests/support/core_record.h"

namespace {

using coretest::CoreRecord;
using coretest::PpiBench;
using coretest::TestGuid;

// kPpi marks a PPI descriptor and kEnd closes a list. kCallback notifications fire inside the
// service call that makes the match, while kDispatch ones wait for RunDispatchNotifications.
constexpr UINT32 kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr UINT32 kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINT32 kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr UINT32 kDispatch = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;

// The tests check the table behind the services directly. PPIs fill PpiEntries from index 0
// upwards, with PpiCount as the next free index; notifications fill it from 127 downwards, with
// NotifyFreeIndex as the next free index. Dispatch notifications lie above DispatchNotifyBase,
// callback ones from there down to NotifyFreeIndex + 1.
class PpiTest : public ::testing::Test {
 protected:
  CoreRecord core;
  PpiBench bench;
  // s and priv are initialised from core, and members are initialised in declaration order, so
  // core has to stay declared above them.
  const EFI_PEI_SERVICES** s = core.Services();
  CORE_PRIVATE_DATA& priv = core.Priv();

  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR* d) { return (*s)->InstallPpi(s, d); }
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* d) { return (*s)->NotifyPpi(s, d); }
  // Any error status becomes nullptr, so a test that cares which error came back has to call the
  // service itself.
  EFI_PEI_PPI_DESCRIPTOR* Locate(const EFI_GUID& g, UINTN instance, VOID** ppi = nullptr) {
    EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
    return EfiError((*s)->LocatePpi(s, &g, instance, &d, ppi)) ? nullptr : d;
  }
  std::vector<int> CalledIds() const {
    std::vector<int> ids;
    for (auto& c : bench.calls) ids.push_back(c.notify);
    return ids;
  }
  // Fills the table with single PPIs of distinct GUIDs until it is full.
  void FillWithPpis() {
    // A slot is free while PpiCount <= NotifyFreeIndex. Without notifications the loop ends at 128
    // > 127; with 28 of them it ends at 100 > 99. The GUID numbers start at 1000 to stay clear of
    // those the tests look up. A failed ASSERT leaves only this helper, so callers check PpiCount
    // again.
    for (uint32_t i = 0; priv.PpiCount <= priv.NotifyFreeIndex; ++i) ASSERT_EQ(Install(bench.Ppi(TestGuid(1000 + i))), EFI_SUCCESS);
  }
};

TEST_F(PpiTest, InstallStoresEveryDescriptorOfTheListInOrder) {
  auto* list = bench.PpiList({TestGuid(1), TestGuid(2), TestGuid(3)});
  ASSERT_EQ(Install(list), EFI_SUCCESS);
  ASSERT_EQ(priv.PpiCount, 3);
  // The table holds the addresses of the caller's descriptors, not copies, so a descriptor has to
  // outlive its entry.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(priv.PpiEntries[i], &list[i]);
}

// Lists that must leave the table exactly as it was.
TEST_F(PpiTest, RefusedListsInstallNothing) {
  // One PPI is installed beforehand, so a refused list has to bring the count back to 1 and not
  // merely to an empty table.
  ASSERT_EQ(Install(bench.Ppi(TestGuid(9))), EFI_SUCCESS);
  auto* secondLacksFlag = bench.PpiList({TestGuid(1), TestGuid(2), TestGuid(3)});
  // The bad descriptor follows a good one. A list installed up to the error would show as a count
  // of 2 and as a hit for TestGuid(1).
  secondLacksFlag[1].Flags = 0;
  auto* nullGuid = bench.PpiList({TestGuid(1), TestGuid(2)});
  nullGuid[1].Guid = nullptr;
  struct Case {
    const char* name;
    const EFI_PEI_PPI_DESCRIPTOR* list;
    EFI_STATUS status;
  } cases[] = {
      {"null list", nullptr, EFI_INVALID_PARAMETER},
      {"second of three lacks the PPI flag", secondLacksFlag, EFI_INVALID_PARAMETER},
      {"descriptor without a GUID", nullGuid, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Install(c.list), c.status) << c.name;
    EXPECT_EQ(priv.PpiCount, 1) << c.name;
    EXPECT_EQ(Locate(TestGuid(1), 0), nullptr) << c.name;
  }
}

TEST_F(PpiTest, ListWithoutTerminatorStopsAtTheFreeSlotsAndRollsBack) {
  // This entry takes slot 127, which leaves 0 to 126 for PPIs. It also matches every GUID in the
  // list below, so a callback run before the rollback would be recorded.
  auto* notify = bench.Notify(TestGuid(1), kCallback | kEnd);
  ASSERT_EQ(Notify(notify), EFI_SUCCESS);
  // 200 descriptors, none ending the list: only 127 slots are free.
  std::vector<EFI_GUID> guids(200, TestGuid(1));
  auto* list = bench.PpiList(guids);
  // Takes the end flag off the last descriptor, so only the lack of free slots can stop the walk
  // through the list.
  list[199].Flags = kPpi;
  EXPECT_EQ(Install(list), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(priv.PpiCount, 0);
  EXPECT_TRUE(bench.calls.empty());
  // Slot 127 is the first one a walk past the free slots would overwrite.
  EXPECT_EQ(priv.PpiEntries[127], notify);
  EXPECT_EQ(Install(bench.Ppi(TestGuid(1))), EFI_SUCCESS);  // the table is usable as before
}

TEST_F(PpiTest, FullTableRefusesPpisAndNotifications) {
  FillWithPpis();
  EXPECT_EQ(priv.PpiCount, 128);
  EXPECT_EQ(Install(bench.Ppi(TestGuid(1))), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Notify(bench.Notify(TestGuid(1), kCallback | kEnd)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(priv.PpiCount, 128);
  // In a table full of PPIs the two indexes have crossed: PpiCount is 128 and NotifyFreeIndex is
  // still 127.
  EXPECT_EQ(priv.NotifyFreeIndex, 127);
}

TEST_F(PpiTest, NotificationsAndPpisShareTheTable) {
  // These take slots 100 to 127 and leave NotifyFreeIndex at 99, so exactly 100 PPIs fit below
  // them.
  for (int i = 0; i < 28; ++i) ASSERT_EQ(Notify(bench.Notify(TestGuid(500 + i), kCallback | kEnd)), EFI_SUCCESS);
  FillWithPpis();
  EXPECT_EQ(priv.PpiCount, 100);
  EXPECT_EQ(Notify(bench.Notify(TestGuid(1), kDispatch | kEnd)), EFI_OUT_OF_RESOURCES);
}

TEST_F(PpiTest, LocateCountsInstancesInInstallationOrder) {
  int a = 1, b = 2;
  auto* first = bench.Ppi(TestGuid(1), &a);
  // A different GUID between the two matches shows that only matches are counted: second is at
  // table index 2 but is instance 1.
  auto* other = bench.Ppi(TestGuid(2));
  auto* second = bench.Ppi(TestGuid(1), &b);
  for (auto* d : {first, other, second}) ASSERT_EQ(Install(d), EFI_SUCCESS);
  VOID* ppi = nullptr;
  EXPECT_EQ(Locate(TestGuid(1), 0, &ppi), first);
  EXPECT_EQ(ppi, &a);
  EXPECT_EQ(Locate(TestGuid(1), 1, &ppi), second);
  EXPECT_EQ(ppi, &b);
  EXPECT_EQ(Locate(TestGuid(1), 2), nullptr);
  // Both out pointers are optional.
  EFI_GUID g = TestGuid(1);
  EXPECT_EQ((*s)->LocatePpi(s, &g, 1, nullptr, nullptr), EFI_SUCCESS);
  // A null GUID is reported as not found, not as an invalid parameter.
  EXPECT_EQ((*s)->LocatePpi(s, nullptr, 0, nullptr, nullptr), EFI_NOT_FOUND);
}

TEST_F(PpiTest, LocateInAnEmptyTableFindsNothing) {
  EFI_GUID g = TestGuid(1);
  EXPECT_EQ(Locate(g, 0), nullptr);
  EXPECT_EQ(LocatePpiInterface(s, &g), nullptr);
}

TEST_F(PpiTest, ReInstallReplacesAtTheSamePosition) {
  auto* first = bench.Ppi(TestGuid(1));
  auto* second = bench.Ppi(TestGuid(1));
  auto* replacement = bench.Ppi(TestGuid(1));
  ASSERT_EQ(Install(first), EFI_SUCCESS);
  ASSERT_EQ(Install(second), EFI_SUCCESS);
  ASSERT_EQ((*s)->ReInstallPpi(s, first, replacement), EFI_SUCCESS);
  // Had the replacement been appended instead, second would now be instance 0.
  EXPECT_EQ(Locate(TestGuid(1), 0), replacement);
  EXPECT_EQ(Locate(TestGuid(1), 1), second);
  EXPECT_EQ(priv.PpiCount, 2);
}

TEST_F(PpiTest, ReInstallFailures) {
  auto* installed = bench.Ppi(TestGuid(1));
  ASSERT_EQ(Install(installed), EFI_SUCCESS);
  // The GUID matches but the flags hold only kEnd, so the missing PPI flag is the sole reason for
  // refusal.
  auto* notPpi = bench.Ppi(TestGuid(1), nullptr, kEnd);
  auto* good = bench.Ppi(TestGuid(1));
  struct Case {
    const char* name;
    const EFI_PEI_PPI_DESCRIPTOR* old;
    const EFI_PEI_PPI_DESCRIPTOR* replacement;
    EFI_STATUS status;
  } cases[] = {
      {"null old", nullptr, good, EFI_INVALID_PARAMETER},
      {"null new", installed, nullptr, EFI_INVALID_PARAMETER},
      {"new lacks the PPI flag", installed, notPpi, EFI_INVALID_PARAMETER},
      // Identity, not GUID: an equal descriptor elsewhere is not the installed one.
      {"old not installed", good, good, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*s)->ReInstallPpi(s, c.old, c.replacement), c.status) << c.name;
    EXPECT_EQ(priv.PpiEntries[0], installed) << c.name;
  }
}

TEST_F(PpiTest, CallbackFiresDuringInstallOncePerMatchingPpi) {
  int id;
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kCallback | kEnd, &id)), EFI_SUCCESS);
  EXPECT_TRUE(bench.calls.empty());
  // x is never read. Its address serves as the interface pointer that the recorded call has to
  // carry.
  int x;
  ASSERT_EQ(Install(bench.PpiList({TestGuid(1), TestGuid(2), TestGuid(1)})), EFI_SUCCESS);
  // Two of the three descriptors carry TestGuid(1), so one install call gives two callbacks.
  ASSERT_EQ(bench.calls.size(), 2u);
  EXPECT_EQ(bench.calls[0].notify, id);
  ASSERT_EQ(Install(bench.Ppi(TestGuid(1), &x)), EFI_SUCCESS);
  ASSERT_EQ(bench.calls.size(), 3u);
  EXPECT_EQ(bench.calls[2].ppi, &x);
}

TEST_F(PpiTest, DispatchNotificationWaitsForTheDispatchCycle) {
  int id;
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kDispatch | kEnd, &id)), EFI_SUCCESS);
  ASSERT_EQ(Install(bench.Ppi(TestGuid(1))), EFI_SUCCESS);
  EXPECT_TRUE(bench.calls.empty());
  RunDispatchNotifications(s);
  EXPECT_EQ(CalledIds(), std::vector<int>{id});
  RunDispatchNotifications(s);  // each pair once
  EXPECT_EQ(bench.calls.size(), 1u);
}

TEST_F(PpiTest, CallbackForAGuidInstalledTwiceFiresAtOnceEarlierFirst) {
  int a = 1, b = 2;
  ASSERT_EQ(Install(bench.Ppi(TestGuid(1), &a)), EFI_SUCCESS);
  ASSERT_EQ(Install(bench.Ppi(TestGuid(1), &b)), EFI_SUCCESS);
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kCallback | kEnd)), EFI_SUCCESS);
  // The PPIs were there first, so NotifyPpi itself makes both calls, walking the PPIs from the
  // lowest index up.
  ASSERT_EQ(bench.calls.size(), 2u);
  EXPECT_EQ(bench.calls[0].ppi, &a);
  EXPECT_EQ(bench.calls[1].ppi, &b);
}

TEST_F(PpiTest, ReInstallRunsCallbacksForTheReplacedEntryOnly) {
  ASSERT_EQ(Install(bench.Ppi(TestGuid(1))), EFI_SUCCESS);
  auto* old = bench.Ppi(TestGuid(1));
  ASSERT_EQ(Install(old), EFI_SUCCESS);
  int dispatchId;
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kDispatch | kEnd, &dispatchId)), EFI_SUCCESS);
  RunDispatchNotifications(s);
  // One dispatch notification against two installed PPIs gives two calls, and both table positions
  // now count as seen.
  ASSERT_EQ(bench.calls.size(), 2u);
  int callbackId;
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kCallback | kEnd, &callbackId)), EFI_SUCCESS);
  // Registering the callback has just fired it for both installed PPIs. Those calls are dropped so
  // that only the ones made by ReInstallPpi are counted.
  bench.calls.clear();
  int x;
  ASSERT_EQ((*s)->ReInstallPpi(s, old, bench.Ppi(TestGuid(1), &x)), EFI_SUCCESS);
  // A single call means that the other TestGuid(1) entry was not announced again and that the
  // dispatch notification did not run inside the service.
  ASSERT_EQ(bench.calls.size(), 1u);
  EXPECT_EQ(bench.calls[0].notify, callbackId);
  EXPECT_EQ(bench.calls[0].ppi, &x);
  // The entry's position was seen by dispatch before: no second dispatch notification.
  RunDispatchNotifications(s);
  EXPECT_EQ(bench.calls.size(), 1u);
}

TEST_F(PpiTest, NotifyRefusals) {
  // The first entry is valid, so registering entries before the whole list is checked would move
  // NotifyFreeIndex away from 127.
  auto* neitherFlag = bench.NotifyList({{TestGuid(1), kCallback}, {TestGuid(2), 0}});
  struct Case {
    const char* name;
    const EFI_PEI_NOTIFY_DESCRIPTOR* list;
  } cases[] = {{"null list", nullptr}, {"second has neither notify flag", neitherFlag}};
  for (const Case& c : cases) {
    EXPECT_EQ(Notify(c.list), EFI_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(priv.NotifyFreeIndex, 127) << c.name;
    EXPECT_EQ(priv.DispatchNotifyBase, 127) << c.name;
  }
}

// A mixed list lands in the two regions in list order from the top; earlier registrations stay above.
TEST_F(PpiTest, MixedListIsSortedIntoCallbackAndDispatchRegions) {
  auto* earlier = bench.NotifyList({{TestGuid(1), kCallback}, {TestGuid(2), kDispatch}});
  ASSERT_EQ(Notify(earlier), EFI_SUCCESS);
  auto* list = bench.NotifyList(
      {{TestGuid(3), kDispatch}, {TestGuid(4), kCallback}, {TestGuid(5), kDispatch}, {TestGuid(6), kCallback}});
  ASSERT_EQ(Notify(list), EFI_SUCCESS);
  // Six notifications take the free index from 127 to 121, and three of them are dispatch ones,
  // which takes the base to 124. earlier[0] is at 126 after the first call and is pushed down to
  // 124 by the two dispatch entries of the second list.
  EXPECT_EQ(priv.NotifyFreeIndex, 121);
  EXPECT_EQ(priv.DispatchNotifyBase, 124);
  // Dispatch region 125..127, callback region 122..124.
  const void* want[] = {&list[3], &list[1], &earlier[0], &list[2], &list[0], &earlier[1]};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(priv.PpiEntries[122 + i], want[i]) << "index " << 122 + i;
}

TEST_F(PpiTest, NotifyListFiresOnlyItsOwnCallbacksAgainstInstalledPpis) {
  ASSERT_EQ(Install(bench.PpiList({TestGuid(1), TestGuid(2)})), EFI_SUCCESS);
  int old;
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kCallback | kEnd, &old)), EFI_SUCCESS);
  bench.calls.clear();
  auto* list = bench.NotifyList({{TestGuid(2), kCallback}, {TestGuid(1), kDispatch}});
  ASSERT_EQ(Notify(list), EFI_SUCCESS);
  ASSERT_EQ(bench.calls.size(), 1u);
  // The older callback for TestGuid(1) stays silent although its PPI is installed, and list[1]
  // waits for a dispatch cycle.
  EXPECT_EQ(bench.calls[0].descriptor, &list[0]);
}

// A notify function that registers a dispatch notification shifts the callback region down by one slot
// while the loop that called it still walks that region. Whichever service runs the loop, every
// callback must still fire exactly once per PPI, oldest registration first.
TEST_F(PpiTest, DispatchRegisteredFromACallbackKeepsEveryCallbackOnce) {
  // For InstallPpi, oldest starts at 127 and late at 126 and 125. When oldest registers a dispatch
  // notification, that one takes 127 and oldest moves to 126, so a walk that simply stepped down
  // to 126 would call oldest a second time.
  enum Trigger { kByInstall, kByNotify, kByReInstall };
  struct Case {
    const char* name;
    Trigger trigger;
    int ppis;  // matching PPIs the triggering call notifies about
  } cases[] = {{"InstallPpi", kByInstall, 2}, {"NotifyPpi", kByNotify, 2}, {"ReInstallPpi", kByReInstall, 1}};
  for (const Case& c : cases) {
    CoreRecord record;
    PpiBench b;
    const EFI_PEI_SERVICES** t = record.Services();
    auto* old = b.Ppi(TestGuid(1));
    auto* oldest = b.Notify(TestGuid(1), kCallback | kEnd);
    auto* late = b.NotifyList({{TestGuid(1), kCallback}, {TestGuid(1), kCallback}});
    // Each trigger needs its own starting state: ReInstallPpi needs an installed entry to replace,
    // and NotifyPpi needs the PPIs in place before late is registered, because registering late is
    // the trigger itself.
    if (c.trigger == kByReInstall) {
      ASSERT_EQ((*t)->InstallPpi(t, old), EFI_SUCCESS) << c.name;
    }
    if (c.trigger == kByNotify) {
      ASSERT_EQ((*t)->InstallPpi(t, b.PpiList({TestGuid(1), TestGuid(1)})), EFI_SUCCESS);
    }
    ASSERT_EQ((*t)->NotifyPpi(t, oldest), EFI_SUCCESS) << c.name;
    if (c.trigger != kByNotify) {
      ASSERT_EQ((*t)->NotifyPpi(t, late), EFI_SUCCESS) << c.name;
    }
    b.calls.clear();
    // The first call of each notify function registers a dispatch notification for another GUID.
    std::vector<EFI_PEI_NOTIFY_DESCRIPTOR*> dispatch;
    for (int i = 0; i < 3; ++i) dispatch.push_back(b.Notify(TestGuid(50 + i), kDispatch | kEnd));
    std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> registeredFrom;
    b.onNotify = [&](const EFI_PEI_SERVICES** services, const coretest::NotifyCall& call) {
      // Each notify function registers just once, however many PPIs it is called for. With three
      // callbacks at most, the index into dispatch stays below 3.
      if (std::find(registeredFrom.begin(), registeredFrom.end(), call.descriptor) != registeredFrom.end()) return;
      EFI_PEI_NOTIFY_DESCRIPTOR* next = dispatch[registeredFrom.size()];
      registeredFrom.push_back(call.descriptor);
      EXPECT_EQ((*services)->NotifyPpi(services, next), EFI_SUCCESS);
    };
    std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> order;
    switch (c.trigger) {
      case kByInstall:
        ASSERT_EQ((*t)->InstallPpi(t, b.PpiList({TestGuid(1), TestGuid(1)})), EFI_SUCCESS);
        order = {oldest, &late[0], &late[1]};
        break;
      case kByNotify:
        ASSERT_EQ((*t)->NotifyPpi(t, late), EFI_SUCCESS);
        // oldest is missing here because NotifyPpi fires only the callbacks of the list it was
        // given.
        order = {&late[0], &late[1]};
        break;
      case kByReInstall:
        ASSERT_EQ((*t)->ReInstallPpi(t, old, b.Ppi(TestGuid(1))), EFI_SUCCESS);
        order = {oldest, &late[0], &late[1]};
        break;
    }
    std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> want, got;
    // Calls are grouped by callback, not by PPI. For InstallPpi that gives oldest twice, then
    // late[0] twice, then late[1] twice.
    for (auto* d : order)
      for (int i = 0; i < c.ppis; ++i) want.push_back(d);
    for (auto& call : b.calls) got.push_back(call.descriptor);
    EXPECT_EQ(got, want) << c.name;
    // The dispatch notifications registered meanwhile are all in the dispatch region.
    EXPECT_EQ(record.Priv().DispatchNotifyBase, 127 - int(order.size())) << c.name;
  }
}

// Every (dispatch notification, PPI) pair fires exactly once, also when notify functions install PPIs
// and register notifications while the cycles run.
TEST_F(PpiTest, DispatchCyclesMatchEveryPairExactlyOnce) {
  int first, second;
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kDispatch | kEnd, &first)), EFI_SUCCESS);
  ASSERT_EQ(Install(bench.Ppi(TestGuid(1))), EFI_SUCCESS);
  auto* lateNotify = bench.Notify(TestGuid(1), kDispatch | kEnd, &second);
  auto* latePpi = bench.Ppi(TestGuid(1));
  bool done = false;
  bench.onNotify = [&](const EFI_PEI_SERVICES** services, const coretest::NotifyCall&) {
    if (done) return;
    // Set before the services are called, so that later notifications, four in all, do not install
    // or register again.
    done = true;
    (*services)->InstallPpi(services, latePpi);
    (*services)->NotifyPpi(services, lateNotify);
  };
  RunDispatchNotifications(s);
  // first x ppi1, first x latePpi, second x ppi1, second x latePpi.
  std::vector<int> ids = CalledIds();
  // Only the set of pairs is fixed, not the order in which they fire, so the ids are sorted before
  // the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{first, first, second, second}));
  RunDispatchNotifications(s);
  EXPECT_EQ(bench.calls.size(), 4u);
  // Both progress marks have caught up with the table, so no pair is left pending.
  EXPECT_EQ(priv.PpisSeenByDispatch, priv.PpiCount);
  EXPECT_EQ(priv.DispatchBaseSeen, priv.DispatchNotifyBase);
}

TEST_F(PpiTest, DispatchNotificationRegisteredLaterFiresForPpisAlreadySeen) {
  ASSERT_EQ(Install(bench.Ppi(TestGuid(1))), EFI_SUCCESS);
  RunDispatchNotifications(s);
  // The PPI counts as seen even though no dispatch notification existed. The next cycle therefore
  // cannot look at new PPIs alone; it also has to match new notifications against old PPIs.
  EXPECT_EQ(priv.PpisSeenByDispatch, 1);
  int id;
  ASSERT_EQ(Notify(bench.Notify(TestGuid(1), kDispatch | kEnd, &id)), EFI_SUCCESS);
  EXPECT_TRUE(bench.calls.empty());
  RunDispatchNotifications(s);
  EXPECT_EQ(CalledIds(), std::vector<int>{id});
}

// The old list is a HOB area; descriptors and interfaces allocated in it move, others stay.
TEST_F(PpiTest, RelocationMovesOnlyWhatLivedInTheOldList) {
  auto alloc = [&](UINTN n) {
    VOID* p = nullptr;
    EXPECT_EQ((*s)->AllocatePool(s, n, &p), EFI_SUCCESS);
    return static_cast<UINT8*>(p);
  };
  auto* poolGuid = reinterpret_cast<EFI_GUID*>(alloc(sizeof(EFI_GUID)));
  *poolGuid = TestGuid(1);
  auto* poolInterface = alloc(16);
  auto* poolPpi = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(alloc(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  *poolPpi = {kPpi | kEnd, poolGuid, poolInterface};
  auto* poolNotify = reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(alloc(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR)));
  // Serves only as the source of a valid function pointer and is not registered itself.
  auto* benchNotify = bench.Notify(TestGuid(7), kCallback | kEnd);
  *poolNotify = {kCallback | kEnd, poolGuid, benchNotify->Notify};
  // A descriptor outside the list whose interface lives in it: it may be in flash and is not written.
  auto* outside = bench.Ppi(TestGuid(2), poolInterface);
  ASSERT_EQ(Install(poolPpi), EFI_SUCCESS);
  ASSERT_EQ(Install(poolPpi), EFI_SUCCESS);  // the same descriptor twice: its pointers move once
  ASSERT_EQ(Install(outside), EFI_SUCCESS);
  ASSERT_EQ(Notify(poolNotify), EFI_SUCCESS);

  EFI_HOB_HANDOFF_INFO_TABLE* oldList = core.Phit();
  UINTN used = UINTN(oldList->EfiFreeMemoryBottom - reinterpret_cast<UINTN>(oldList));
  // Rounds up to whole 8-byte words, which also keeps the copy aligned: 20 used bytes would give 3
  // words, or 24 bytes.
  std::vector<uint64_t> copy(used / 8 + 1);
  std::memcpy(copy.data(), oldList, used);
  // The copy may lie below the old list. The unsigned difference then wraps, and adding it in
  // movedBy wraps back to the right address.
  UINTN delta = reinterpret_cast<UINTN>(copy.data()) - reinterpret_cast<UINTN>(oldList);
  auto movedBy = [delta](const void* p) { return reinterpret_cast<const void*>(reinterpret_cast<UINTN>(p) + delta); };

  // Runs after the copy is made, because the pointers are corrected inside the new list and the
  // table is redirected to it.
  RelocatePpiPointers(s, oldList, copy.data());

  auto* newPpi = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(priv.PpiEntries[0]);
  EXPECT_EQ(newPpi, movedBy(poolPpi));
  EXPECT_EQ(priv.PpiEntries[1], movedBy(poolPpi));
  // Entries 0 and 1 are the same descriptor. Correcting it once per entry would leave this pointer
  // off by a second delta.
  EXPECT_EQ(newPpi->Guid, movedBy(poolGuid));
  EXPECT_EQ(newPpi->Ppi, movedBy(poolInterface));
  EXPECT_EQ(priv.PpiEntries[2], outside);
  // The interface pointer still leads into the old list, because only descriptors that lie inside
  // the list are rewritten.
  EXPECT_EQ(outside->Ppi, poolInterface);
  auto* newNotify = static_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(priv.PpiEntries[127]);
  EXPECT_EQ(newNotify, movedBy(poolNotify));
  EXPECT_EQ(newNotify->Guid, movedBy(poolGuid));
  EXPECT_EQ(newNotify->Notify, benchNotify->Notify);  // code never moves
  // The old list's bytes were not written.
  EXPECT_EQ(poolPpi->Guid, poolGuid);
}

}  // namespace
