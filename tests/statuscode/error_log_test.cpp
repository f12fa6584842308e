// SPDX-License-Identifier: MIT
// The error log: which codes are logged and as what byte, the three slots and the overflow list in the
// numbered variables, failures of the variable service, and the pending HOBs before the service exists.
#include "statuscode/error_log.h"

#include <gtest/gtest.h>

#include <vector>

#include "pi/error_log.h"
#include "pi/platform_data.h"
#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "statuscode/status_code.h"
#include "tests/statuscode/numbered_store.h"
#include "tests/support/core_record.h"
#include "variable/guid_hob.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tests log error codes against an in-memory store of numbered variables and check which
// variables end up with which bytes. A code goes into the first free of three slots, each made of
// two one-byte variables, then into an overflow variable of byte pairs. If the variable service is
// not installed yet, the code is kept in a pending HOB until a flush stores it. SetUp therefore
// installs neither the store nor the status code entry: each test chooses when they come, because
// that order decides between direct storing, pending and flushing.
class ErrorLogTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    store.guid = gErrorLogVendorGuid;
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, Services()), EFI_SUCCESS);
  }
  const EFI_PEI_SERVICES** Services() { return core.Services(); }
  void InstallStore() {
    ASSERT_EQ((*Services())->InstallPpi(Services(), bench.Ppi(gNumberedVariablePpiGuid,
                                                              const_cast<NUMBERED_VARIABLE_PPI*>(store.Ppi()))),
              EFI_SUCCESS);
  }
  void InstallStatusCode() { ASSERT_EQ(StatusCodeEntry(nullptr, Services()), EFI_SUCCESS); }
  EFI_STATUS Log(UINT32 type, UINT32 value) { return LogErrorCode(Services(), type, value, 0, nullptr, nullptr); }
  // Gives an empty result both for a variable that was never set and for one that holds no bytes,
  // so it cannot tell a deleted variable from a missing one.
  Bytes Value(UINT32 id) {
    auto it = store.values.find(id);
    return it == store.values.end() ? Bytes{} : it->second;
  }
  // The log bytes of the three slots (0 when free).
  Bytes Slots() {
    Bytes out;
    // These ids hold the code bytes; the id after each, such as 0x4AC for 0x4AB, holds the extra
    // byte. The empty check comes before the index into the value.
    for (UINT32 id : {0x4AB, 0x4AD, 0x4AF}) out.push_back(Value(id).empty() ? 0 : Value(id)[0]);
    return out;
  }
  // Returns pointers into the HOB list, so a flag set by a later flush is visible through them.
  // The payload size is not checked here, so a test with a short HOB must not read fields from the
  // result.
  std::vector<PENDING_ERROR*> Pending() {
    std::vector<PENDING_ERROR*> out;
    EFI_HOB_GENERIC_HEADER* hob = nullptr;
    for (VOID* p = LocateGuidHob(Services(), &gPendingErrorHobGuid, &hob); p != nullptr;
         p = LocateNextGuidHob(Services(), &gPendingErrorHobGuid, &hob))
      out.push_back(static_cast<PENDING_ERROR*>(p));
    return out;
  }
  // Calls the notify callback by hand with no descriptor and no interface, so it has to locate the
  // variable service itself.
  EFI_STATUS Flush() { return FlushPendingErrors(const_cast<EFI_PEI_SERVICES**>(Services()), nullptr, nullptr); }

  coretest::CoreRecord core{0x4000};
  coretest::PpiBench bench;
  peitest::NumberedStore store;
};

// ---- What is logged ---------------------------------------------------------------------------------

struct LogCase {
  const char* name;
  UINT32 type;
  UINT32 value;
  uint8_t logByte;  // 0: nothing is logged
};

class CodesLogged : public ErrorLogTest, public testing::WithParamInterface<LogCase> {};

TEST_P(CodesLogged, AsTheirLogByte) {
  const LogCase& c = GetParam();
  InstallStore();
  EXPECT_EQ(Log(c.type, c.value), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{c.logByte, 0, 0}));
  if (c.logByte != 0) {
    EXPECT_EQ(Value(0x4AC), Bytes{0});
  } else {
    // No write of any kind is expected, not just empty slots: an unlogged code must leave the
    // store alone.
    EXPECT_TRUE(store.sets.empty());
  }
}

// A value of the form 0x038081xx is its own log code and gives its low byte, so 0x03808155 is
// logged as 0x55. Other values go through a table: 0x00051009 becomes 0x03808148 and is logged as
// 0x48. Both ways need the error type; the same values as progress or debug codes leave nothing.
INSTANTIATE_TEST_SUITE_P(
    ErrorLog, CodesLogged,
    testing::Values(LogCase{"NoMemory", 0x80000002, 0x00051009, 0x48}, LogCase{"MemoryTest", 2, 0x00051006, 0x11},
                    LogCase{"CmosDefaultsLoaded", 2, 0x92009802, 0x9D}, LogCase{"SecondRowOfTheTable", 2, 0x96009801, 0x9F},
                    LogCase{"ReportedLogCodeItself", 2, 0x03808155, 0x55},
                    LogCase{"ListedLogCodeItself", 2, 0x0380814A, 0x4A},
                    // 0x03808100 | x with bits above the byte set is no log code, though a test of only the
                    // bits 0x03808100 took it for one.
                    LogCase{"BitsOfALogCodeAreNotOne", 2, 0x0380C1FF, 0}, LogCase{"OtherClass", 2, 0x07808155, 0},
                    LogCase{"ErrorWithoutLogCode", 2, 0x00051004, 0}, LogCase{"ProgressNeverLogged", 1, 0x03808155, 0},
                    LogCase{"ProgressOfALoggedValue", 1, 0x00051006, 0}, LogCase{"DebugNeverLogged", 3, 0x00051009, 0}),
    [](const testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

TEST_F(ErrorLogTest, ReportedErrorIsLoggedOnceAlongsideItsOtherOutputs) {
  InstallStore();
  InstallStatusCode();
  (*Services())->ReportStatusCode(Services(), 0x80000002, 0x00051004, 0, nullptr, nullptr);
  (*Services())->ReportStatusCode(Services(), 0x80000002, 0x92009802, 0, nullptr, nullptr);
  // The first report has no log code and takes no slot. The second appears once although the same
  // report also feeds the other outputs.
  EXPECT_EQ(Slots(), (Bytes{0x9D, 0, 0}));
}

// A caller loops until FindLogCode returns false. A direct log code has no table row to move past,
// so State must record that it was given, or the loop would not end.
TEST_F(ErrorLogTest, DirectLogCodeIsGivenOncePerState) {
  UINT32 state = 0, code = 0;
  ASSERT_TRUE(FindLogCode(Services(), 2, 0x03808155, &state, &code));
  EXPECT_EQ(code, 0x03808155u);
  EXPECT_FALSE(FindLogCode(Services(), 2, 0x03808155, &state, &code));
}

TEST_F(ErrorLogTest, CodeZeroRecordsNothing) {
  InstallStore();
  // The service is installed, so an empty store is not due to a missing service; the pending list
  // is checked as well to rule out the other path.
  EXPECT_EQ(RecordErrorCode(Services(), 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(store.sets.empty());
  EXPECT_TRUE(Pending().empty());
}

// ---- Slots and overflow ------------------------------------------------------------------------------

TEST_F(ErrorLogTest, SlotsFillInOrderThenTheOverflowListThenNothing) {
  InstallStore();
  const UINT8 codes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // Six codes fill the log exactly: three slots, then three pairs in the 6-byte overflow variable.
  // The seventh below finds no room.
  for (UINT8 c : codes) ASSERT_EQ(StoreErrorPair(Services(), c, 0, store.Ppi()), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(Value(0x4AC), Bytes{0});
  EXPECT_EQ(Value(0x4AE), Bytes{0});
  EXPECT_EQ(Value(0x4B0), Bytes{0});
  EXPECT_EQ(Value(0x84BF), (Bytes{0x44, 0, 0x55, 0, 0x66, 0}));
  size_t setsBefore = store.sets.size();
  EXPECT_EQ(StoreErrorPair(Services(), 0x77, 0, store.Ppi()), EFI_OUT_OF_RESOURCES);
  // A full log must be refused before anything is written, so the earlier entries stay as they
  // were.
  EXPECT_EQ(store.sets.size(), setsBefore);
  EXPECT_EQ(Value(0x84BF).size(), 6u);
}

TEST_F(ErrorLogTest, SlotWithAZeroByteIsFreeAndAnyOtherByteIsTaken) {
  InstallStore();
  store.values[0x4AB] = {0x00};
  // 0x80 has just its top bit set and still marks the slot as taken. The 0x00 before it counts as
  // free and is overwritten.
  store.values[0x4AD] = {0x80};
  ASSERT_EQ(StoreErrorPair(Services(), 0x12, 0, store.Ppi()), EFI_SUCCESS);
  ASSERT_EQ(StoreErrorPair(Services(), 0x34, 0, store.Ppi()), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0x12, 0x80, 0x34}));
}

TEST_F(ErrorLogTest, SlotWhoseReadFailsIsTaken) {
  InstallStore();
  // A slot that cannot be read may hold a code, so it is passed over instead of overwritten.
  store.failGet = [](UINT32 id) { return id == 0x4AB ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
  ASSERT_EQ(StoreErrorPair(Services(), 0x12, 0, store.Ppi()), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0, 0x12, 0}));
}

struct OddSizeCase {
  Bytes stored;
  Bytes after;
};

class OverflowFromAnOddSize : public ErrorLogTest, public testing::WithParamInterface<OddSizeCase> {};

TEST_P(OverflowFromAnOddSize, AppendsAtTheLastWholePair) {
  const OddSizeCase& c = GetParam();
  InstallStore();
  // All slots are taken first, because the overflow list is not reached while one is free.
  for (UINT32 id : {0x4AB, 0x4AD, 0x4AF}) store.values[id] = {0x01};
  store.values[0x84BF] = c.stored;
  // The size is rounded down to whole pairs: 5 stored bytes count as 4, the new pair goes to
  // offsets 4 and 5, and the stray fifth byte is overwritten.
  ASSERT_EQ(StoreErrorPair(Services(), 0xAB, 0xCD, store.Ppi()), EFI_SUCCESS);
  EXPECT_EQ(Value(0x84BF), c.after);
}

// A stored size of 5 grew to 7 bytes, one past the 6-byte buffer, before the size was rounded down.
INSTANTIATE_TEST_SUITE_P(ErrorLog, OverflowFromAnOddSize,
                         testing::Values(OddSizeCase{{0x44}, {0xAB, 0xCD}},
                                         OddSizeCase{{0x44, 0, 0x55}, {0x44, 0, 0xAB, 0xCD}},
                                         OddSizeCase{{0x44, 0, 0x55, 0, 0x66}, {0x44, 0, 0x55, 0, 0xAB, 0xCD}}));

TEST_F(ErrorLogTest, OverflowLargerThanItsRoomIsFull) {
  InstallStore();
  for (UINT32 id : {0x4AB, 0x4AD, 0x4AF}) store.values[id] = {0x01};
  // Eight bytes do not fit the 6-byte buffer. The read fails, its status is passed on and the
  // stored list is left untouched.
  store.values[0x84BF] = Bytes(8, 0x44);
  EXPECT_EQ(StoreErrorPair(Services(), 0xAB, 0, store.Ppi()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Value(0x84BF), Bytes(8, 0x44));
}

TEST_F(ErrorLogTest, OverflowReadErrorIsReturned) {
  InstallStore();
  for (UINT32 id : {0x4AB, 0x4AD, 0x4AF}) store.values[id] = {0x01};
  // Only the overflow variable fails here. Its contents are unknown after a failed read, so
  // nothing is appended and the caller gets the error.
  store.failGet = [](UINT32 id) { return id == 0x84BF ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
  EXPECT_EQ(StoreErrorPair(Services(), 0xAB, 0, store.Ppi()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Value(0x84BF), Bytes{});
}

TEST_F(ErrorLogTest, FailedFirstByteMovesToTheNextSlot) {
  InstallStore();
  // The slot's first byte is what marks it as taken. When that write fails the slot still reads as
  // free, and the code goes to the next one.
  store.failSet = [](UINT32 id, UINT32) { return id == 0x4AB ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS; };
  ASSERT_EQ(StoreErrorPair(Services(), 0x12, 0, store.Ppi()), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0, 0x12, 0}));
}

TEST_F(ErrorLogTest, FailedSecondByteLeavesTheSlotFree) {
  // The second byte is written first: had the first byte gone in, the slot would hold the code and the
  // next slot (or a later flush) would store it a second time.
  InstallStore();
  store.failSet = [](UINT32 id, UINT32) { return id == 0x4AC ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS; };
  ASSERT_EQ(StoreErrorPair(Services(), 0x12, 0x34, store.Ppi()), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0, 0x12, 0}));
  // The extra byte moves along with its code: slot two keeps it in 0x4AE.
  EXPECT_EQ(Value(0x4AE), Bytes{0x34});
}

TEST_F(ErrorLogTest, PendingCodeWhoseStoreFailedHalfwayIsStoredOnce) {
  ASSERT_EQ(Log(2, 0x00051009), EFI_SUCCESS);
  InstallStore();
  int calls = 0;
  // Writes to the overflow variable are left out of the count, since the flush begins by deleting
  // it. Write 1 is then the extra byte in 0x4AC and write 2 the code byte in 0x4AB, which fails.
  store.failSet = [&calls](UINT32 id, UINT32) {
    return id != 0x84BF && ++calls == 2 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;  // the first slot's first byte
  };
  ASSERT_EQ(Flush(), EFI_SUCCESS);
  // The second flush must find the code already flagged. If it were still pending it would go into
  // the first slot, which is free again.
  ASSERT_EQ(Flush(), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0, 0x48, 0}));
}

TEST_F(ErrorLogTest, StoreWithoutAServiceIsRefused) {
  // A PPI without its functions is refused in the same way as a null PPI.
  NUMBERED_VARIABLE_PPI empty{nullptr, nullptr};
  EXPECT_EQ(StoreErrorPair(Services(), 0x12, 0, &empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreErrorPair(Services(), 0x12, 0, nullptr), EFI_INVALID_PARAMETER);
}

// ---- Pending codes ----------------------------------------------------------------------------------

TEST_F(ErrorLogTest, CodeBeforeTheServiceBecomesAPendingHob) {
  ASSERT_EQ(Log(2, 0x00051009), EFI_SUCCESS);
  std::vector<PENDING_ERROR*> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]->Code, 0x03808148u);
  EXPECT_EQ(pending[0]->Extra, 0u);
  EXPECT_EQ(pending[0]->Flushed, 0u);
  EFI_HOB_GENERIC_HEADER* hob = nullptr;
  ASSERT_NE(LocateGuidHob(Services(), &gPendingErrorHobGuid, &hob), nullptr);
  // 24 bytes of GUID HOB header, 8 generic and 16 for the GUID, plus 24 for the record.
  EXPECT_EQ(hob->HobLength, 48);
}

TEST_F(ErrorLogTest, PendingCodeLandsInTheFirstFreeSlotOnceTheServiceIsInstalled) {
  InstallStatusCode();  // registers the flush on the service's PPI
  (*Services())->ReportStatusCode(Services(), 0x80000002, 0x00051009, 0, nullptr, nullptr);
  ASSERT_EQ(Pending().size(), 1u);
  // Occupied before the service appears, so the flush has to search for a free slot.
  store.values[0x4AB] = {0x77};
  InstallStore();  // the callback flushes
  EXPECT_EQ(Slots(), (Bytes{0x77, 0x48, 0}));
  // The HOB stays in the list after the flush; this flag is what keeps the code from being stored
  // again.
  EXPECT_EQ(Pending()[0]->Flushed, kPendingErrorFlushed);
}

TEST_F(ErrorLogTest, EveryFlushStoresAPendingCodeOnlyOnce) {
  ASSERT_EQ(Log(2, 0x00051009), EFI_SUCCESS);
  ASSERT_EQ(Log(2, 0x00051006), EFI_SUCCESS);
  InstallStore();
  ASSERT_EQ(Flush(), EFI_SUCCESS);
  // Repeated flushes must not fill the third slot or the overflow list with copies.
  ASSERT_EQ(Flush(), EFI_SUCCESS);
  ASSERT_EQ(Flush(), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0x48, 0x11, 0}));
  EXPECT_EQ(Value(0x84BF), Bytes{});
}

TEST_F(ErrorLogTest, FlushClearsTheOverflowList) {
  InstallStore();
  store.values[0x84BF] = {0x44, 0};
  ASSERT_EQ(Flush(), EFI_SUCCESS);
  EXPECT_EQ(Value(0x84BF), Bytes{});
  ASSERT_FALSE(store.sets.empty());
  // The delete is a write of no bytes and comes first, before any pending code could be appended
  // to the list.
  EXPECT_EQ(store.sets[0], (std::pair<UINT32, Bytes>{0x84BF, {}}));
}

TEST_F(ErrorLogTest, FlushStoresThreePendingCodesAtATime) {
  // Direct log codes make the order visible: their low bytes 1 to 4 appear in the order in which
  // they were logged.
  for (UINT32 v : {0x03808101, 0x03808102, 0x03808103, 0x03808104}) ASSERT_EQ(Log(2, v), EFI_SUCCESS);
  InstallStore();
  ASSERT_EQ(Flush(), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0x01, 0x02, 0x03}));
  // The slots are full by now and the first three codes are flagged, so the fourth alone is
  // stored.
  ASSERT_EQ(Flush(), EFI_SUCCESS);  // the fourth now, into the overflow list
  EXPECT_EQ(Value(0x84BF), (Bytes{0x04, 0}));
}

TEST_F(ErrorLogTest, FailedStoreEndsTheFlushAndIsRetriedLater) {
  ASSERT_EQ(Log(2, 0x00051009), EFI_SUCCESS);
  InstallStore();
  for (UINT32 id : {0x4AB, 0x4AD, 0x4AF}) store.values[id] = {0x01};
  store.failGet = [](UINT32 id) { return id == 0x84BF ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
  EXPECT_EQ(Flush(), EFI_DEVICE_ERROR);
  // The flag is set only after a successful store, so the code stays pending and the retry below
  // can pick it up.
  EXPECT_EQ(Pending()[0]->Flushed, 0u);
  store.failGet = nullptr;
  EXPECT_EQ(Flush(), EFI_SUCCESS);
  EXPECT_EQ(Value(0x84BF), (Bytes{0x48, 0}));
}

TEST_F(ErrorLogTest, FlushWithoutTheServiceIsNotFound) {
  ASSERT_EQ(Log(2, 0x00051009), EFI_SUCCESS);
  EXPECT_EQ(Flush(), EFI_NOT_FOUND);
  // Without the service the flush must not mark the code, or it would be lost.
  EXPECT_EQ(Pending()[0]->Flushed, 0u);
}

TEST_F(ErrorLogTest, InitWithTheServiceInstalledFlushesTwice) {
  // The service comes earlier in the pre-memory list: the callback runs inside NotifyPpi, then the
  // direct flush; nothing can be pending yet, so both only delete the overflow list.
  InstallStore();
  store.values[0x84BF] = {0x44, 0};
  EXPECT_EQ(ErrorLogInit(nullptr, Services()), EFI_SUCCESS);
  int deletes = 0;
  for (const auto& s : store.sets) deletes += s.first == 0x84BF && s.second.empty();
  EXPECT_EQ(deletes, 2);
  // Exactly the two deletes: with nothing pending, no slot is written.
  EXPECT_EQ(store.sets.size(), 2u);
}

TEST_F(ErrorLogTest, PendingHobThatIsTooShortIsPassedOver) {
  // Four bytes hold a code but no Flushed field. The value put there would be logged as 0x99 if
  // the HOB were accepted.
  VOID* p = AddGuidHob(Services(), &gPendingErrorHobGuid, 4);
  ASSERT_NE(p, nullptr);
  *static_cast<UINT32*>(p) = 0x03808199;
  InstallStore();
  EXPECT_EQ(Flush(), EFI_SUCCESS);
  EXPECT_EQ(Slots(), (Bytes{0, 0, 0}));
}

TEST_F(ErrorLogTest, NoRoomForAPendingHobIsReturned) {
  // This record has too little room for the 48-byte pending HOB, and no variable service is
  // installed, so the code can be kept nowhere and the caller gets the failure.
  coretest::CoreRecord tiny(0x48);
  EXPECT_EQ(RecordErrorCode(tiny.Services(), 0x03808148, 0), EFI_OUT_OF_RESOURCES);
}

}  // namespace
