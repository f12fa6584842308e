// SPDX-License-Identifier: MIT
// The Status Code PPI end to end: what each kind of status code leaves on COM1, port 0x80 and port
// 0xE0, read from the device models.
#include <gtest/gtest.h>

#include <string>

#include "pi/guids.h"
#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "statuscode/checkpoint_tables.h"
#include "statuscode/status_code.h"
#include "tests/support/pei_double.h"
#include "tests/support/status_records.h"

namespace {

using peitest::StatusRecord;

class StatusCodeTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, pei.Services()), EFI_SUCCESS);
    ASSERT_EQ(StatusCodeEntry(nullptr, pei.Services()), EFI_SUCCESS);
  }
  EFI_STATUS Report(UINT32 type, UINT32 value, const EFI_STATUS_CODE_DATA* data = nullptr) {
    return (*pei.Services())->ReportStatusCode(pei.Services(), type, value, 0, nullptr, data);
  }
  const std::string& Com1() { return sim::M().com1.tx; }
  peitest::PeiDouble pei;
};

TEST_F(StatusCodeTest, EntryProgramsCom1ThenInstallsThePpi) {
  // The UART writes of the entry, in order: divisor latch on with 8N2, divisor 1, then 8N2 (0x07).
  std::vector<std::pair<uint16_t, uint32_t>> writes;
  for (const auto& a : sim::M().ioLog)
    if (a.write && a.port >= 0x3F8 && a.port <= 0x3FF) writes.push_back({a.port, a.value});
  std::vector<std::pair<uint16_t, uint32_t>> want = {{0x3FB, 0x87}, {0x3F8, 0x01}, {0x3F9, 0x00}, {0x3FB, 0x07}};
  EXPECT_EQ(writes, want);
  EXPECT_EQ(sim::M().com1.dll, 1);
  EXPECT_EQ(sim::M().com1.regs[3], 0x07);
  const EFI_PEI_PPI_DESCRIPTOR* d = pei.Installed().back();
  EXPECT_EQ(d->Flags, 0x80000010u);
  EXPECT_TRUE(std::memcmp(d->Guid, &gEfiPeiStatusCodePpiGuid, 16) == 0);
  EXPECT_EQ(static_cast<EFI_PEI_PROGRESS_CODE_PPI*>(d->Ppi)->ReportStatusCode, ReportStatusCode);
}

TEST_F(StatusCodeTest, ErrorCodeWithoutDataPrintsOneErrorLine) {
  EXPECT_EQ(Report(0x80000002, 0x00051009), EFI_SUCCESS);
  EXPECT_EQ(Com1(), "ERROR: Type:2; Severity:80; Class:0; Subclass:5; Operation: 1009\r\n");
  EXPECT_EQ(sim::M().port80.bytes, std::vector<uint8_t>{0x53});
  EXPECT_EQ(sim::M().portE0.Tags(), std::vector<uint32_t>{Tag4("CPU4")});
}

TEST_F(StatusCodeTest, ProgressCodeWithoutDataPrintsNothing) {
  EXPECT_EQ(Report(EFI_PROGRESS_CODE, 0x03021000), EFI_SUCCESS);
  EXPECT_EQ(Com1(), "");
  EXPECT_EQ(sim::M().port80.bytes, std::vector<uint8_t>{0x10});
  EXPECT_EQ(sim::M().portE0.Tags(), std::vector<uint32_t>{0x50454930});
  // The tag's last character lands at 0xE0, its first at 0xE3.
  EXPECT_EQ(sim::M().portE0.bytes, (std::vector<uint8_t>{'0', 'I', 'E', 'P'}));
}

struct StringCase {
  const char* name;
  uint32_t stringType;
  std::u16string wide;  // used when stringType is Unicode
  std::string ascii;
  std::string expected;
};

class StringStatus : public StatusCodeTest, public testing::WithParamInterface<StringCase> {};

TEST_P(StringStatus, SendsTheString) {
  const StringCase& c = GetParam();
  // Exact-size copies of the strings, so a read past the terminator is caught.
  std::vector<char16_t> wide(c.wide.begin(), c.wide.end());
  wide.push_back(0);
  std::vector<char> ascii(c.ascii.begin(), c.ascii.end());
  ascii.push_back(0);
  const void* s = c.stringType == EfiStringUnicode ? static_cast<const void*>(wide.data()) : ascii.data();
  StatusRecord r = peitest::StringRecord(c.stringType, s);
  EXPECT_EQ(Report(EFI_PROGRESS_CODE, 0x01020304, r.Header()), EFI_SUCCESS);
  EXPECT_EQ(Com1(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    StatusCode, StringStatus,
    testing::Values(StringCase{"UnicodeLowBytes", EfiStringUnicode, u"AB", "", "AB"},
                    StringCase{"Ascii", EfiStringAscii, u"", "hello", "hello"},
                    StringCase{"AsciiCutAt255", EfiStringAscii, u"", std::string(300, 'x'), std::string(255, 'x')},
                    StringCase{"UnicodeCutAt255", EfiStringUnicode, std::u16string(300, u'y'), "",
                               std::string(255, 'y')},
                    StringCase{"TokenGivesNothing", EfiStringToken, u"", "hidden", ""},
                    StringCase{"LineFeedIsCrLf", EfiStringAscii, u"", "a\nb\n", "a\r\nb\r\n"}),
    [](const testing::TestParamInfo<StringCase>& i) { return std::string(i.param.name); });

TEST_F(StatusCodeTest, StringRecordWithNullPointerOrTooShortPrintsNothing) {
  StatusRecord nullString = peitest::StringRecord(EfiStringAscii, nullptr);
  Report(EFI_PROGRESS_CODE, 0x01020304, nullString.Header());
  // A header that says its payload ends before the string pointer: the pointer is not read.
  StatusRecord shortRecord(gEfiStatusCodeDataTypeStringGuid, 6);
  shortRecord.Put32(20, EfiStringAscii);
  Report(EFI_PROGRESS_CODE, 0x01020304, shortRecord.Header());
  EXPECT_EQ(Com1(), "");
}

TEST_F(StatusCodeTest, DebugMessageIsFormattedWithItsSlots) {
  const char name[] = "PlatformPeim";
  StatusRecord r = peitest::DebugRecord("%a: %d pages at %08x\n", {uint32_t(uintptr_t(name)), 16, 0x7F000});
  Report(EFI_DEBUG_CODE, 0x03000000, r.Header());
  EXPECT_EQ(Com1(), "PlatformPeim: 16 pages at 0007f000\r\n");
  EXPECT_TRUE(sim::M().portE0.Tags().empty());
}

TEST_F(StatusCodeTest, DebugFormatIsReadOnlyInsideTheRecord) {
  // No NUL inside Size: the text stops at the record's end.
  StatusRecord unterminated = peitest::DebugRecord("abcdef", {}, false);
  unterminated.Header()->Size = uint16_t(unterminated.Header()->Size - 3);
  Report(EFI_DEBUG_CODE, 0, unterminated.Header());
  EXPECT_EQ(Com1(), "abc");
  // A Size that ends before the format: no text at all.
  StatusRecord cut = peitest::DebugRecord("never", {});
  cut.Header()->Size = 4 + kDebugArgumentBytes;
  Report(EFI_DEBUG_CODE, 0, cut.Header());
  EXPECT_EQ(Com1(), "abc");
}

TEST_F(StatusCodeTest, EmptyDebugTextSendsNothingButDataRoutinesStillRun) {
  StatusRecord r = peitest::DebugRecord("", {});
  Report(0x80000002, 0x00051009, r.Header());
  EXPECT_EQ(Com1(), "");
  EXPECT_EQ(sim::M().portE0.Tags(), std::vector<uint32_t>{Tag4("CPU4")});
}

struct AssertCase {
  const char* name;
  bool specificData;  // specific-data GUID with base 0, else the assertion GUID with base 20
  uint32_t codeType;
  uint32_t value;
  std::string expected;
};

class AssertStatus : public StatusCodeTest, public testing::WithParamInterface<AssertCase> {};

TEST_P(AssertStatus, PrintsAssertionOrErrorLine) {
  const AssertCase& c = GetParam();
  StatusRecord r = c.specificData ? peitest::AssertRecord(gEfiStatusCodeSpecificDataGuid, 0, 42, "pool.c", "Size > 0")
                                  : peitest::AssertRecord(gStatusCodeAssertDataGuid, 20, 42, "pool.c", "Size > 0");
  Report(c.codeType, c.value, r.Header());
  EXPECT_EQ(Com1(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    StatusCode, AssertStatus,
    testing::Values(
        AssertCase{"UnrecoveredOperation7", true, 0x90000002, 0x03000007, "ASSERT: pool.c, (42) - Size > 0"},
        AssertCase{"Operation8IsAnError", true, 0x90000002, 0x03000008,
                   "ERROR: Type:2; Severity:90; Class:3; Subclass:0; Operation: 8\r\n"},
        AssertCase{"MajorSeverityIsAnError", true, 0x80000002, 0x03000007,
                   "ERROR: Type:2; Severity:80; Class:3; Subclass:0; Operation: 7\r\n"},
        AssertCase{"AssertionType", false, 0x90000002, 0x03000007, "ASSERT: pool.c, (42) - Size > 0"},
        AssertCase{"AssertionTypeOnProgress", false, EFI_PROGRESS_CODE, 0x03000001,
                   "ASSERT: pool.c, (42) - Size > 0"}),
    [](const testing::TestParamInfo<AssertCase>& i) { return std::string(i.param.name); });

TEST_F(StatusCodeTest, AssertionStringsMustEndInsideTheRecord) {
  // The description runs to the record's last byte without a NUL: the record is not an assertion,
  // and an unrecovered error falls back to its error line.
  StatusRecord r = peitest::AssertRecord(gEfiStatusCodeSpecificDataGuid, 0, 42, "pool.c", "Size > 0");
  r.Header()->Size = uint16_t(r.Header()->Size - 1);
  Report(0x90000002, 0x03000007, r.Header());
  EXPECT_EQ(Com1(), "ERROR: Type:2; Severity:90; Class:3; Subclass:0; Operation: 7\r\n");
  // Too short to hold the file name: a progress code prints nothing.
  StatusRecord tiny(gStatusCodeAssertDataGuid, 8);
  Report(EFI_PROGRESS_CODE, 0x03000001, tiny.Header());
  EXPECT_EQ(Com1(), "ERROR: Type:2; Severity:90; Class:3; Subclass:0; Operation: 7\r\n");
}

TEST_F(StatusCodeTest, OtherDataTypesGiveTheErrorText) {
  StatusRecord r(gEfiPeiStallPpiGuid, 0);
  Report(0x40000002, 0x00011002, r.Header());
  Report(EFI_PROGRESS_CODE, 0x00011002, r.Header());
  EXPECT_EQ(Com1(), "ERROR: Type:2; Severity:40; Class:0; Subclass:1; Operation: 1002\r\n");
}

// A report naming a volume's file: the error line, then what was found there. The GUID is
// 5D7A3E10-2C84-4F6B-A19E-7B0C63D25F48, the volume at 0xFFF00000, the file at offset 0x4F8.
struct FileReportCase {
  const char* name;
  UINT32 type;
  UINT32 value;
  UINT32 reason;
  UINT32 detail;
  EFI_STATUS status;
  UINT16 size;  // of the data after its header
  const char* text;
};

class FileReport : public ::testing::TestWithParam<FileReportCase> {};

TEST_P(FileReport, NamesTheVolumeAndTheFile) {
  const FileReportCase& c = GetParam();
  STATUS_CODE_FILE_DATA d{};
  d.Header.HeaderSize = 20;
  d.Header.Size = c.size;
  d.Header.Type = gStatusCodeFileDataGuid;
  d.Reason = c.reason;
  d.FileName = EfiGuid(0x5D7A3E10, 0x2C84, 0x4F6B, 0xA19E7B0C63D25F48);
  d.Volume = 0xFFF00000;
  d.FileOffset = 0x4F8;
  d.Detail = c.detail;
  d.Status = c.status;
  CHAR8 text[kStatusTextSize];
  StatusCodeToText(c.type, c.value, &d.Header, text);
  EXPECT_STREQ(text, c.text);
}

#define KEEL_AT "5D7A3E10-2C84-4F6B-A19E-7B0C63D25F48 at offset 0x4F8 of volume 0xFFF00000: "
INSTANTIATE_TEST_SUITE_P(
    Reasons, FileReport,
    ::testing::Values(
        FileReportCase{"NotLoaded", 0x80000002, 0x03020001, 1, 0, EFI_LOAD_ERROR, 44,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 1\n"
                       "  PEIM " KEEL_AT "not loaded, EFI_LOAD_ERROR\n"},
        FileReportCase{"LayoutNotInPlace", 0x40000002, 0x03028001, 2, 0, EFI_NOT_READY, 44,
                       "ERROR: Type:2; Severity:40; Class:3; Subclass:2; Operation: 8001\n"
                       "  PEIM " KEEL_AT
                       "not run in place (its sections are not at their RVAs in the file), waits for memory\n"},
        FileReportCase{"BaseNotInPlace", 0x40000002, 0x03028001, 3, 0, EFI_NOT_READY, 44,
                       "ERROR: Type:2; Severity:40; Class:3; Subclass:2; Operation: 8001\n"
                       "  PEIM " KEEL_AT "not run in place (linked for another address), waits for memory\n"},
        FileReportCase{"HeaderChecksum", 0x80000002, 0x03020013, 4, 0, 0, 44,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 13\n"
                       "  file " KEEL_AT "header checksum wrong, the volume's file list ends here\n"},
        FileReportCase{"FileSize", 0x80000002, 0x03020013, 5, 0x17, 0, 44,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 13\n"
                       "  file " KEEL_AT "size 0x17 out of bounds, the volume's file list ends here\n"},
        FileReportCase{"FileState", 0x80000002, 0x03020013, 6, 0xBF, 0, 44,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 13\n"
                       "  file " KEEL_AT "state byte 0xBF, the volume's file list ends here\n"},
        FileReportCase{"Sections", 0x80000002, 0x03020013, 7, 0, EFI_VOLUME_CORRUPTED, 44,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 13\n"
                       "  PEIM " KEEL_AT "sections damaged (EFI_VOLUME_CORRUPTED), not dispatched\n"},
        // A whole volume: no file to name, the size its announcer gave in Detail.
        FileReportCase{"VolumeHeader", 0x80000002, 0x03020013, 8, 0x10000, EFI_VOLUME_CORRUPTED, 44,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 13\n"
                       "  volume 0xFFF00000: header damaged or not within the 0x10000 bytes announced, not entered\n"},
        // Data too short for the record, or a reason it does not know: the error line alone.
        FileReportCase{"ShortData", 0x80000002, 0x03020001, 1, 0, EFI_LOAD_ERROR, 43,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 1\n"},
        FileReportCase{"UnknownReason", 0x80000002, 0x03020001, 99, 0, EFI_LOAD_ERROR, 44,
                       "ERROR: Type:2; Severity:80; Class:3; Subclass:2; Operation: 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef KEEL_AT

// A Stall PPI that records its calls.
struct StallRecorder {
  EFI_PEI_STALL_PPI ppi{1, Stall};
  static inline std::vector<UINTN> calls;
  static EFI_STATUS EFIAPI Stall(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_STALL_PPI*, UINTN us) {
    calls.push_back(us);
    return EFI_SUCCESS;
  }
};

class SerialTest : public StatusCodeTest {
 protected:
  void SetUp() override {
    StatusCodeTest::SetUp();
    StallRecorder::calls.clear();
  }
  StallRecorder stall;
};

TEST_F(SerialTest, StuckTransmitterCostsABoundedWaitAndDropsTheText) {
  pei.AddPpi(gEfiPeiStallPpiGuid, &stall.ppi);
  sim::M().com1.stuckBusy = true;
  uint64_t before = sim::M().com1.lineStatusReads;
  EXPECT_EQ(Report(0x80000002, 0x00051004), EFI_SUCCESS);  // an error with a checkpoint and no beeps
  EXPECT_EQ(Com1(), "");
  EXPECT_EQ(sim::M().com1.lineStatusReads - before, uint64_t(17 * 512));  // 17 attempts of 512 status reads
  EXPECT_EQ(StallRecorder::calls, std::vector<UINTN>(17, 1000));
  EXPECT_EQ(sim::M().port80.bytes.size(), 1u);  // the other lists still ran
}

TEST_F(SerialTest, WithoutStallPpiRetriesFollowEachOther) {
  sim::M().com1.stuckBusy = true;
  EXPECT_EQ(SerialWriteString(pei.Services(), "x"), EFI_SUCCESS);
  EXPECT_EQ(sim::M().com1.lineStatusReads, uint64_t(17 * 512));
}

TEST_F(SerialTest, ReadyOnTheLastPollIsTaken) {
  sim::M().com1.busyReadsPerByte = 511;
  SerialWriteString(pei.Services(), "abc");
  EXPECT_EQ(Com1(), "abc");
}

TEST_F(SerialTest, SlowTransmitterIsRetriedAfterAStall) {
  pei.AddPpi(gEfiPeiStallPpiGuid, &stall.ppi);
  sim::M().com1.busyReadsPerByte = 512;  // each byte after the first misses one attempt
  SerialWriteString(pei.Services(), "abc");
  EXPECT_EQ(Com1(), "abc");
  EXPECT_EQ(StallRecorder::calls.size(), 2u);
}

TEST_F(SerialTest, RetriedLineFeedSendsItsCarriageReturnAgain) {
  // Every byte leaves the transmitter busy for a whole attempt: the CR of each retry goes out, the LF
  // that follows it never does, and after the last attempt the rest is dropped.
  sim::M().com1.busyReadsPerByte = 512;
  SerialWriteString(pei.Services(), "x\nyz");
  EXPECT_EQ(Com1(), "x" + std::string(16, '\r'));
}

TEST_F(SerialTest, NullTextIsFine) { EXPECT_EQ(SerialWriteString(pei.Services(), nullptr), EFI_SUCCESS); }

}  // namespace
