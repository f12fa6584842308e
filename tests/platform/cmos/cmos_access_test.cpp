// SPDX-License-Identifier: MIT
// CMOS access through the manager: registers and tokens by Id, the access table and the clock's
// update wait, the checksum bookkeeping, the defaults buffer and the loading of defaults.
#include <gtest/gtest.h>

#include <optional>

#include "tests/platform/cmos/cmos_fixture.h"

namespace {

using cmostest::CmosTest;

// Shared base of the access tests. A test sets registers through Reg() or FillManaged() first and
// then calls Manager(), which puts the register bank back as the test left it, so the assertions
// see the effect of the calls under test and not of the record's creation.
class CmosAccessTest : public CmosTest {
 protected:
  // A manager with exactly the given status, CMOS as the test set it (what creating the record wrote
  // is undone) and a clean port log.
  CMOS_MANAGER* Manager(UINT32 status = CMOS_STATUS_INITIALISED | CMOS_STATUS_BATTERY_GOOD) {
    // The copy must be taken before CreateCmosManager() runs. Further down just the register bank
    // is copied back; counters and settings of the simulated clock, such as registerAReads or
    // updateReads, stay as creation left them.
    sim::Cmos saved = sim::M().cmos;
    CMOS_MANAGER* m = CreateCmosManager(Services());
    EXPECT_NE(m, nullptr);
    // Assigned rather than ORed, so status bits that creation set are dropped and a test starts
    // with exactly the bits it passed in.
    m->CmosStatus = status;
    std::memcpy(sim::M().cmos.bank, saved.bank, sizeof(saved.bank));
    sim::M().ioLog.clear();
    return m;
  }
  // Counts reads and writes alike on the data ports of both index/data pairs, 0x70/0x71 and
  // 0x72/0x73. Index writes are not counted, so a test that needs complete silence checks that
  // ioLog is empty instead.
  static size_t DataPortAccesses() {
    size_t n = 0;
    for (const auto& a : sim::M().ioLog)
      if (a.port == 0x71 || a.port == 0x73) ++n;
    return n;
  }
};

// ---- Values by Id ---------------------------------------------------------------------------------

struct ValueCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in the list and made
  // of letters and digits, as gtest requires.
  const char* name;
  bool batteryGood;
  bool write;
  UINT16 id;
  UINT8 value;  // written, or expected when read
  // Expected result of the call. When it is an error, a read case's value is ignored.
  EFI_STATUS status;
};

class ValueAccess : public CmosAccessTest, public testing::WithParamInterface<ValueCase> {};

TEST_P(ValueAccess, AnswersById) {
  const ValueCase& c = GetParam();
  // In a token the top four bits are the width and the low twelve the bit position counted from
  // register 0. So 0x1241 is one bit at 0x241, which is register 0x48 (0x241 / 8) bit 1, and reads
  // 1 here; 0x1240 is bit 0 and reads 0. In the same way 0x8448 is the whole byte at 0x448 / 8 =
  // 0x89.
  Reg(0x48) = 0xA2;  // token bits 1 and 5 set
  Reg(0x30) = 0x5C;
  Reg(0x89) = 0x3E;
  CMOS_MANAGER* m = Manager(CMOS_STATUS_INITIALISED | (c.batteryGood ? CMOS_STATUS_BATTERY_GOOD : 0));
  if (c.write) {
    EXPECT_EQ(CmosWriteValue(m, c.id, c.value), c.status);
  } else {
    // None of the successful read cases expects 0xEE, so a call that reports success without
    // storing a value fails the comparison.
    UINT8 v = 0xEE;
    EXPECT_EQ(CmosReadValue(m, c.id, &v), c.status);
    if (!EfiError(c.status)) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// The bad battery cases mark out what the battery bit governs: a raw access to 0x20 fails with a
// device error, while clock register 0x0C can still be written and a listed token still reads the
// hardware. Ids with width zero, such as 0x0400 and 0x0100, are looked up as register numbers and
// not as tokens, hence EFI_NOT_FOUND instead of EFI_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Cmos, ValueAccess,
    testing::Values(ValueCase{"ManagedRegisterRefusesRawWrite", true, true, 0x50, 1, EFI_INVALID_PARAMETER},
                    ValueCase{"TopOfRangeRefusesRawWrite", true, true, 0xFF, 1, EFI_INVALID_PARAMETER},
                    ValueCase{"ClockRegisterWithBadBattery", false, true, 0x0C, 0, EFI_SUCCESS},
                    ValueCase{"RawReadWithBadBattery", false, false, 0x20, 0, EFI_DEVICE_ERROR},
                    ValueCase{"RawWriteWithBadBattery", false, true, 0x20, 0, EFI_DEVICE_ERROR},
                    ValueCase{"RawReadBelowManagedRange", true, false, 0x30, 0x5C, EFI_SUCCESS},
                    ValueCase{"RawReadUpperBank", true, false, 0x89, 0x3E, EFI_SUCCESS},
                    ValueCase{"TokenTooWide", true, true, 0x1243, 2, EFI_INVALID_PARAMETER},
                    ValueCase{"TokenNotListed", true, false, 0x1250, 0, EFI_INVALID_PARAMETER},
                    ValueCase{"WidthZeroIdIsARegister", true, false, 0x0400, 0, EFI_NOT_FOUND},
                    ValueCase{"NoAccessRange", true, true, 0x0100, 0, EFI_NOT_FOUND},
                    ValueCase{"OneBitTokenSet", true, false, 0x1241, 1, EFI_SUCCESS},
                    ValueCase{"OneBitTokenClear", true, false, 0x1240, 0, EFI_SUCCESS},
                    ValueCase{"ByteTokenUpperBank", true, false, 0x8448, 0x3E, EFI_SUCCESS},
                    ValueCase{"TokenWithBadBattery", false, false, 0x1241, 1, EFI_SUCCESS}),
    [](const testing::TestParamInfo<ValueCase>& i) { return std::string(i.param.name); });

TEST_F(CmosAccessTest, RefusedAccessesTouchNoPort) {
  CMOS_MANAGER* m = Manager();
  UINT8 v;
  EXPECT_EQ(CmosWriteValue(m, 0x50, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CmosWriteValue(m, 0x1243, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CmosReadValue(m, 0x0400, &v), EFI_NOT_FOUND);
  EXPECT_EQ(CmosReadValue(m, 0x20, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CmosReadValue(nullptr, 0x20, &v), EFI_INVALID_PARAMETER);
  // The whole log is checked, not just the data ports: a refusal has to come before the index is
  // written, or the index port would be left changed by a call that did nothing.
  EXPECT_TRUE(sim::M().ioLog.empty());
}

// A token narrower than a byte is written by read, modify and write. 0xA2 is 1010 0010; setting
// bit 2 gives 1010 0110 (0xA6), and clearing bit 1 after that gives 1010 0100 (0xA4).
TEST_F(CmosAccessTest, OneBitTokenWriteKeepsTheOtherBits) {
  Reg(0x48) = 0xA2;
  CMOS_MANAGER* m = Manager();
  EXPECT_EQ(CmosWriteValue(m, 0x1242, 1), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x48), 0xA6);
  EXPECT_EQ(CmosWriteValue(m, 0x1241, 0), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x48), 0xA4);
}

TEST_F(CmosAccessTest, ClockWriteWithBadBatteryReachesTheDevice) {
  CMOS_MANAGER* m = Manager(CMOS_STATUS_INITIALISED);
  ASSERT_EQ(CmosWriteValue(m, 0x0E, 0x5A), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x0E), 0x5A);
  // The port log is checked as well as the register: exactly one write of 0x5A, with no repeated
  // or intermediate value.
  EXPECT_EQ(RtcWritesTo(0x0E), std::vector<uint8_t>{0x5A});
}

TEST_F(CmosAccessTest, RtcIndexKeepsNmiMasked) {
  CMOS_MANAGER* m = Manager();
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x30, &v), EFI_SUCCESS);
  ASSERT_EQ(CmosWriteValue(m, 0x8478, 0x12), EFI_SUCCESS);  // register 0x8F
  for (const auto& a : sim::M().ioLog) {
    // Port 0x70 takes the register index in bits 0-6 and the NMI mask in bit 7. Selecting register
    // 0x30 therefore has to send 0xB0; sending 0x30 would enable NMI as a side effect.
    if (a.write && a.port == 0x70) {
      EXPECT_EQ(a.value & 0x80, 0x80u) << "index " << a.value;
    }
  }
  EXPECT_EQ(Reg(0x8F), 0x12);
}

// The RTC pair reaches registers up to 0x7F and the upper pair 0x80-0xFF, so the arguments lie one
// step outside each bank. The table walk answers EFI_NOT_FOUND for 0x100, since no range in the
// table takes it, where the bank routines themselves answer EFI_INVALID_PARAMETER.
TEST_F(CmosAccessTest, AccessRoutinesRefuseRegistersOutsideTheirBank) {
  UINT8 v = 0;
  EXPECT_EQ(RtcAccess(Services(), kCmosRead, 0x80, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpperCmosAccess(Services(), kCmosRead, 0x7F, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpperCmosAccess(Services(), kCmosRead, 0x100, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CmosAccessTableWalk(Services(), kCmosRead, 0x100, &v), EFI_NOT_FOUND);
  EXPECT_TRUE(sim::M().ioLog.empty());
}

// The expected Id is width 8 in the top four bits plus the register number times 8: 0x40 gives
// 0x8000 + 0x200 = 0x8200, and 0x6F gives 0x8000 + 0x378 = 0x8378. Zero means that no such token
// is listed, so callers must not use it as an Id.
TEST_F(CmosAccessTest, FindByteTokenNamesOnlyWholeByteTokens) {
  CMOS_MANAGER* m = Manager();
  EXPECT_EQ(FindByteToken(m, 0x40), 0x8200);
  EXPECT_EQ(FindByteToken(m, 0x6F), 0x8378);
  EXPECT_EQ(FindByteToken(m, 0x90), 0x8480);
  EXPECT_EQ(FindByteToken(m, 0x48), 0);  // named by 1-bit tokens only
  EXPECT_EQ(FindByteToken(m, 0x50), 0);  // named by no token
  EXPECT_EQ(FindByteToken(m, 0x80), 0);  // 0x0400 is below the token range and names nothing
}

// ---- The clock's update cycle ------------------------------------------------------------------

TEST_F(CmosAccessTest, TimeRegisterReadWaitsForTheUpdateToEnd) {
  // The simulated register A shows an update in progress for this many reads and then shows it
  // finished.
  sim::M().cmos.updateReads = 3;
  Reg(0x04) = 0x17;
  CMOS_MANAGER* m = Manager();
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x04, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x17);
  EXPECT_EQ(sim::M().cmos.registerAReads, 4u);  // three busy reads, then the one that shows it done
}

TEST_F(CmosAccessTest, OtherClockRegistersDoNotWait) {
  // An update is pending throughout, so any wait would show up as reads of register A. Neither
  // reading 0x0C, which holds no time, nor writing time register 0x04 may cause one; the wait
  // belongs to reads of time registers.
  sim::M().cmos.updateReads = 3;
  CMOS_MANAGER* m = Manager();
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x0C, &v), EFI_SUCCESS);
  ASSERT_EQ(CmosWriteValue(m, 0x04, 0x11), EFI_SUCCESS);
  EXPECT_EQ(sim::M().cmos.registerAReads, 0u);
}

TEST_F(CmosAccessTest, UpdateThatNeverEndsCostsABoundedWait) {
  // A clock that always shows an update (an absent one reads 0xFF) must not hang the boot.
  sim::M().cmos.updateStuck = true;
  Reg(0x00) = 0x42;
  CMOS_MANAGER* m = Manager();
  UINT8 v = 0;
  ASSERT_EQ(CmosReadValue(m, 0x00, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x42);
  // The wait gives up after 4096 looks at register A and reads the register anyway, so the caller
  // gets EFI_SUCCESS and the value 0x42, not a timeout error.
  EXPECT_EQ(sim::M().cmos.registerAReads, 4096u);
}

// ---- Checksum ---------------------------------------------------------------------------------------

struct ChecksumCase {
  const char* name;
  uint8_t high, low;
  bool bad;
};

class StoredChecksum : public CmosAccessTest, public testing::WithParamInterface<ChecksumCase> {};

// With the standard unsummed list the sum is 0 whatever the registers hold, here 0x77. The stored
// bytes are compared with that sum, so 0x0001 and 0x8000 both set the bad checksum bit. Manager()
// starts with the bit clear, so it can only come from CmosComputeChecksum().
TEST_P(StoredChecksum, CoversNoRegisterSoOnlyZeroIsGood) {
  const ChecksumCase& c = GetParam();
  FillManaged(0x77);
  Reg(0x40) = c.high;
  Reg(0x41) = c.low;
  CMOS_MANAGER* m = Manager();
  UINT16 sum = 0xFFFF;
  ASSERT_EQ(CmosComputeChecksum(m, &sum), EFI_SUCCESS);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ((m->CmosStatus & CMOS_STATUS_BAD_CHECKSUM) != 0, c.bad);
}

INSTANTIATE_TEST_SUITE_P(Cmos, StoredChecksum,
                         testing::Values(ChecksumCase{"Zero", 0, 0, false}, ChecksumCase{"LowByte", 0, 1, true},
                                         ChecksumCase{"HighByte", 0x80, 0, true}),
                         [](const testing::TestParamInfo<ChecksumCase>& i) { return std::string(i.param.name); });

// A record whose unsummed list leaves out 0x50 and 0x51, so that these two are in the checksum.
class SummedRegisterTest : public CmosAccessTest {
 protected:
  // The shortened list is put in place after Manager() because creation sets up a record of its
  // own. The record then points into the vector's storage, so unsummed must not grow or be
  // reassigned while m is in use.
  void SetUp() override {
    CmosAccessTest::SetUp();
    for (UINT16 i = 0; i < kCmosUnsummedCount; ++i)
      if (CmosUnsummedList[i] != 0x50 && CmosUnsummedList[i] != 0x51) unsummed.push_back(CmosUnsummedList[i]);
    FillManaged(0);
    Reg(0x50) = 0x10;
    Reg(0x51) = 0x20;
    Reg(0x40) = 0x00;
    Reg(0x41) = 0x30;  // 0x10 + 0x20
    m = Manager();
    m->UnsummedList = unsummed.data();
    m->UnsummedCount = UINT16(unsummed.size());
  }
  std::vector<UINT16> unsummed;
  CMOS_MANAGER* m = nullptr;
};

TEST_F(SummedRegisterTest, ComputedOverSummedRegistersOnly) {
  UINT16 sum;
  ASSERT_EQ(CmosComputeChecksum(m, &sum), EFI_SUCCESS);
  EXPECT_EQ(sum, 0x30);
  EXPECT_EQ(m->CmosStatus & CMOS_STATUS_BAD_CHECKSUM, 0u);
}

TEST_F(SummedRegisterTest, WriteKeepsTheStoredChecksumCurrent) {
  UINT8 value = 0xF5;
  // The mask 0xFF replaces the whole byte. Register 0x50 is summed, so this one call also has to
  // correct 0x40 and 0x41.
  ASSERT_EQ(CmosAccessRegister(m, kCmosWrite, 0x50, 0xFF, &value), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x50), 0xF5);
  EXPECT_EQ(Reg(0x40) << 8 | Reg(0x41), 0x0115);  // 0x30 - 0x10 + 0xF5
  UINT16 sum;
  // A full recomputation must agree with the value that the write adjusted; otherwise the bad
  // checksum bit would be set here.
  CmosComputeChecksum(m, &sum);
  EXPECT_EQ(sum, 0x0115);
  EXPECT_EQ(m->CmosStatus & (CMOS_STATUS_BAD_CHECKSUM | CMOS_STATUS_NO_CHECKSUM_UPDATE), 0u);
}

// The stored 0xFFF0 is deliberately not the true sum. The write adds the byte's change to what is
// stored: 0xFFF0 + 0x20 = 0x10010, cut to 0x0010. Summing the registers afresh would have given
// 0x50, so the result also shows that the update is a difference.
TEST_F(SummedRegisterTest, ChecksumWrapsAtSixteenBits) {
  Reg(0x40) = 0xFF;
  Reg(0x41) = 0xF0;
  UINT8 value = 0x30;  // +0x20
  ASSERT_EQ(CmosAccessRegister(m, kCmosWrite, 0x50, 0xFF, &value), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x40) << 8 | Reg(0x41), 0x0010);
}

TEST_F(SummedRegisterTest, UnsummedWriteLeavesTheChecksum) {
  UINT8 value = 0x99;
  ASSERT_EQ(CmosAccessRegister(m, kCmosWrite, 0x52, 0xFF, &value), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x41), 0x30);
  // A write to an unsummed register must not mark the checksum as out of date either, since the
  // sum cannot have changed.
  EXPECT_EQ(m->CmosStatus & CMOS_STATUS_CHECKSUM_DIRTY, 0u);
}

TEST_F(SummedRegisterTest, StoppedUpdatesLeaveTheChecksum) {
  m->CmosStatus |= CMOS_STATUS_NO_CHECKSUM_UPDATE;
  UINT8 value = 0x11;
  ASSERT_EQ(CmosAccessRegister(m, kCmosWrite, 0x51, 0xFF, &value), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x51), 0x11);
  // The register is written but the stored sum stays at 0x30, although the two registers now add
  // up to 0x10 + 0x11 = 0x21. Whoever stops updates has to bring the checksum up to date
  // afterwards.
  EXPECT_EQ(Reg(0x41), 0x30);
}

TEST_F(SummedRegisterTest, WriteChecksumStoresLowThenHighAndTheHob) {
  CMOS_MANAGER_HOB hob{};
  m->Hob = &hob;
  ASSERT_EQ(CmosWriteChecksum(m, 0xBEEF), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x40), 0xBE);
  EXPECT_EQ(Reg(0x41), 0xEF);
  EXPECT_EQ(hob.Checksum, 0xBEEF);
  std::vector<unsigned> written = RegistersWritten();
  EXPECT_EQ(written, (std::vector<unsigned>{0x41, 0x40}));
  // Storing the checksum must not leave updates stopped, or later writes to summed registers would
  // no longer adjust it.
  EXPECT_EQ(m->CmosStatus & CMOS_STATUS_NO_CHECKSUM_UPDATE, 0u);
  // hob is a local of this test while the record belongs to the fixture, so the pointer is dropped
  // before hob goes out of scope.
  m->Hob = nullptr;
}

// ---- Loading defaults --------------------------------------------------------------------------------

// The registers of both lists, written out (the defaults: 0x49 0x01, 0x6F 0xA5, 0x89 0x0A, all others 0).
constexpr uint8_t kNoDefault[] = {0x42, 0x43, 0x44, 0x45, 0x46, 0x48, 0x58, 0x59, 0x5A, 0x5B,
                                  0x60, 0x61, 0x64, 0x66, 0x67, 0x6A, 0x6C, 0x6E, 0x8E, 0x8F};
// The managed range 0x40-0xBF has 128 registers, and the 20 listed here have no default. That
// leaves 108 table entries, numbered from 1, which together with entry 0 make the 109 entries the
// tests below count with.
bool NoDefault(unsigned r) {
  for (uint8_t n : kNoDefault)
    if (n == r) return true;
  return false;
}
// Also gives 0 for a register that has no default, so NoDefault() has to be asked first.
uint8_t Default(unsigned r) { return r == 0x49 ? 0x01 : r == 0x6F ? 0xA5 : r == 0x89 ? 0x0A : 0x00; }

TEST_F(CmosAccessTest, LoadDefaultsWritesEveryRegisterThatHasOne) {
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager(CMOS_STATUS_INITIALISED | CMOS_STATUS_BATTERY_GOOD | CMOS_STATUS_BAD_CHECKSUM);
  ASSERT_EQ(CmosLoadDefaults(m), EFI_SUCCESS);
  // Registers without a default must keep the 0xEE fill. The checksum registers 0x40 and 0x41 end
  // up 0, which matches the sum over no registers, so the bad checksum bit can be cleared.
  for (unsigned r = 0x40; r <= 0xBF; ++r) EXPECT_EQ(Reg(r), NoDefault(r) ? 0xEE : Default(r)) << std::hex << r;
  EXPECT_EQ(m->CmosStatus & (CMOS_STATUS_BAD_CHECKSUM | CMOS_STATUS_NO_CHECKSUM_UPDATE | CMOS_STATUS_DEFAULTS_SHORT),
            0u);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_DEFAULTS_LOADED, 0u);
  EXPECT_EQ(m->LastChecksum, 0);
}

TEST_F(CmosAccessTest, LoadDefaultsGoesToTheHardwareEvenWhenBuffered) {
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager();
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  // Buffer mode is on, yet the values must land in the simulated hardware: the load has to suspend
  // buffering for its writes and then set the bit again.
  ASSERT_EQ(CmosLoadDefaults(m), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x6F), 0xA5);
  EXPECT_EQ(Reg(0x89), 0x0A);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_BUFFERED, 0u);  // restored
}

TEST_F(CmosAccessTest, ShortDefaultsTableStopsAtTheShortfall) {
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager();
  // Entry numbers skip registers without a default: 0x40-0x82 are 67 registers, 18 of them without
  // one, so 0x82 is entry 49, the last that a count of 50 allows.
  m->DefaultsCount = 50;  // entries 1-49: the registers with a default from 0x40 to 0x82
  EXPECT_EQ(CmosLoadDefaults(m), EFI_UNSUPPORTED);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_DEFAULTS_SHORT, 0u);
  EXPECT_EQ(Reg(0x49), 0x01);
  EXPECT_EQ(Reg(0x6F), 0xA5);
  EXPECT_EQ(Reg(0x82), 0x00);
  // Register 0x83 would need entry 50, and the load ends there. What was already written stays
  // written; nothing is rolled back, so the caller is left with a partly loaded range.
  EXPECT_EQ(Reg(0x83), 0xEE);
  EXPECT_EQ(Reg(0x89), 0xEE);
}

TEST_F(CmosAccessTest, TrailingRegistersWithoutDefaultsAreNoShortfall) {
  // The range ends at 0x8F: its last two registers have no default and need no entry, so a table
  // that ends with 0x8D's entry (entry 60) is complete.
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager();
  m->LastRegister = 0x8F;
  // 0x40-0x8D are 78 registers, 18 of them without a default, which makes 60 entries plus entry 0.
  // A shortfall is reported when a register needs an entry that is not there, not merely because
  // the table ends before the range does.
  m->DefaultsCount = 61;
  EXPECT_EQ(CmosLoadDefaults(m), EFI_SUCCESS);
  EXPECT_EQ(m->CmosStatus & CMOS_STATUS_DEFAULTS_SHORT, 0u);
  EXPECT_EQ(Reg(0x89), 0x0A);
  EXPECT_EQ(Reg(0x8E), 0xEE);
  EXPECT_EQ(Reg(0x90), 0xEE);  // outside the range
}

TEST_F(CmosAccessTest, TokenWiderThanAByteIsRefused) {
  // A token table in writable memory (the HOB's copy) may list anything; a width past 8 bits or a
  // field that crosses the byte is refused rather than shifted by a negative count.
  std::vector<CMOS_TOKEN> tokens = {0, 0x9200, 0x8201, 0x1247, 0x2247};
  CMOS_MANAGER* m = Manager();
  // The record uses the vector's storage directly, so tokens must stay alive and unchanged in size
  // for the accesses below.
  m->TokenTable = tokens.data();
  m->TokenCount = UINT16(tokens.size());
  UINT8 v;
  EXPECT_EQ(CmosReadValue(m, 0x9200, &v), EFI_INVALID_PARAMETER);  // 9 bits
  EXPECT_EQ(CmosWriteValue(m, 0x8201, 1), EFI_INVALID_PARAMETER);  // 8 bits from bit 1
  EXPECT_EQ(CmosReadValue(m, 0x2247, &v), EFI_INVALID_PARAMETER);  // 2 bits from bit 7
  EXPECT_EQ(CmosReadValue(m, 0x1247, &v), EFI_SUCCESS);            // 1 bit at bit 7 fits
  // The single access is the read of register 0x48 for token 0x1247. The three refused tokens are
  // turned away before any data is moved.
  EXPECT_EQ(DataPortAccesses(), 1u);
}

// With the standard list no register in the range is summed, so keeping the unsummed ones keeps
// 0x49 and 0x6F at 0xEE instead of their defaults 0x01 and 0xA5. The bad checksum does not
// override the keep bit here.
TEST_F(CmosAccessTest, KeepUnsummedWithBadChecksumKeepsThem) {
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager(CMOS_STATUS_INITIALISED | CMOS_STATUS_BATTERY_GOOD | CMOS_STATUS_BAD_CHECKSUM |
                            CMOS_STATUS_KEEP_UNSUMMED);
  ASSERT_EQ(CmosLoadDefaults(m), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x49), 0xEE);
  EXPECT_EQ(Reg(0x6F), 0xEE);
}

// Same status as the test above plus the first boot bit, which turns the result round: the keep
// bit no longer protects 0x6F and its default is written.
TEST_F(CmosAccessTest, FirstBootLoadIgnoresTheOldBadChecksum) {
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager(CMOS_STATUS_INITIALISED | CMOS_STATUS_BATTERY_GOOD | CMOS_STATUS_BAD_CHECKSUM |
                            CMOS_STATUS_KEEP_UNSUMMED | CMOS_STATUS_FIRST_BOOT);
  ASSERT_EQ(CmosLoadDefaults(m), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x6F), 0xA5);
}

// ---- Buffer mode -------------------------------------------------------------------------------------

TEST_F(CmosAccessTest, BufferedReadsGiveEachRegistersOwnDefault) {
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager();
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  sim::M().ioLog.clear();
  // The buffer is packed: registers without a default take up no entry. Of the 48 registers
  // 0x40-0x6F, 18 have none, so 0x6F is entry 30, not entry 48 (0x6F - 0x3F). The expected values
  // differ enough to expose a lookup that ignores the gaps.
  struct {
    UINT16 token;
    // No value means that the read must fail with EFI_NOT_FOUND.
    std::optional<UINT8> value;
  } const cases[] = {
      {0x8378, 0xA5},  // 0x6F: the buffer entry is the register's, not entry 0x6F - 0x3F
      {0x8448, 0x0A},  // 0x89
      {0x1248, 0x01},  // 0x49 bit 0
      {0x8288, 0x00},  // 0x51
      {0x8238, 0x00},  // 0x47
      {0x8200, 0x00},  // the checksum, as the buffer holds it
      {0x8210, std::nullopt},  // 0x42 has no default: no buffer entry
      {0x8478, std::nullopt},  // 0x8F neither
  };
  for (const auto& c : cases) {
    UINT8 v = 0x33;
    EFI_STATUS s = CmosReadValue(m, c.token, &v);
    if (c.value) {
      EXPECT_EQ(s, EFI_SUCCESS) << std::hex << c.token;
      EXPECT_EQ(v, *c.value) << std::hex << c.token;
    } else {
      EXPECT_EQ(s, EFI_NOT_FOUND) << std::hex << c.token;
    }
  }
  // Holds for the failed reads too: a register missing from the buffer must not be fetched from
  // the hardware instead.
  EXPECT_EQ(DataPortAccesses(), 0u);
}

TEST_F(CmosAccessTest, BufferedWritesStayInTheBuffer) {
  FillManaged(0xEE);
  CMOS_MANAGER* m = Manager();
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  sim::M().ioLog.clear();
  ASSERT_EQ(CmosWriteValue(m, 0x8288, 0x5D), EFI_SUCCESS);
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x8288, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x5D);
  EXPECT_EQ(Reg(0x51), 0xEE);
  EXPECT_EQ(DataPortAccesses(), 0u);
  // Leaving buffer mode does not write the buffer out. The 0x5D is not carried over and the token
  // reads the hardware's 0xEE again.
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_LEAVE), EFI_SUCCESS);
  ASSERT_EQ(CmosReadValue(m, 0x8288, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0xEE);
}

TEST_F(CmosAccessTest, BufferedAccessOfTheLastRegistersStaysInsideTheBuffer) {
  // 0xAC-0xBF are the registers whose old entry (Register - 0x3F) lay past the 109-entry buffer.
  CMOS_MANAGER* m = Manager();
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  const EFI_GUID sentinel = coretest::TestGuid(1);
  // Allocated after the buffer and filled with a known pattern, so that a write running past the
  // buffer's end shows as a changed byte. Allocating it before SetBufferMode() would defeat the
  // check.
  auto* after = static_cast<UINT8*>(AddGuidHob(Services(), &sentinel, 64));
  ASSERT_NE(after, nullptr);
  std::memset(after, 0x5A, 64);
  for (UINT16 r = 0xAC; r <= 0xBF; ++r) {
    UINT8 v = UINT8(r);
    ASSERT_EQ(CmosAccessRegister(m, kCmosWrite, r, 0xFF, &v), EFI_SUCCESS);
  }
  // A second loop, run after all the writes, also shows that no two of these registers share an
  // entry; reading each one back right after its write would miss that. The last register, 0xBF,
  // is entry 108, the final one of 109.
  for (UINT16 r = 0xAC; r <= 0xBF; ++r) {
    UINT8 v = 0;
    ASSERT_EQ(CmosAccessRegister(m, kCmosRead, r, 0, &v), EFI_SUCCESS);
    EXPECT_EQ(v, r);
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(after[i], 0x5A) << i;
  UINT8 v = 0;
  // Just above and just below the managed range 0x40-0xBF: both ends are refused rather than
  // turned into an entry number.
  EXPECT_EQ(CmosAccessRegister(m, kCmosRead, 0xC0, 0, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CmosAccessRegister(m, kCmosRead, 0x3F, 0, &v), EFI_INVALID_PARAMETER);
}

TEST_F(CmosAccessTest, BufferIsACopyEvenWithMemoryInstalled) {
  // Entering buffer mode once memory is known used to keep the constant table in flash for writes.
  CMOS_MANAGER* m = Manager(CMOS_STATUS_INITIALISED | CMOS_STATUS_BATTERY_GOOD | CMOS_STATUS_MEMORY);
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  EXPECT_NE(m->DefaultsTable, CmosDefaultsTable);
  ASSERT_EQ(CmosWriteValue(m, 0x8378, 0x3C), EFI_SUCCESS);
  EXPECT_EQ(CmosDefaultsTable[30].Value, 0xA5);  // entry of 0x6F in the constant table
}

TEST_F(CmosAccessTest, BufferedBitSetFromOutsideStillWritesACopy) {
  CMOS_MANAGER* m = Manager();
  // The copy is made at the first write if the table in use is still the constant one, so the
  // write path cannot rely on SetBufferMode() having run before it.
  SetStatus(m, CMOS_STATUS_BUFFERED);  // without SetBufferMode: the table in use is the constant one
  ASSERT_EQ(m->DefaultsTable, CmosDefaultsTable);
  ASSERT_EQ(CmosWriteValue(m, 0x8378, 0x3C), EFI_SUCCESS);  // would fault writing read-only data
  EXPECT_NE(m->DefaultsTable, CmosDefaultsTable);
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x8378, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x3C);
}

TEST_F(CmosAccessTest, BufferWithoutRoomRefusesToEnter) {
  // The space is chosen to lie between the two needs: the record's 186 bytes fit into 0x140 (320),
  // but 186 + 218 = 404 do not.
  coretest::CoreRecord small(0x140);
  sim::Reset();
  CMOS_MANAGER* m = CreateCmosManager(small.Services());
  ASSERT_NE(m, nullptr);  // 186 bytes fit, the 218-byte buffer does not
  EXPECT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_OUT_OF_RESOURCES);
  // The bit must stay clear when the allocation fails; set without a buffer, it would send later
  // accesses to a copy that does not exist.
  EXPECT_EQ(m->CmosStatus & CMOS_STATUS_BUFFERED, 0u);
}

// Entering and leaving at once is contradictory, and it is refused before the status, the table
// pointer or any port is touched.
TEST_F(CmosAccessTest, BufferModeBothFlagsChangesNothing) {
  CMOS_MANAGER* m = Manager();
  UINT32 before = m->CmosStatus;
  CMOS_DEFAULT* table = m->DefaultsTable;
  EXPECT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER | CMOS_BUFFER_LEAVE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m->CmosStatus, before);
  EXPECT_EQ(m->DefaultsTable, table);
  EXPECT_TRUE(sim::M().ioLog.empty());
}

// The checksum 0x1234 is in the hardware, but entering computes the sum over no registers, 0, and
// stores it in the buffer. CmosReadChecksum() then answers from the buffer, so the two copies
// differ for as long as buffer mode lasts.
TEST_F(CmosAccessTest, EnteringBufferModeWritesTheChecksumIntoTheBuffer) {
  Reg(0x40) = 0x12;
  Reg(0x41) = 0x34;
  CMOS_MANAGER* m = Manager();
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x40), 0x12);  // the hardware keeps its bytes
  UINT16 stored;
  ASSERT_EQ(CmosReadChecksum(m, &stored), EFI_SUCCESS);
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(m->LastChecksum, 0);
}

// While the battery is good, the keep bit sends accesses to unsummed registers such as 0x51 past
// the buffer, giving the hardware's 0x66. Once the battery bit is cleared, the same read falls
// back to the buffer and gives the default 0x00.
TEST_F(CmosAccessTest, KeepUnsummedReachesTheHardwareWhileBuffered) {
  Reg(0x51) = 0x66;
  CMOS_MANAGER* m = Manager();
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  SetStatus(m, CMOS_STATUS_KEEP_UNSUMMED);
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x8288, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x66);
  ClearStatus(m, CMOS_STATUS_BATTERY_GOOD);
  ASSERT_EQ(CmosReadValue(m, 0x8288, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x00);
}

}  // namespace
