// SPDX-License-Identifier: MIT
// Checkpoints on port 0x80 and tags on port 0xE0 for reported codes, the suppression PPI, and the
// attribute lookup with its cache HOB.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "core/primitives.h"
#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "statuscode/checkpoint.h"
#include "statuscode/checkpoint_tables.h"
#include "statuscode/status_code.h"
#include "tests/support/pei_double.h"
#include "variable/guid_hob.h"

namespace {

// Each test reports codes straight through ReportStatusCode on a PEI services double and reads the
// results from two simulated ports: bytes on 0x80 and four-character tags on 0xE0. SetUp resets
// the shared machine and then runs the CPU I/O entry, since a tag cannot be written while the
// CpuIo slot is null. The later tests look behind the tags at the attribute lookup, which keeps
// the matching row numbers of the last key in a GUID HOB. They change that HOB between reports to
// tell a cached answer from a table scan.
class CheckpointTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    CpuIoPreMemEntry(nullptr, pei.Services());
  }
  void Report(UINT32 type, UINT32 value) { ReportStatusCode(pei.Services(), type, value, 0, nullptr, nullptr); }
  // Looks the HOB up anew on every call and returns a pointer into it, so writes through it change
  // what the next report sees. It is null until a report has created the cache.
  ATTRIBUTE_CACHE* Cache() {
    return static_cast<ATTRIBUTE_CACHE*>(LocateGuidHob(pei.Services(), &gAttributeCacheHobGuid, nullptr));
  }
  std::vector<uint8_t>& Port80() { return sim::M().port80.bytes; }
  std::vector<uint32_t> Tags() { return sim::M().portE0.Tags(); }
  peitest::PeiDouble pei;
};

struct MarkerCase {
  const char* name;
  UINT32 type;
  UINT32 value;
  // An empty optional means that no write happens at all, which differs from writing a zero byte
  // or tag.
  std::optional<uint8_t> checkpoint;
  std::optional<uint32_t> tag;
};

class CodeMarkers : public CheckpointTest, public testing::WithParamInterface<MarkerCase> {};

TEST_P(CodeMarkers, WritesCheckpointAndTag) {
  const MarkerCase& c = GetParam();
  Report(c.type, c.value);
  EXPECT_EQ(Port80(), c.checkpoint ? std::vector<uint8_t>{*c.checkpoint} : std::vector<uint8_t>{});
  EXPECT_EQ(Tags(), c.tag ? std::vector<uint32_t>{*c.tag} : std::vector<uint32_t>{});
}

// Checkpoint and tag are looked up independently, so a row may have one, both or neither. The type
// is part of the key: 0x00011000 gives 0x11 and PEI2 as progress, but 0x56 and CPU5 as an error.
// Tags carry their first character in the top byte, so 0x50454930 reads PEI0.
INSTANTIATE_TEST_SUITE_P(
    Checkpoint, CodeMarkers,
    testing::Values(MarkerCase{"PeiCoreEntry", 1, 0x03021000, 0x10, 0x50454930},
                    MarkerCase{"NoMemoryDetected", 0x80000002, 0x00051009, 0x53, 0x43505534},
                    MarkerCase{"FirstOfTwoRowsGivesTag", 1, 0x03031001, 0xF3, Tag4("PEI5")},
                    MarkerCase{"TagIdNotInTagTable", 2, 0x00050000, 0x54, std::nullopt},
                    MarkerCase{"TrailingBlankTag", 2, 0x0001100A, 0x59, Tag4("MCU ")},
                    MarkerCase{"ProgressRowIsNotErrorRow", 1, 0x00011000, 0x11, Tag4("PEI2")},
                    MarkerCase{"ErrorRowIsNotProgressRow", 2, 0x00011000, 0x56, Tag4("CPU5")},
                    MarkerCase{"TagWithoutCheckpoint", 1, 0x02060000, std::nullopt, Tag4("SIOI")},
                    MarkerCase{"CmosDefaults", 2, 0x92009802, std::nullopt, std::nullopt},
                    MarkerCase{"Oem92Second", 2, 0x92009803, std::nullopt, std::nullopt},
                    MarkerCase{"Oem96First", 2, 0x96009800, std::nullopt, std::nullopt},
                    MarkerCase{"Oem96Last", 2, 0x96009802, std::nullopt, std::nullopt},
                    MarkerCase{"DebugCodeNeverMarks", 3, 0x03021000, std::nullopt, std::nullopt},
                    MarkerCase{"UnlistedCode", 1, 0x12345678, std::nullopt, std::nullopt},
                    MarkerCase{"SeverityBitsIgnored", 0x90000002, 0x030F8002, 0x55, std::nullopt}),
    [](const testing::TestParamInfo<MarkerCase>& i) { return std::string(i.param.name); });

// The return value is the checkpoint byte itself, 0x80000053 & 0xFF = 0x53, and not an EFI status.
TEST_F(CheckpointTest, RouterPassesTypeBitsWithTheCheckpoint) {
  // CheckpointList receives (CodeType & ~0xFF) | checkpoint; port 0x80 keeps the low byte.
  EXPECT_EQ(WritePort80Checkpoint(pei.Services(), 0x80000053), 0x53);
  EXPECT_EQ(Port80(), std::vector<uint8_t>{0x53});
}

struct SuppressPpi {
  UINT8 first;
  UINT8 rest[7];
};

TEST_F(CheckpointTest, SuppressionPpiStopsTagsButNotCheckpoints) {
  SuppressPpi on{1, {}};
  pei.AddPpi(gStatusOutputSuppressPpiGuid, &on);
  Report(1, 0x03021000);
  // The checkpoint has to appear even though the PPI is present; suppression covers the tag alone.
  EXPECT_EQ(Port80(), std::vector<uint8_t>{0x10});
  EXPECT_TRUE(Tags().empty());
}

TEST_F(CheckpointTest, SuppressionPpiWithZeroOrNoInterfaceLetsTagsThrough) {
  SuppressPpi off{0, {1, 1, 1, 1, 1, 1, 1}};
  pei.AddPpi(gStatusOutputSuppressPpiGuid, &off);
  Report(1, 0x03021000);
  peitest::PeiDouble other;
  other.AddPpi(gStatusOutputSuppressPpiGuid, nullptr);
  // The CpuIo slot belongs to one services table, so the second double needs its own entry call.
  // The machine is not reset in between, and both tags collect on the same port.
  CpuIoPreMemEntry(nullptr, other.Services());
  ReportStatusCode(other.Services(), 1, 0x03021000, 0, nullptr, nullptr);
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{0x50454930, 0x50454930}));
}

TEST_F(CheckpointTest, NoTagBeforeTheCpuIoSlotIsFilled) {
  // Undoes what SetUp did. The code used here has a tag, so the empty tag list comes from the null
  // slot and not from a failed lookup.
  pei.Table().CpuIo = nullptr;
  EXPECT_EQ(ReportCheckpointTag(pei.Services(), 1, 0x03021000, 0, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_TRUE(Tags().empty());
}

TEST_F(CheckpointTest, CacheHoldsTheMatchesOfTheLastKey) {
  Report(1, 0x03031001);
  ATTRIBUTE_CACHE* c = Cache();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Valid, 1);
  EXPECT_EQ(c->Marker, 1);
  EXPECT_EQ(c->Type, 1u);
  EXPECT_EQ(c->Value, 0x03031001u);
  EXPECT_EQ(c->Index[0], 3u);
  EXPECT_EQ(c->Index[1], 6u);
  // 0xFFFFFFFF ends the list of matching rows.
  EXPECT_EQ(c->Index[2], 0xFFFFFFFFu);

  Report(2, 0x00051009);  // a different key rebuilds the one cache HOB
  EXPECT_EQ(Cache(), c);
  EXPECT_EQ(c->Type, 2u);
  EXPECT_EQ(c->Value, 0x00051009u);
  EXPECT_EQ(c->Index[0], 50u);
  // The earlier key had row 6 in this position. The rebuild must overwrite it with the end mark,
  // or the stale row would count as a second match.
  EXPECT_EQ(c->Index[1], 0xFFFFFFFFu);
  int hobs = 0;
  // The HOB type is tested before the GUID is compared, because other HOB types have no Name field
  // at that place.
  for (auto* h : pei.Hobs())
    hobs += h->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
            CompareGuid(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(h)->Name, &gAttributeCacheHobGuid);
  EXPECT_EQ(hobs, 1);
}

TEST_F(CheckpointTest, SameKeyAgainUsesTheCacheWithoutScanning) {
  Report(2, 0x00051009);
  // Point the cached match at another row: the second report takes the tag from the cache.
  Cache()->Index[0] = 16;  // row 16: "MCU "
  // A new scan would find row 50 and write CPU4 again, so MCU shows that the cached index was
  // followed.
  Report(2, 0x00051009);
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{Tag4("CPU4"), Tag4("MCU ")}));
}

TEST_F(CheckpointTest, DamagedCacheIndexIsNotUsed) {
  Report(2, 0x00051009);
  Cache()->Index[0] = 0x1000;  // outside the table
  // The key still matches, so the cache is consulted, but 0x1000 lies beyond the 63 rows. The
  // second report writes no tag, and it does not fall back to a scan.
  Report(2, 0x00051009);
  EXPECT_EQ(Tags(), std::vector<uint32_t>{Tag4("CPU4")});
}

TEST_F(CheckpointTest, WithoutCacheHobTheTableIsScanned) {
  // Replaced before the first report, so no cache HOB can ever be created in this test.
  pei.Inner().CreateHob = peitest::Returns<EFI_OUT_OF_RESOURCES>;
  Report(1, 0x03031001);
  Report(2, 0x00051009);
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{Tag4("PEI5"), Tag4("CPU4")}));
  // The matches come one by one, State counting table positions.
  UINT32 state = 0, index;
  std::vector<UINT32> found;
  while (FindStatusCodeAttribute(pei.Services(), 1, 0x03031001, &state, &index)) found.push_back(index);
  EXPECT_EQ(found, (std::vector<UINT32>{3, 6}));
  EXPECT_EQ(state, 63u);  // past the last of the 63 entries
}

TEST_F(CheckpointTest, ForeignHobTooSmallForTheCacheIsLeftAlone) {
  // Carries the cache's GUID but has only 4 bytes, less than the Type and Value fields alone need.
  // The fill pattern shows any write to it.
  auto* small = static_cast<UINT8*>(AddGuidHob(pei.Services(), &gAttributeCacheHobGuid, 4));
  ASSERT_NE(small, nullptr);
  std::memset(small, 0xA5, 4);
  Report(2, 0x00051009);
  EXPECT_EQ(Tags(), std::vector<uint32_t>{Tag4("CPU4")});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(small[i], 0xA5);
}

TEST_F(CheckpointTest, CacheMarkedNotValidForItsKeyScansTheTable) {
  // What a key with more matches than cache slots leaves: the key, Valid 0. State then counts table
  // positions.
  Report(1, 0x03031001);
  Cache()->Valid = 0;
  UINT32 state = 0, index;
  std::vector<std::pair<UINT32, UINT32>> found;
  while (FindStatusCodeAttribute(pei.Services(), 1, 0x03031001, &state, &index)) found.push_back({index, state});
  // State is the row after the match, so row 3 leaves 4 and the next call goes on from there to
  // row 6.
  EXPECT_EQ(found, (std::vector<std::pair<UINT32, UINT32>>{{3, 4}, {6, 7}}));
  EXPECT_EQ(Cache()->Valid, 0);
}

TEST_F(CheckpointTest, SearchAttributeTableFromAState) {
  // Starting at 4 skips the match in row 3.
  UINT32 state = 4, index = 99;
  EXPECT_TRUE(SearchAttributeTable(1, 0x03031001, &state, &index));
  EXPECT_EQ(index, 6u);
  EXPECT_EQ(state, 7u);
  EXPECT_FALSE(SearchAttributeTable(1, 0x03031001, &state, &index));
  EXPECT_EQ(state, 63u);  // past the last of the 63 entries
  // A state already past the table must give no match instead of an access beyond the last row.
  state = 200;
  EXPECT_FALSE(SearchAttributeTable(1, 0x03021000, &state, &index));
  // A full code type, severity included, is compared by its type byte.
  state = 0;
  EXPECT_TRUE(SearchAttributeTable(0x80000002, 0x00051009, &state, &index));
  EXPECT_EQ(index, 50u);
  state = 0;
  EXPECT_TRUE(SearchAttributeTable(0x90000001, 0x03031001, &state, &index));
  EXPECT_EQ(index, 3u);
}

}  // namespace
