// SPDX-License-Identifier: MIT
// The item-list PPI: sizes, the zero item without a source, copies of the source's items, and its
// install entry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "flash/recovery.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"

namespace {

// Each test begins with a reset simulated machine and a new core record, whose services table S()
// hands to the code under test. The tests call GetItemList directly, after Source() when they need
// items to copy, and only the last two go through ItemListEntry and look its PPI up.
class ItemList : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    core_ = std::make_unique<coretest::CoreRecord>();
  }
  const EFI_PEI_SERVICES** S() { return core_->Services(); }

  // Installs an item source with count items; item i holds the bytes 8i+1 .. 8i+8.
  void Source(uint32_t count) {
    // A 4-byte count comes first, then 8 bytes per item, so Source(3) builds 28 bytes. The vector
    // is a member, so it outlives this call.
    source_.assign(4 + 8 * count, 0);
    std::memcpy(source_.data(), &count, 4);
    for (uint32_t i = 0; i < 8 * count; ++i) source_[4 + i] = uint8_t(i + 1);
    (*S())->InstallPpi(S(), bench_.Ppi(gItemSourcePpiGuid, source_.data()));
  }

  std::unique_ptr<coretest::CoreRecord> core_;
  coretest::PpiBench bench_;
  std::vector<uint8_t> source_;
};

struct SizeCase {
  const char* name;
  int count;         // -1: no source PPI
  uint64_t size;     // the caller's size
  EFI_STATUS status;
  // Bytes needed when the buffer is too small, bytes copied on success.
  uint64_t sizeOut;
};

class ItemListSizes : public ItemList, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ItemListSizes, ReportsNeedAndCopiesWhatFits) {
  const SizeCase& c = GetParam();
  if (c.count >= 0) Source(uint32_t(c.count));
  // 0xCC differs from every byte these cases expect to be copied (0 to 24), so untouched bytes
  // stand out.
  std::vector<uint8_t> buffer(64, 0xCC);
  UINT64 size = c.size;
  EXPECT_EQ(GetItemList(S(), &size, buffer.data()), c.status);
  EXPECT_EQ(size, c.sizeOut);
  // A refused call must leave the whole buffer alone, with no partial copy.
  const size_t copied = c.status == EFI_SUCCESS ? size_t(c.sizeOut) : 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    // For two items and size 64, bytes 0 to 15 must be 1 to 16 and the rest still 0xCC.
    const uint8_t want = i >= copied ? 0xCC : c.count < 0 ? 0 : uint8_t(i + 1);
    ASSERT_EQ(buffer[i], want) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemListSizes,
    ::testing::Values(SizeCase{"ZeroSizeWithSource", 3, 0, EFI_BUFFER_TOO_SMALL, 24},
                      SizeCase{"ZeroSizeWithoutSource", -1, 0, EFI_BUFFER_TOO_SMALL, 8},
                      SizeCase{"OneShort", 3, 23, EFI_BUFFER_TOO_SMALL, 24},
                      SizeCase{"Exact", 3, 24, EFI_SUCCESS, 24},
                      SizeCase{"Larger", 2, 64, EFI_SUCCESS, 16},
                      SizeCase{"WithoutSourceOneZeroItem", -1, 64, EFI_SUCCESS, 8},
                      SizeCase{"EmptySource", 0, 64, EFI_SUCCESS, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemList, ReadsTheSourceAfreshOnEveryCall) {
  UINT64 size = 0;
  EXPECT_EQ(GetItemList(S(), &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  Source(5);
  // The first call left 8 here, since size is both input and output.
  size = 0;
  EXPECT_EQ(GetItemList(S(), &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 40u);
}

TEST_F(ItemList, RefusesMissingSizeOrBuffer) {
  EXPECT_EQ(GetItemList(S(), nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Exactly enough for the one zero item, so only the null buffer can cause the refusal.
  UINT64 size = 8;
  EXPECT_EQ(GetItemList(S(), &size, nullptr), EFI_INVALID_PARAMETER);
  Source(0);
  size = 0;
  EXPECT_EQ(GetItemList(S(), &size, nullptr), EFI_SUCCESS) << "nothing to copy needs no buffer";
}

TEST_F(ItemList, EntryInstallsThePpiWithItsFunction) {
  EXPECT_EQ(ItemListEntry(nullptr, S()), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ((*S())->LocatePpi(S(), &gItemListPpiGuid, 0, &d, &ppi), EFI_SUCCESS);
  EXPECT_EQ(d->Flags, 0x80000010u);
  EXPECT_EQ(static_cast<ITEM_LIST_PPI*>(ppi)->GetItemList, &GetItemList);
}

TEST_F(ItemList, EntrySucceedsWhenTheDatabaseIsFull) {
  // Counts successful installs; the bound of 1000 ends the test if the database never fills.
  uint32_t n = 0;
  while (!EfiError((*S())->InstallPpi(S(), bench_.Ppi(coretest::TestGuid(n))))) ASSERT_LT(++n, 1000u);
  EXPECT_EQ(ItemListEntry(nullptr, S()), EFI_SUCCESS);
  VOID* ppi = nullptr;
  // Shows that the entry's success did not come from a free slot.
  EXPECT_TRUE(EfiError((*S())->LocatePpi(S(), &gItemListPpiGuid, 0, nullptr, &ppi)));
}

}  // namespace
