// SPDX-License-Identifier: MIT
// The CMOS manager's record and entries: the boots it tells apart (first boot, power loss, dead
// battery, an existing manager), the status word with its persistent copies and register 0x0E, the
// manager dword, the status report, and the post-memory step with its HOB and the move of the buffer.
#include <gtest/gtest.h>

#include "core/hob.h"
#include "tests/platform/cmos/cmos_fixture.h"

namespace {

using cmostest::CmosTest;

// Runs the manager's entries against the simulated RTC and compares the record they build with the
// registers underneath. A test seeds registers, battery and PPIs first, because the pre-memory
// entry decides from them which kind of boot it sees; PreMem then runs the entry and hands back
// the published record. The later fixtures build on this one: one starts from a finished
// pre-memory run with cleared status registers, another maps RAM so that the HOB list can move.
// Register checks go straight to the device, so they also show when the manager answered from its
// buffer instead.
class CmosManagerTest : public CmosTest {
 protected:
  // The status check is not fatal, since a function that returns a value cannot use ASSERT. The
  // result is null when no manager was published, so callers assert on it before they use it.
  CMOS_MANAGER* PreMem(EFI_STATUS expected = EFI_SUCCESS) {
    EXPECT_EQ(CmosManagerPreMemEntry(nullptr, Services()), expected);
    return Installed();
  }
  // Built from the device's registers and not through the manager, so buffer mode cannot hide what
  // was stored. Register 0x42 is the top byte: 0x12, 0x34, 0x56, 0x78 give 0x12345678. The casts
  // keep a byte such as 0xEE from being shifted into the sign bit of an int.
  static UINT32 Dword() { return UINT32(Reg(0x42)) << 24 | UINT32(Reg(0x43)) << 16 | Reg(0x44) << 8 | Reg(0x45); }
  // The dword and the record's pointer fields hold 32 bits, so addresses are compared in that
  // width. This identifies a record only while it lies below 4 GiB.
  static UINT32 Address(const void* p) { return UINT32(reinterpret_cast<UINTN>(p)); }
};

// ---- Pre-memory entry ------------------------------------------------------------------------------

TEST_F(CmosManagerTest, FirstBootLoadsDefaultsAndPublishesTheManager) {
  // A fill that is neither zero nor a default checked below, so each value found there afterwards
  // was written by the entry.
  FillManaged(0xEE);
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Reg(0x6F), 0xA5);
  EXPECT_EQ(Reg(0x49), 0x01);
  EXPECT_EQ(Reg(0x89), 0x0A);
  EXPECT_EQ(Reg(0x40), 0x00);
  EXPECT_EQ(Reg(0x41), 0x00);
  UINT8 firstBoot = 0;
  // Token 0x1243 reads the first-boot copy: 0x243 is 0x48 * 8 + 3, which is bit 3 (0x08) of
  // register 0x48.
  ASSERT_EQ(CmosReadValue(m, 0x1243, &firstBoot), EFI_SUCCESS);
  EXPECT_EQ(firstBoot, 1);
  EXPECT_EQ(Reg(0x48) & 0x0C, 0x0C);  // first boot and defaults loaded, kept in CMOS
  // The whole word is compared, so an extra bit fails as well: buffer mode, memory, power loss and
  // bad checksum must all be clear after a first boot.
  UINT32 want = CMOS_STATUS_PPI_INSTALLED | CMOS_STATUS_INITIALISED | CMOS_STATUS_FIRST_BOOT |
                CMOS_STATUS_DEFAULTS_LOADED | CMOS_STATUS_LOAD_ON_FIRST_BOOT | CMOS_STATUS_BSP |
                CMOS_STATUS_LOAD_ON_BAD | CMOS_STATUS_BATTERY_GOOD;
  EXPECT_EQ(m->CmosStatus, want);
  EXPECT_EQ(Dword(), Address(m));
  EXPECT_EQ(m->PeiServices, Services());
}

TEST_F(CmosManagerTest, RecordLayoutAsOtherModulesReadIt) {
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  // Fields are read by byte offset and not by member name, because a member that moves would still
  // compile here while modules that rely on the offsets would break.
  const UINT8* b = reinterpret_cast<const UINT8*>(m);
  auto u16 = [b](int o) { return UINT16(b[o] | b[o + 1] << 8); };
  // Bytes are joined in little-endian order, which also works for fields off a 4-byte boundary,
  // such as the status word at 0x9A. The record must therefore stay packed.
  auto u32 = [b](int o) { return UINT32(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | UINT32(b[o + 3]) << 24); };
  // The PPI GUID CCBF2786-CD6C-4308-BDFA-625870CEBF81 in storage order.
  const UINT8 guid[16] = {0x86, 0x27, 0xBF, 0xCC, 0x6C, 0xCD, 0x08, 0x43,
                          0xBD, 0xFA, 0x62, 0x58, 0x70, 0xCE, 0xBF, 0x81};
  EXPECT_EQ(std::memcmp(b + 0x28, guid, 16), 0);
  // The PPI descriptor starts here: flags (a PPI, end of list), then the GUID pointer at 0x48 and
  // the interface pointer at 0x4C, which is the record itself.
  EXPECT_EQ(u32(0x44), 0x80000010u);
  EXPECT_EQ(u32(0x4C), Address(m));
  // Follows the GUID pointer and compares what it points to, so the test does not depend on which
  // copy of the GUID is named.
  EXPECT_EQ(std::memcmp(b + 0x28, reinterpret_cast<const void*>(UINTN(u32(0x48))), 16), 0);
  EXPECT_EQ(u32(0x1C), 0u);
  for (int o = 0x50; o < 0x68; ++o) EXPECT_EQ(b[o], 0) << o;
  // The register range, then the four table counts: tokens, defaults, unsummed registers and
  // registers without a default. The post-memory test reads the same numbers by name from the HOB.
  EXPECT_EQ(u16(0x68), 0x40);
  EXPECT_EQ(u16(0x6A), 0xBF);
  EXPECT_EQ(u16(0x70), 50);
  EXPECT_EQ(u16(0x76), 109);
  EXPECT_EQ(u16(0x7C), 109);
  EXPECT_EQ(u16(0x82), 21);
  EXPECT_EQ(u32(0x9A), m->CmosStatus);
  EXPECT_EQ(u32(0xAE), 0u);  // no HOB before memory
}

TEST_F(CmosManagerTest, LaterBootKeepsTheContents) {
  // With the counter variable present the entry takes this for a boot after the first one. Without
  // it the defaults would be loaded over the marker in 0x51.
  InstallVariables(true);
  FillManaged(0x00);
  // 0x51 can carry a marker because it does not upset the checksum: the stored value is zero and
  // still reads good.
  Reg(0x51) = 0x77;
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Reg(0x51), 0x77);
  // The default of 0x6F is 0xA5, so a zero here shows that no defaults were loaded.
  EXPECT_EQ(Reg(0x6F), 0x00);
  EXPECT_EQ(m->CmosStatus & (CMOS_STATUS_FIRST_BOOT | CMOS_STATUS_DEFAULTS_LOADED | CMOS_STATUS_BUFFERED), 0u);
  EXPECT_EQ(Dword(), Address(m));
}

TEST_F(CmosManagerTest, BadChecksumWithGoodBatteryLoadsDefaults) {
  InstallVariables(true);
  FillManaged(0x00);
  // Everything else is zero, so 0x09 in this checksum register is enough to make the stored
  // checksum wrong.
  Reg(0x41) = 0x09;
  Reg(0x51) = 0x77;
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Reg(0x51), 0x00);
  EXPECT_EQ(Reg(0x41), 0x00);
  // Loading the defaults repairs the checksum, so the status word drops the bit. The copies in
  // 0x48 and 0x0E outlive the repair and still tell what happened on this boot.
  EXPECT_EQ(m->CmosStatus & (CMOS_STATUS_BAD_CHECKSUM | CMOS_STATUS_BUFFERED), 0u);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_DEFAULTS_LOADED, 0u);
  EXPECT_EQ(Reg(0x48) & 0x02, 0x02);  // the bad checksum stays recorded in CMOS
  EXPECT_EQ(Reg(0x0E) & 0x40, 0x40);  // and in register 0x0E
}

TEST_F(CmosManagerTest, PowerLossLoadsDefaultsAndLeavesBufferModeOff) {
  InstallVariables(true);
  FillManaged(0x00);
  Reg(0x51) = 0x77;
  // The contents are zero with a matching checksum and the counter is present, so the power loss
  // alone has to cause the reload.
  sim::M().SetRtcPowerLoss(true);
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Reg(0x51), 0x00);
  EXPECT_EQ(Reg(0x6F), 0xA5);
  EXPECT_EQ(m->CmosStatus & CMOS_STATUS_BUFFERED, 0u);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_POWER_LOSS, 0u);
  EXPECT_EQ(Reg(0x0E) & 0x80, 0x80);
  EXPECT_EQ(Reg(0x48) & 0x01, 0x01);
}

TEST_F(CmosManagerTest, DeadBatteryNeverWritesTheManagedRange) {
  FillManaged(0xEE);
  Reg(0x40) = 0;
  Reg(0x41) = 0;  // a checksum that happens to read good
  sim::M().cmos.batteryGood = false;
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  // Registers below 0x40 are outside the managed range and may still be written. A failure prints
  // the register in hex.
  for (unsigned r : RegistersWritten()) EXPECT_LT(r, 0x40u) << std::hex << r;
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_BUFFERED, 0u);
  EXPECT_EQ(m->CmosStatus & (CMOS_STATUS_BATTERY_GOOD | CMOS_STATUS_DEFAULTS_LOADED), 0u);
  // The fill is untouched, so the record's address was not stored and the dword cannot lead to the
  // manager on this boot.
  EXPECT_EQ(Dword(), 0xEEEEEEEEu);
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x8378, &v), EFI_SUCCESS);  // buffered: the default of 0x6F
  EXPECT_EQ(v, 0xA5);
  EXPECT_EQ(CmosReadValue(m, 0x20, &v), EFI_DEVICE_ERROR);
}

TEST_F(CmosManagerTest, ApplicationProcessorLeavesTheContents) {
  FillManaged(0x00);
  Reg(0x51) = 0x77;
  // In this MSR bit 11 (0x800) enables the APIC and bit 8 (0x100) marks the boot processor. No
  // counter variable is installed either, so the boot processor would load defaults here; the
  // cleared bit 8 is what protects the contents.
  sim::M().msrs[0x1B] = 0xFEE00800;  // APIC enabled, not the boot processor
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Reg(0x51), 0x77);
  EXPECT_EQ(Dword(), 0u);
  EXPECT_EQ(m->CmosStatus & CMOS_STATUS_BSP, 0u);
}

TEST_F(CmosManagerTest, SecondRunReturnsTheExistingManager) {
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  // The end of the HOB list's used part; if it has not moved after the second run, no second
  // record or buffer was allocated.
  UINT64 freeBefore = core.Phit()->EfiFreeMemoryBottom;
  // Set after the first run, so that a second load of the defaults would wipe it.
  Reg(0x51) = 0x77;
  sim::M().ioLog.clear();
  EXPECT_EQ(CmosManagerPreMemEntry(nullptr, Services()), EFI_SUCCESS);
  EXPECT_EQ(Installed(), m);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_EXISTED, 0u);
  EXPECT_EQ(core.Phit()->EfiFreeMemoryBottom, freeBefore);
  EXPECT_EQ(Reg(0x51), 0x77);
}

TEST_F(CmosManagerTest, NoPoolMeansUnsupported) {
  // The record has a 4-byte field at 0xAE and so needs at least 0xB2 bytes, more than the 0x80
  // given here.
  coretest::CoreRecord tiny(0x80);
  EXPECT_EQ(CmosManagerPreMemEntry(nullptr, tiny.Services()), EFI_UNSUPPORTED);
  EXPECT_TRUE(RegistersWritten().empty());
}

TEST_F(CmosManagerTest, FailedInstallIsReported) {
  // Fill the PPI database so the manager's descriptor has no room.
  static UINT8 dummy;
  // Installs distinct PPIs until the database refuses one; 128 only bounds the loop.
  for (int i = 0; i < 128; ++i) {
    if (EfiError((*Services())->InstallPpi(Services(), bench.Ppi(coretest::TestGuid(100 + i), &dummy)))) break;
  }
  EXPECT_EQ(CmosManagerPreMemEntry(nullptr, Services()), EFI_UNSUPPORTED);
  auto* m = reinterpret_cast<CMOS_MANAGER*>(UINTN(Dword()));  // the dword names the record
  // Both bits are masked and compared with one of them, which checks in one step that the failure
  // is set and the installed bit is clear.
  EXPECT_EQ(m->CmosStatus & (CMOS_STATUS_INSTALL_FAILED | CMOS_STATUS_PPI_INSTALLED), CMOS_STATUS_INSTALL_FAILED);
}

TEST_F(CmosManagerTest, MemoryAlreadyInstalledIsNoted) {
  static UINT8 dummy;
  ASSERT_EQ((*Services())->InstallPpi(Services(), bench.Ppi(gEfiPeiMemoryDiscoveredPpiGuid, &dummy)), EFI_SUCCESS);
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_MEMORY, 0u);
}

// ---- Status word ------------------------------------------------------------------------------------

class CmosStatusTest : public CmosManagerTest {
 protected:
  // The pre-memory run may leave persistent copies behind, so both registers are zeroed after it
  // and tests can compare them whole. The record's own status word keeps what the entry set.
  void SetUp() override {
    CmosManagerTest::SetUp();
    InstallVariables(true);
    m = PreMem();
    ASSERT_NE(m, nullptr);
    Reg(0x48) = 0;
    Reg(0x0E) = 0;
  }
  CMOS_MANAGER* m = nullptr;
};

// One status bit and where its copies go. The three values differ for the same event, and a mirror
// of 0x00 means that register 0x0E takes no copy.
struct PersistentCase {
  const char* name;
  UINT32 bit;
  uint8_t cmosBit;  // in register 0x48
  uint8_t mirror;   // in register 0x0E
};

class PersistentCopy : public CmosStatusTest, public testing::WithParamInterface<PersistentCase> {};

// For PowerLoss, setting the bit puts 0x01 in 0x48 and 0x80 in 0x0E; clearing it changes the
// status word and leaves both registers as they are.
TEST_P(PersistentCopy, SetWritesItWhileTheBatteryIsGoodAndClearNeverErasesIt) {
  const PersistentCase& c = GetParam();
  SetStatus(m, c.bit);
  EXPECT_EQ(Reg(0x48), c.cmosBit);
  EXPECT_EQ(Reg(0x0E), c.mirror);
  ClearStatus(m, c.bit);
  EXPECT_EQ(m->CmosStatus & c.bit, 0u);
  EXPECT_EQ(Reg(0x48), c.cmosBit);
  EXPECT_EQ(Reg(0x0E), c.mirror);  // cleared only once the record has no services pointer
}

TEST_P(PersistentCopy, NothingIsWrittenWithABadBattery) {
  const PersistentCase& c = GetParam();
  // Only the record's bit is cleared while the simulated battery stays good, so it is the status
  // word that holds back the write. This has to come before SetStatus.
  ClearStatus(m, CMOS_STATUS_BATTERY_GOOD);
  SetStatus(m, c.bit);
  EXPECT_EQ(Reg(0x48), 0);
}

INSTANTIATE_TEST_SUITE_P(Cmos, PersistentCopy,
                         testing::Values(PersistentCase{"PowerLoss", CMOS_STATUS_POWER_LOSS, 0x01, 0x80},
                                         PersistentCase{"BadChecksum", CMOS_STATUS_BAD_CHECKSUM, 0x02, 0x40},
                                         PersistentCase{"DefaultsLoaded", CMOS_STATUS_DEFAULTS_LOADED, 0x04, 0x00},
                                         PersistentCase{"FirstBoot", CMOS_STATUS_FIRST_BOOT, 0x08, 0x00}),
                         [](const testing::TestParamInfo<PersistentCase>& i) { return std::string(i.param.name); });

TEST_F(CmosStatusTest, MirrorClearsOnceTheRecordHasNoServices) {
  SetStatus(m, CMOS_STATUS_POWER_LOSS | CMOS_STATUS_BAD_CHECKSUM);
  EXPECT_EQ(Reg(0x0E), 0xC0);
  const EFI_PEI_SERVICES** services = m->PeiServices;
  // A null services pointer is what lets ClearStatus reach register 0x0E. Of 0x80 | 0x40 only the
  // 0x40 of the bad checksum goes; the pointer is put back afterwards.
  m->PeiServices = nullptr;
  ClearStatus(m, CMOS_STATUS_BAD_CHECKSUM);
  EXPECT_EQ(Reg(0x0E), 0x80);
  m->PeiServices = services;
}

TEST_F(CmosStatusTest, TestAllAndAny) {
  // Assigned directly, so no register is touched and the initialised bit is dropped, which the
  // GetValidManager check below depends on.
  m->CmosStatus = CMOS_STATUS_BSP | CMOS_STATUS_MEMORY;
  EXPECT_TRUE(TestAllStatus(m, CMOS_STATUS_BSP | CMOS_STATUS_MEMORY));
  EXPECT_FALSE(TestAllStatus(m, CMOS_STATUS_BSP | CMOS_STATUS_BUFFERED));
  EXPECT_TRUE(TestAnyStatus(m, CMOS_STATUS_BSP | CMOS_STATUS_BUFFERED));
  EXPECT_FALSE(TestAnyStatus(m, CMOS_STATUS_BUFFERED));
  EXPECT_FALSE(TestAnyStatus(nullptr, CMOS_STATUS_BSP));
  EXPECT_EQ(GetValidManager(m), nullptr);  // not marked initialised
  m->CmosStatus |= CMOS_STATUS_INITIALISED;
  EXPECT_EQ(GetValidManager(m), m);
}

// ---- Manager dword and status report ---------------------------------------------------------------

TEST_F(CmosStatusTest, ManagerDwordIsMostSignificantByteFirst) {
  ASSERT_EQ(WriteManagerDword(m, 0x12345678), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x42), 0x12);
  EXPECT_EQ(Reg(0x45), 0x78);
  UINT32 v = 0;
  ASSERT_EQ(ReadManagerDword(m, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x12345678u);
}

TEST_F(CmosStatusTest, ManagerDwordGoesToTheHardwareWhileBuffered) {
  // Dword() reads the device, so finding the new value there shows that the write passed the
  // buffer by.
  ASSERT_EQ(SetBufferMode(m, CMOS_BUFFER_ENTER), EFI_SUCCESS);
  ASSERT_EQ(WriteManagerDword(m, 0xA1B2C3D4), EFI_SUCCESS);
  EXPECT_EQ(Dword(), 0xA1B2C3D4u);
}

TEST_F(CmosStatusTest, ManagerDwordNeedsAGoodBattery) {
  ClearStatus(m, CMOS_STATUS_BATTERY_GOOD);
  // A marker in the first byte of the dword: a refused write must not leave even part of the value
  // behind.
  Reg(0x42) = 0x99;
  EXPECT_EQ(WriteManagerDword(m, 0x12345678), EFI_DEVICE_ERROR);
  EXPECT_EQ(Reg(0x42), 0x99);
  UINT32 v;
  EXPECT_EQ(ReadManagerDword(m, &v), EFI_DEVICE_ERROR);
}

TEST_F(CmosStatusTest, ManagerDwordZeroMeansTheRecord) {
  // Zero is replaced by the record's own address, so this call cannot be used to clear the dword.
  ASSERT_EQ(WriteManagerDword(m, 0), EFI_SUCCESS);
  EXPECT_EQ(Dword(), Address(m));
}

struct ReportCase {
  const char* name;
  UINT32 status;     // battery and buffered bits of the record
  uint8_t reg48;     // persistent copies in CMOS
  UINT32 statusBits; // power loss, bad checksum, defaults loaded, first boot in the status word
  uint8_t callerFlags;
  // Bits as the cases show them: 0x01 buffered, 0x02 bad battery, 0x04 power loss, 0x08 bad
  // checksum, 0x10 defaults loaded, 0x20 first boot. The top two bits belong to the caller.
  uint8_t flags;
};

class StatusReport : public CmosStatusTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(StatusReport, FillsRegistersAndFlags) {
  const ReportCase& c = GetParam();
  Reg(0x0E) = 0x5C;
  Reg(0x48) = c.reg48;
  m->CmosStatus = CMOS_STATUS_INITIALISED | c.status | c.statusBits;
  // The device has to agree with the record, because ValueD is expected to show the battery as the
  // RTC reports it.
  if (!(c.status & CMOS_STATUS_BATTERY_GOOD)) sim::M().cmos.batteryGood = false;
  CMOS_STATUS_REPORT r;
  r.Flags = c.callerFlags;
  ASSERT_EQ(GetStatusReport(m, &r), EFI_SUCCESS);
  EXPECT_EQ(r.RegisterE, 0x0E);
  EXPECT_EQ(r.ValueE, 0x5C);
  EXPECT_EQ(r.RegisterD, 0x0D);
  EXPECT_EQ(r.ValueD, (c.status & CMOS_STATUS_BATTERY_GOOD) ? 0x80 : 0x00);
  EXPECT_EQ(r.Flags, c.flags);
}

// In the first case 0x0A in register 0x48 is bad checksum (0x02) and first boot (0x08), reported
// as 0x08 | 0x20 = 0x28. With a bad battery the 0x0F in CMOS is ignored and the status word
// decides. The caller's 0xFF comes back as 0xC0, since the low six bits are rewritten.
INSTANTIATE_TEST_SUITE_P(
    Cmos, StatusReport,
    testing::Values(
        ReportCase{"CopiesFromCmos", CMOS_STATUS_BATTERY_GOOD, 0x0A, 0, 0x00, 0x28},
        ReportCase{"StatusIgnoredWhileCmosHoldsIt", CMOS_STATUS_BATTERY_GOOD, 0x00, CMOS_STATUS_POWER_LOSS, 0, 0x00},
        ReportCase{"BadBatteryTakesTheStatusWord", 0, 0x0F, CMOS_STATUS_POWER_LOSS | CMOS_STATUS_FIRST_BOOT, 0,
                   0x02 | 0x04 | 0x20},
        ReportCase{"CallerBitsKept", CMOS_STATUS_BATTERY_GOOD, 0x00, 0, 0xFF, 0xC0},
        ReportCase{"BufferedBadBattery", CMOS_STATUS_BUFFERED, 0x00, CMOS_STATUS_DEFAULTS_LOADED, 0, 0x01 | 0x02 | 0x10},
        // Register 0x48 has no default, so the buffer holds no copies: the status word answers.
        ReportCase{"BufferedGoodBattery", CMOS_STATUS_BUFFERED | CMOS_STATUS_BATTERY_GOOD, 0x0F,
                   CMOS_STATUS_BAD_CHECKSUM, 0, 0x01 | 0x08}),
    [](const testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

TEST_F(CmosStatusTest, NullArgumentsAreRefused) {
  EXPECT_EQ(GetStatusReport(m, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadManagerDword(m, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetTime(m, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetBufferMode(nullptr, CMOS_BUFFER_ENTER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CmosComputeChecksum(m, nullptr), EFI_INVALID_PARAMETER);
}

// ---- Post-memory step ------------------------------------------------------------------------------

TEST_F(CmosManagerTest, PostMemoryBuildsTheHobAndTheMarker) {
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(CmosManagerPostMemEntry(nullptr, Services()), EFI_SUCCESS);
  CMOS_MANAGER_HOB* hob = ManagerHob();
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->Header.Header.HobLength, 720);
  EXPECT_EQ(m->Hob, hob);
  EXPECT_EQ(hob->CmosStatus, m->CmosStatus);
  EXPECT_NE(m->CmosStatus & CMOS_STATUS_MEMORY, 0u);
  EXPECT_EQ(hob->FirstRegister, 0x40);
  EXPECT_EQ(hob->LastRegister, 0xBF);
  EXPECT_EQ(hob->TokenCount, 50);
  EXPECT_EQ(hob->DefaultsCount, 109);
  EXPECT_EQ(hob->UnsummedCount, 109);
  EXPECT_EQ(hob->NoDefaultCount, 21);
  // Samples from the start, the middle and the last entry (49 of 50), so a copy that is shifted or
  // cut short shows up.
  EXPECT_EQ(hob->Tokens[1], 0x0400);
  EXPECT_EQ(hob->Tokens[18], 0x8200);
  EXPECT_EQ(hob->Tokens[49], 0x1248);
  EXPECT_EQ(hob->Defaults[4].Value, 0x01);   // 0x49
  EXPECT_EQ(hob->Defaults[30].Value, 0xA5);  // 0x6F
  EXPECT_EQ(hob->Defaults[56].Value, 0x0A);  // 0x89
  EXPECT_EQ(hob->Defaults[109].Value, 0);    // past the table: zero
  EXPECT_EQ(hob->Unsummed[108], 0xBF);
  EXPECT_EQ(hob->NoDefault[20], 0x8F);
  // The record works on the copies from now on.
  EXPECT_EQ(m->TokenTable, hob->Tokens);
  EXPECT_EQ(m->DefaultsTable, hob->Defaults);
  EXPECT_EQ(m->UnsummedList, hob->Unsummed);
  EXPECT_EQ(m->NoDefaultList, hob->NoDefault);
  // Starts as a non-null value, so the null found below must have been written by LocatePpi: the
  // marker PPI has no interface.
  VOID* marker = reinterpret_cast<VOID*>(1);
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  ASSERT_EQ((*Services())->LocatePpi(Services(), &gCmosManagerInMemoryPpiGuid, 0, &d, &marker), EFI_SUCCESS);
  EXPECT_EQ(marker, nullptr);
  // The marker's descriptor lies inside the record, between the GUID (0x28 + 16 = 0x38) and the
  // manager's own descriptor (0x38 + 12 = 0x44).
  EXPECT_EQ(reinterpret_cast<UINT8*>(d), reinterpret_cast<UINT8*>(m) + 0x38);
  EXPECT_EQ(d->Flags, 0x80000010u);
  // Later changes reach the HOB.
  SetStatus(m, CMOS_STATUS_KEEP_UNSUMMED);
  EXPECT_EQ(hob->CmosStatus, m->CmosStatus);
  CmosWriteChecksum(m, 0x0102);
  EXPECT_EQ(hob->Checksum, 0x0102);
}

TEST_F(CmosManagerTest, TablesTooLargeForTheHobStayWhereTheyAre) {
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  // A table in the HOB list (so it is kept), one entry longer than the HOB's 129.
  auto* defaults = static_cast<CMOS_DEFAULT*>(AddGuidHob(Services(), &gCmosDefaultsBufferHobGuid, 130 * 2));
  ASSERT_NE(defaults, nullptr);
  std::memset(defaults, 0x11, 130 * 2);
  m->DefaultsTable = defaults;
  m->DefaultsCount = 130;
  ASSERT_EQ(CmosManagerPostMemEntry(nullptr, Services()), EFI_SUCCESS);
  EXPECT_EQ(ManagerHob(), nullptr);
  EXPECT_EQ(m->Hob, nullptr);
  // It is all or nothing: only the defaults table is too long, yet the token table is not moved
  // either and no HOB is left. The entry still reports success and the manager goes on with its
  // old tables.
  EXPECT_EQ(m->TokenTable, CmosTokenTable);
  EXPECT_EQ(Dword(), Address(m));
}

TEST_F(CmosManagerTest, TableLeftOutsideTheHobListFallsBackToTheConstantOne) {
  // A pointer that is neither into the moved list nor to the buffer names memory that is gone; the
  // constant table takes its place, with its own count.
  CMOS_MANAGER* m = PreMem();
  ASSERT_NE(m, nullptr);
  // 120 entries would fit the HOB's 129, so it is the location of the table, not its size, that
  // makes the step reject it.
  std::vector<CMOS_DEFAULT> gone(120, CMOS_DEFAULT{0x77, 0});
  m->DefaultsTable = gone.data();
  m->DefaultsCount = 120;
  ASSERT_EQ(CmosManagerPostMemEntry(nullptr, Services()), EFI_SUCCESS);
  CMOS_MANAGER_HOB* hob = ManagerHob();
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->DefaultsCount, 109);
  EXPECT_EQ(hob->Defaults[30].Value, 0xA5);
}

TEST_F(CmosManagerTest, PostMemoryWithoutManagerReportsNotFound) {
  EXPECT_EQ(CmosManagerPostMemEntry(nullptr, Services()), EFI_NOT_FOUND);
  EXPECT_EQ(ManagerHob(), nullptr);
}

TEST_F(CmosManagerTest, PostMemoryWithoutHobRoomKeepsTheTables) {
  coretest::CoreRecord small(0x180);  // the record fits, the 720-byte HOB does not
  ASSERT_EQ(CmosManagerPreMemEntry(nullptr, small.Services()), EFI_SUCCESS);
  EXPECT_EQ(CmosManagerPostMemEntry(nullptr, small.Services()), EFI_SUCCESS);
  // This manager lives in the small core, while Installed() and ManagerHob() search the fixture's
  // own, so the lookup is done by hand.
  VOID* ppi = nullptr;
  ASSERT_EQ((*small.Services())->LocatePpi(small.Services(), &gCmosManagerPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  auto* m = static_cast<CMOS_MANAGER*>(ppi);
  EXPECT_EQ(m->Hob, nullptr);
  EXPECT_EQ(m->TokenTable, CmosTokenTable);
  EXPECT_NE((*small.Services())->LocatePpi(small.Services(), &gCmosManagerInMemoryPpiGuid, 0, nullptr, &ppi),
            EFI_SUCCESS);
}

// The buffer made before memory lies in the HOB list of temporary RAM; the foundation moves the list
// (and the record in it) into permanent memory. The post-memory step must use the moved buffer.
class CmosMoveTest : public CmosManagerTest {
 protected:
  static constexpr uint32_t kRamBase = 0x100000;
  static constexpr uint32_t kRamSize = 0x100000;
  // The base set-up resets the machine and comes first. The RAM is mapped at a fixed low address
  // so that pointers into it fit the record's 32-bit fields.
  void SetUp() override {
    CmosManagerTest::SetUp();
    ram = sim::MapFixed(kRamBase, kRamSize);
  }
  // Pointers to the moved record and its HOB are dead after this.
  void TearDown() override { sim::Unmap(ram, kRamSize); }
  void* ram = nullptr;
};

TEST_F(CmosMoveTest, BufferMovesWithTheHobList) {
  sim::M().cmos.batteryGood = false;  // a dead battery: buffer mode before memory
  CMOS_MANAGER* before = PreMem();
  ASSERT_NE(before, nullptr);
  ASSERT_NE(before->CmosStatus & CMOS_STATUS_BUFFERED, 0u);
  ASSERT_EQ(CmosWriteValue(before, 0x8288, 0x5D), EFI_SUCCESS);  // 0x51, in the buffer
  EFI_HOB_HANDOFF_INFO_TABLE* oldList = core.Phit();
  // Measured before the move, because the list header that holds the end address is wiped along
  // with the rest.
  UINT64 oldUsed = oldList->EfiFreeMemoryBottom - AddressOf(oldList);

  ASSERT_EQ((*Services())->InstallPeiMemory(Services(), kRamBase, kRamSize), EFI_SUCCESS);
  // A pointer still aimed at the old list would now read 0xCC, so 0x51 could not come back as
  // 0x5D.
  std::memset(oldList, 0xCC, UINTN(oldUsed));  // temporary RAM is gone after the move

  ASSERT_EQ(CmosManagerPostMemEntry(nullptr, Services()), EFI_SUCCESS);
  // Looked up again, since the old pointer names wiped memory; from here on it is only compared,
  // not followed.
  CMOS_MANAGER* m = Installed();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m, before);
  CMOS_MANAGER_HOB* hob = ManagerHob();
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->Defaults[12].Value, 0x5D);  // 0x51's entry, as written before the move
  EXPECT_EQ(hob->Defaults[30].Value, 0xA5);
  EXPECT_EQ(hob->DefaultsCount, 109);
  UINT8 v;
  ASSERT_EQ(CmosReadValue(m, 0x8288, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0x5D);
  EXPECT_EQ(m->PeiServices, Services());
}

}  // namespace
