// SPDX-License-Identifier: MIT
// Memory services: installing permanent memory (sizes, the moved list, refusals, a second call), pages
// from the top of permanent memory, pool from the HOB area.
#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/hob.h"
#include "core/services.h"
#include "pi/guids.h"
#include "sim/machine.h"
#include "tests/support/core_record.h"

namespace {

using coretest::CoreRecord;
using coretest::HobShape;
using coretest::TestGuid;

// Simulated permanent memory for these tests: 1 MiB to 5 MiB.
constexpr uint32_t kRamBase = 0x100000;
// When all of it is installed, the stack reaches its limit of 1 MiB and the list starts at
// 0x200000. Several tests below rely on that address.
constexpr uint32_t kRamSize = 0x400000;

// Runs the memory services of one record whose list starts in a small area of its own and moves
// into the mapped range on installation. The mapping has a fixed address so that expected
// addresses can be written as constants. After an installation the list has to be read again
// through core.Phit(), since a pointer taken earlier still refers to the old copy.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ram = sim::MapFixed(kRamBase, kRamSize); }
  // gtest calls this before the members are destroyed, so the mapping is gone by the time core is.
  void TearDown() override { sim::Unmap(ram, kRamSize); }

  EFI_STATUS Install(UINT64 base, UINT64 length) { return (*s)->InstallPeiMemory(s, base, length); }
  EFI_STATUS Pages(UINTN n, EFI_PHYSICAL_ADDRESS* at, EFI_MEMORY_TYPE type = EfiBootServicesData) {
    return (*s)->AllocatePages(s, type, n, at);
  }
  // New HOBs are appended to the list, so the last match is the newest allocation; null if there
  // is none. The search moves p along by itself, which is why the loop has no step expression.
  EFI_HOB_MEMORY_ALLOCATION* LastAllocation() {
    EFI_HOB_MEMORY_ALLOCATION* last = nullptr;
    for (VOID* p = core.Phit(); !EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &p));)
      last = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(p);
    return last;
  }

  void* ram = nullptr;
  CoreRecord core{0x2000};
  const EFI_PEI_SERVICES** s = core.Services();
  // The reference stays valid across installations: the list moves, the record does not.
  CORE_PRIVATE_DATA& priv = core.Priv();
};

// One installation: the length of the range and the stack size expected from it, half the length
// but at most 1 MiB.
struct InstallCase {
  UINT64 length;
  UINT64 stackSize;
};

class InstallSizeTest : public MemoryTest, public ::testing::WithParamInterface<InstallCase> {};

// Installs a range of the given length and compares the new list with values saved from the old
// one. Expected are the stack at the bottom of the range, then the copied list and the new stack
// HOB, and free memory up to the top of the range.
TEST_P(InstallSizeTest, ListMovesAboveAStackOfHalfTheRangeAtMostOneMiB) {
  const InstallCase& c = GetParam();
  // A mode other than the default shows that the value is carried over and not set afresh.
  ASSERT_EQ((*s)->SetBootMode(s, BOOT_WITH_MINIMAL_CONFIGURATION), EFI_SUCCESS);
  VOID* pool;
  ASSERT_EQ((*s)->AllocatePool(s, 20, &pool), EFI_SUCCESS);
  EFI_HOB_HANDOFF_INFO_TABLE* old = core.Phit();
  auto oldShape = HobShape(old);
  // Saved as offsets from the old base, so they can be applied to the new base after the move.
  UINT64 oldBase = AddressOf(old), used = old->EfiFreeMemoryBottom - oldBase, endOffset = old->EfiEndOfHobList - oldBase;

  ASSERT_EQ(Install(kRamBase, c.length), EFI_SUCCESS);

  // For length 0x1FFFFF the stack is 0xFFFFF bytes and ends at 0x1FFFFF; the list starts one byte
  // higher, at 0x200000. The recorded stack size stays 0xFFFFF.
  const UINT64 newBase = (kRamBase + c.stackSize + 7) & ~UINT64(7);  // HOBs stay 8-byte aligned
  EFI_HOB_HANDOFF_INFO_TABLE* phit = core.Phit();
  EXPECT_EQ(AddressOf(phit), newBase);
  EXPECT_EQ(newBase % 8, 0u);
  EXPECT_EQ(priv.StackSize, c.stackSize);
  EXPECT_EQ(priv.PhysicalMemoryBegin, kRamBase);
  EXPECT_EQ(priv.MemoryInstalled, 1);
  // The installation leaves the stack switch pending, and this test goes on running on its own
  // stack.
  EXPECT_EQ(priv.SwitchStackPending, 1);
  EXPECT_EQ(phit->EfiMemoryBottom, kRamBase);
  EXPECT_EQ(phit->EfiMemoryTop, kRamBase + c.length);
  EXPECT_EQ(phit->EfiFreeMemoryTop, kRamBase + c.length);
  EXPECT_EQ(phit->BootMode, BOOT_WITH_MINIMAL_CONFIGURATION);
  // The copy plus the stack HOB appended behind it.
  auto shape = HobShape(phit);
  ASSERT_EQ(shape.size(), oldShape.size() + 1);
  // The old end HOB is left out of the comparison, because the stack HOB now stands in its place.
  EXPECT_TRUE(std::equal(oldShape.begin(), oldShape.end() - 1, shape.begin()));
  // 48 bytes of stack HOB lie between the copied HOBs and the end HOB.
  EXPECT_EQ(phit->EfiEndOfHobList, newBase + endOffset + 48);
  EXPECT_EQ(phit->EfiFreeMemoryBottom, newBase + used + 48);
  auto* stack = static_cast<EFI_HOB_MEMORY_ALLOCATION_STACK*>(HobAt(newBase + endOffset));
  EXPECT_EQ(stack->Header.HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  EXPECT_EQ(stack->Header.HobLength, 48);
  EXPECT_EQ(std::memcmp(&stack->AllocDescriptor.Name, &gEfiHobMemoryAllocStackGuid, 16), 0);
  EXPECT_EQ(stack->AllocDescriptor.MemoryBaseAddress, kRamBase);
  EXPECT_EQ(stack->AllocDescriptor.MemoryLength, c.stackSize);
  EXPECT_EQ(stack->AllocDescriptor.MemoryType, EfiBootServicesData);
}

// The lengths cover a capped stack, plain halves, the length at which half is exactly 1 MiB and
// the one a byte shorter. With 0x10000 the stack is 0x8000 bytes; a range one byte shorter is
// refused in the next test.
INSTANTIATE_TEST_SUITE_P(Sizes, InstallSizeTest,
                         ::testing::Values(InstallCase{0x400000, 0x100000}, InstallCase{0x80000, 0x40000},
                                           InstallCase{0x200000, 0x100000}, InstallCase{0x1FFFFF, 0xFFFFF},
                                           InstallCase{0x10000, 0x8000}));

// Every refusal has to come before the first change, so after each one the record still uses the
// same list, both flags are 0 and the PHIT is the same byte for byte. HobShape covers the types
// and lengths of the HOBs behind it.
TEST_F(MemoryTest, RefusedRangesChangeNothing) {
  EFI_HOB_HANDOFF_INFO_TABLE* phit = core.Phit();
  // Needed for the overlap case: that range starts 0x80000 below the list and ends 0x180000 above
  // its start.
  UINT64 list = AddressOf(phit);
  struct Case {
    const char* name;
    UINT64 base, length;
    EFI_STATUS status;
  } cases[] = {
      {"empty", kRamBase, 0, EFI_INVALID_PARAMETER},
      {"ends above 4 GiB", 0xFFFFF000, 0x2000, EFI_INVALID_PARAMETER},
      {"starts above 4 GiB", UINT64(1) << 32, 0x100000, EFI_INVALID_PARAMETER},
      {"huge length wraps", kRamBase, ~UINT64(0), EFI_INVALID_PARAMETER},
      {"too small for stack, list and stack HOB", kRamBase, 0xC0, EFI_OUT_OF_RESOURCES},
      {"stack too small for the foundation to run on", kRamBase, 0xFFFF, EFI_OUT_OF_RESOURCES},
      {"over the current list", list - 0x80000, 0x200000, EFI_INVALID_PARAMETER},
  };
  auto shape = HobShape(phit);
  EFI_HOB_HANDOFF_INFO_TABLE before;
  std::memcpy(&before, phit, sizeof before);
  for (const Case& c : cases) {
    EXPECT_EQ(Install(c.base, c.length), c.status) << c.name;
    EXPECT_EQ(core.Phit(), phit) << c.name;
    EXPECT_EQ(priv.MemoryInstalled, 0) << c.name;
    EXPECT_EQ(priv.SwitchStackPending, 0) << c.name;
    EXPECT_EQ(std::memcmp(&before, phit, sizeof before), 0) << c.name;
    EXPECT_EQ(HobShape(phit), shape) << c.name;
  }
  // A stack large enough, but a list larger than what is left beside it.
  CoreRecord big{0x30000};
  const EFI_PEI_SERVICES** bs = big.Services();
  VOID* pool;
  // Each block takes 0x8008 bytes with its header, so the list grows to more than 0x18000. A range
  // of 0x20000 has 0x10000 left beside its stack, which is too little.
  for (int i = 0; i < 3; ++i) ASSERT_EQ((*bs)->AllocatePool(bs, 0x8000, &pool), EFI_SUCCESS);
  EXPECT_EQ((*bs)->InstallPeiMemory(bs, kRamBase, 0x20000), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(big.Priv().MemoryInstalled, 0);
}

// A second call reports a status code and then installs the new range like the first. The probe's
// PPI was installed before any memory and still receives the code after the list has moved.
TEST_F(MemoryTest, SecondInstallationReportsAndRunsAgain) {
  coretest::StatusCodeProbe probe;
  ASSERT_EQ((*s)->InstallPpi(s, probe.Descriptor()), EFI_SUCCESS);
  ASSERT_EQ(Install(kRamBase, 0x200000), EFI_SUCCESS);
  EXPECT_TRUE(probe.codes.empty());
  EFI_HOB_HANDOFF_INFO_TABLE* first = core.Phit();
  // This range ends at 0x400000 and starts above the first one, which ends at 0x300000. The
  // earlier list at 0x200000 is therefore not overwritten and can still be compared.
  ASSERT_EQ(Install(0x380000, 0x80000), EFI_SUCCESS);
  ASSERT_EQ(probe.codes.size(), 1u);
  EXPECT_EQ(probe.codes[0].type, 0x40000002u);
  EXPECT_EQ(probe.codes[0].value, 0x030F8003u);
  EXPECT_EQ(AddressOf(core.Phit()), 0x380000u + 0x40000u);
  EXPECT_EQ(priv.StackSize, 0x40000u);
  // The copy brings the first stack HOB along, and the second installation adds its own.
  EXPECT_EQ(HobShape(core.Phit()).size(), HobShape(first).size() + 1);  // a second stack HOB
  // The same range once more leaves the list in place.
  EFI_HOB_HANDOFF_INFO_TABLE* second = core.Phit();
  ASSERT_EQ(Install(0x380000, 0x80000), EFI_SUCCESS);
  EXPECT_EQ(core.Phit(), second);
  // The code is reported again even though the list did not move this time.
  EXPECT_EQ(probe.codes.size(), 2u);
}

// The descriptor, its GUID and its interface all lie in one pool block, so the database entry and
// both pointers inside the descriptor have to shift by the same distance as the list.
TEST_F(MemoryTest, PoolDescriptorIsFoundAtItsNewAddress) {
  VOID* buffer;
  ASSERT_EQ((*s)->AllocatePool(s, sizeof(EFI_PEI_PPI_DESCRIPTOR) + sizeof(EFI_GUID), &buffer), EFI_SUCCESS);
  auto* d = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(buffer);
  auto* g = reinterpret_cast<EFI_GUID*>(d + 1);
  *g = TestGuid(3);
  *d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, g, g};
  ASSERT_EQ((*s)->InstallPpi(s, d), EFI_SUCCESS);
  // Computed before the installation, because core.Phit() afterwards returns the new list. The new
  // address is kRamBase plus the 1 MiB stack, 0x200000.
  UINTN delta = 0x200000 - reinterpret_cast<UINTN>(core.Phit());
  ASSERT_EQ(Install(kRamBase, 0x400000), EFI_SUCCESS);
  EFI_GUID want = TestGuid(3);
  EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ((*s)->LocatePpi(s, &want, 0, &found, &ppi), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINTN>(found), reinterpret_cast<UINTN>(d) + delta);
  EXPECT_EQ(reinterpret_cast<UINTN>(found->Guid), reinterpret_cast<UINTN>(g) + delta);
  EXPECT_EQ(reinterpret_cast<UINTN>(ppi), reinterpret_cast<UINTN>(g) + delta);
}

// Pointers the record keeps into pool move with the list: the Security2 PPI the dispatcher calls for
// every later PEIM, and a volume a PEIM copied into pool and announced (the dispatch table, the volume
// list, its PEIMs' file handles, the image that last ran from it). One elsewhere (in flash, say) stays
// where it is, and none stays none.
TEST_F(MemoryTest, RecordPointersIntoPoolMoveWithTheList) {
  // Stands for memory outside the list; a pointer to it must come through unchanged.
  static UINT8 elsewhere[16];
  // Describes one pointer slot of the record. The accessor returns a reference, so the same
  // function stores the pointer before the move and reads it afterwards. An empty accessor stands
  // for LastImage.ImageAddress, which is an integer.
  struct Field {
    const char* name;
    std::function<void*&(CORE_PRIVATE_DATA&)> at;
    // Handle lists end at their first NULL: the entries before the one checked are filled (with
    // handles outside the list) so that the list reaches it.
    std::function<void(CORE_PRIVATE_DATA&)> fill = nullptr;
  };
  // Returns a function that fills entries 0 to n - 1 of a handle list. With n = 63, for example,
  // entry 63 is reached only because none of the 63 before it is null.
  auto fillUpTo = [](UINTN n, EFI_PEI_FILE_HANDLE* (*list)(CORE_PRIVATE_DATA&)) {
    return [n, list](CORE_PRIVATE_DATA& p) {
      for (UINTN i = 0; i < n; ++i) list(p)[i] = elsewhere;
    };
  };
  // The image address is a 64-bit field; it is checked through its own slot below.
  const Field fields[] = {
      {"Security2Ppi", [](CORE_PRIVATE_DATA& p) -> void*& { return p.Security2Ppi; }},
      {"Fv[1].FvHeader", [](CORE_PRIVATE_DATA& p) -> void*& { return reinterpret_cast<void*&>(p.Fv[1].FvHeader); }},
      {"Fv[1].PeimHandle[63]", [](CORE_PRIVATE_DATA& p) -> void*& { return p.Fv[1].PeimHandle[63]; },
       fillUpTo(63, [](CORE_PRIVATE_DATA& p) { return p.Fv[1].PeimHandle; })},
      {"Fv[7].PeimHandle[0]", [](CORE_PRIVATE_DATA& p) -> void*& { return p.Fv[7].PeimHandle[0]; }},
      {"Volumes[7]", [](CORE_PRIVATE_DATA& p) -> void*& { return reinterpret_cast<void*&>(p.Volumes[7]); }},
      {"CurrentPeimList[2]", [](CORE_PRIVATE_DATA& p) -> void*& { return p.CurrentPeimList[2]; },
       fillUpTo(2, [](CORE_PRIVATE_DATA& p) { return p.CurrentPeimList; })},
      {"CurrentFileHandle", [](CORE_PRIVATE_DATA& p) -> void*& { return p.CurrentFileHandle; }},
      {"LastImage.FileHandle", [](CORE_PRIVATE_DATA& p) -> void*& { return p.LastImage.FileHandle; }},
      {"LastImage.ImageAddress", nullptr},
  };
  // Where the pointer leads before the move: into the list, outside it, or nowhere.
  enum class Where { kPool, kElsewhere, kNone };
  for (const Field& field : fields) {
    for (Where where : {Where::kPool, Where::kElsewhere, Where::kNone}) {
      // Each combination gets a new record, so no earlier installation or filled handle list
      // influences it.
      CoreRecord fresh{0x2000};
      const EFI_PEI_SERVICES** fs = fresh.Services();
      VOID* ptr = where == Where::kElsewhere ? elsewhere : nullptr;
      if (where == Where::kPool) {
        ASSERT_EQ((*fs)->AllocatePool(fs, 16, &ptr), EFI_SUCCESS);
      }
      if (field.fill) field.fill(fresh.Priv());
      if (field.at)
        field.at(fresh.Priv()) = ptr;
      else
        fresh.Priv().LastImage.ImageAddress = reinterpret_cast<UINTN>(ptr);
      UINTN delta = 0x200000 - reinterpret_cast<UINTN>(fresh.Phit());
      ASSERT_EQ((*fs)->InstallPeiMemory(fs, kRamBase, 0x400000), EFI_SUCCESS);
      // Only the pool case shifts. A null pointer has to stay null and not turn into the bare
      // distance.
      UINTN want = reinterpret_cast<UINTN>(ptr) + (where == Where::kPool ? delta : 0);
      UINT64 got = field.at ? reinterpret_cast<UINTN>(field.at(fresh.Priv())) : fresh.Priv().LastImage.ImageAddress;
      EXPECT_EQ(got, want) << field.name << " " << int(where);
    }
  }
}

// Before memory, pages come from the top of the temporary RAM the list manages, each with its HOB.
TEST_F(MemoryTest, PagesBeforeMemoryComeFromTheTopOfTemporaryRam) {
  // The area of 12 KiB holds one page wherever its top falls. Once that page is taken less than 8
  // KiB remains, so the later request for two pages must fail.
  CoreRecord early{0x3000};
  const EFI_PEI_SERVICES** e = early.Services();
  EFI_HOB_HANDOFF_INFO_TABLE* phit = early.Phit();
  const UINT64 ramTop = phit->EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ((*e)->AllocatePages(e, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  // The top is first rounded down to a page boundary. With a top ending in 0x2A30, for example,
  // the page starts at 0x1000 and its HOB covers 0x1A30 bytes, up to the old top.
  EXPECT_EQ(at, (ramTop & ~UINT64(0xFFF)) - 0x1000);
  EXPECT_EQ(phit->EfiFreeMemoryTop, at);
  EFI_HOB_MEMORY_ALLOCATION* hob = nullptr;
  for (VOID* p = phit; !EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &p));)
    hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(p);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->AllocDescriptor.MemoryBaseAddress, at);
  EXPECT_EQ(hob->AllocDescriptor.MemoryLength, ramTop - at);  // with the bytes the rounding cut off
  EXPECT_EQ(hob->AllocDescriptor.MemoryType, EfiBootServicesData);
  // The rest of the area is too small for another two pages and their HOB.
  auto shape = HobShape(phit);
  // A failed request must not leave a HOB behind, so the shape is compared with the one taken
  // before it.
  EXPECT_EQ((*e)->AllocatePages(e, EfiBootServicesData, 2, &at), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(HobShape(phit), shape);
  EXPECT_EQ((*e)->AllocatePages(e, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
}

// The temporary RAM of the move tests: a fixed range below the permanent memory, page-aligned at its
// top like q35's.
constexpr uint32_t kTempBase = 0x80000;
// The range ends at 0x90000, a page boundary, so no bytes are cut off and the first page is
// 0x8F000.
constexpr uint32_t kTempSize = 0x10000;

// Adds a second record, early, whose list lies in the mapped temporary range, so page addresses
// before and after the move are known exactly. These tests work on early and e; the inherited core
// takes no part.
class PagesMoveTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    temp = sim::MapFixed(kTempBase, kTempSize);
    early = std::make_unique<CoreRecord>(temp, kTempSize);
    e = early->Services();
  }
  // Undoes SetUp in reverse: the record goes first, while the range its list was built in is still
  // mapped.
  void TearDown() override {
    early.reset();
    sim::Unmap(temp, kTempSize);
    MemoryTest::TearDown();
  }
  EFI_PHYSICAL_ADDRESS Page(UINTN n, EFI_MEMORY_TYPE type) {
    EFI_PHYSICAL_ADDRESS at = 0;
    EXPECT_EQ((*e)->AllocatePages(e, type, n, &at), EFI_SUCCESS);
    return at;
  }
  // Returns the allocation HOBs in list order. The pointers lead into the current list, so they
  // have to be fetched again after an installation.
  std::vector<EFI_HOB_MEMORY_ALLOCATION*> Allocations() {
    std::vector<EFI_HOB_MEMORY_ALLOCATION*> out;
    for (VOID* p = early->Phit(); !EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &p));)
      out.push_back(static_cast<EFI_HOB_MEMORY_ALLOCATION*>(p));
    return out;
  }
  void* temp = nullptr;
  std::unique_ptr<CoreRecord> early;
  const EFI_PEI_SERVICES** e = nullptr;
};

// Takes one page and then two, fills them with different bytes and installs a PPI that lives
// inside them. The installation has to copy the pages to the top of the new range and repair the
// HOBs, the PPI entry and the descriptor's pointers.
TEST_F(PagesMoveTest, PagesMoveWithTheListToTheTopOfPermanentMemory) {
  const EFI_PHYSICAL_ADDRESS one = Page(1, EfiBootServicesData);
  const EFI_PHYSICAL_ADDRESS two = Page(2, EfiACPIMemoryNVS);
  ASSERT_EQ(one, kTempBase + 0xF000u);
  ASSERT_EQ(two, kTempBase + 0xD000u);
  std::memset(HobAt(one), 0xA1, 0x1000);
  std::memset(HobAt(two), 0xB2, 0x2000);
  // A PPI whose descriptor and GUID lie in the pages, and one in pool pointing into the pages.
  auto* inPages = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(HobAt(two + 0x100));
  auto* guid = static_cast<EFI_GUID*>(HobAt(two + 0x200));
  *guid = TestGuid(7);
  *inPages = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid, HobAt(one)};
  ASSERT_EQ((*e)->InstallPpi(e, inPages), EFI_SUCCESS);

  ASSERT_EQ((*e)->InstallPeiMemory(e, kRamBase, kRamSize), EFI_SUCCESS);
  const UINT64 top = kRamBase + kRamSize;
  // The pages move by another distance than the list: here from 0x8D000 to 0x4FD000, which is
  // 0x470000, while the list goes from 0x80000 to 0x200000. Pointers into pages therefore need
  // their own correction.
  const UINT64 delta = top - 0x3000 - two;  // the three pages now end at the top

  // Same bytes, same offsets within their pages, HOBs on the copies; the highest reaches the top.
  std::vector<EFI_HOB_MEMORY_ALLOCATION*> after = Allocations();
  // At least two, because the stack HOB is an allocation as well; it comes behind those of the
  // pages.
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0]->AllocDescriptor.MemoryBaseAddress, top - 0x1000);
  EXPECT_EQ(after[0]->AllocDescriptor.MemoryLength, 0x1000u);
  EXPECT_EQ(after[0]->AllocDescriptor.MemoryType, EfiBootServicesData);
  EXPECT_EQ(after[1]->AllocDescriptor.MemoryBaseAddress, top - 0x3000);
  EXPECT_EQ(after[1]->AllocDescriptor.MemoryLength, 0x2000u);
  EXPECT_EQ(after[1]->AllocDescriptor.MemoryType, EfiACPIMemoryNVS);
  EXPECT_EQ(*static_cast<UINT8*>(HobAt(top - 0x1000)), 0xA1);
  // The last byte of the page is checked too, so a copy that stops early is noticed.
  EXPECT_EQ(*static_cast<UINT8*>(HobAt(top - 0x1)), 0xA1);
  EXPECT_EQ(*static_cast<UINT8*>(HobAt(top - 0x3000)), 0xB2);
  EXPECT_EQ(early->Phit()->EfiFreeMemoryTop, top - 0x3000);
  // The PPI is found at its new place, with its GUID and interface pointers moved.
  EFI_GUID want = TestGuid(7);
  EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ((*e)->LocatePpi(e, &want, 0, &found, &ppi), EFI_SUCCESS);
  EXPECT_EQ(AddressOf(found), AddressOf(inPages) + delta);
  EXPECT_EQ(AddressOf(found->Guid), AddressOf(guid) + delta);
  // The interface was the start of the first page, and that page now begins 0x1000 below the top.
  EXPECT_EQ(AddressOf(ppi), top - 0x1000);
  // Later pages come from below the moved ones; the moved ones can be freed.
  EFI_PHYSICAL_ADDRESS next = 0;
  ASSERT_EQ((*e)->AllocatePages(e, EfiBootServicesData, 1, &next), EFI_SUCCESS);
  EXPECT_EQ(next, top - 0x4000);
  EXPECT_EQ((*e)->FreePages(e, top - 0x3000, 2), EFI_SUCCESS);
}

TEST_F(PagesMoveTest, RangeWithoutRoomForThePagesIsRefused) {
  // Twelve pages are 0xC000 bytes, so they start at 0x90000 - 0xC000 = 0x84000.
  Page(12, EfiBootServicesData);  // kTempBase + 0x4000 to the top
  auto shape = HobShape(early->Phit());
  // 64 KiB: a 32 KiB stack, then the list; 48 KiB of pages do not fit above them.
  EXPECT_EQ((*e)->InstallPeiMemory(e, kRamBase, 0x10000), EFI_OUT_OF_RESOURCES);
  // A range over the pages is refused like one over the list.
  EXPECT_EQ((*e)->InstallPeiMemory(e, kTempBase + 0x8000, 0x100000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(early->Priv().MemoryInstalled, 0);
  EXPECT_EQ(HobShape(early->Phit()), shape);
  EXPECT_EQ(early->Phit()->EfiFreeMemoryTop, kTempBase + 0x4000u);
}

// Freeing the only allocation raises the free top to the end of the temporary range again. Nothing
// is left to copy, so after the installation the free range reaches the very top of permanent
// memory.
TEST_F(PagesMoveTest, PagesFreedBeforeMemoryDoNotMove) {
  const EFI_PHYSICAL_ADDRESS at = Page(2, EfiBootServicesData);
  ASSERT_EQ((*e)->FreePages(e, at, 2), EFI_SUCCESS);
  EXPECT_EQ(early->Phit()->EfiFreeMemoryTop, kTempBase + kTempSize);
  ASSERT_EQ((*e)->InstallPeiMemory(e, kRamBase, kRamSize), EFI_SUCCESS);
  EXPECT_EQ(early->Phit()->EfiFreeMemoryTop, kRamBase + kRamSize);
}

// The two halves of the RAM are installed one after the other. The page comes from the top of the
// first half, 0x2FF000, and its HOB must still give that address in the list of the second.
TEST_F(PagesMoveTest, PagesOfASecondInstallationStayWhereTheyAre) {
  ASSERT_EQ((*e)->InstallPeiMemory(e, kRamBase, kRamSize / 2), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ((*e)->AllocatePages(e, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  ASSERT_EQ((*e)->InstallPeiMemory(e, kRamBase + kRamSize / 2, kRamSize / 2), EFI_SUCCESS);
  // Images may run from pages taken after memory: they are never copied.
  bool kept = false;
  for (EFI_HOB_MEMORY_ALLOCATION* a : Allocations())
    if (a->AllocDescriptor.MemoryBaseAddress == at) kept = true;
  EXPECT_TRUE(kept);
}

// The top is 0x500000, so the page starts at 0x4FF000. Its HOB has the plain 48-byte form with an
// all-zero name, the mark by which the FreePages tests below recognise page allocations.
TEST_F(MemoryTest, FirstPageIsJustBelowTheTop) {
  ASSERT_EQ(Install(kRamBase, kRamSize), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(Pages(1, &at, EfiLoaderData), EFI_SUCCESS);
  EXPECT_EQ(at, kRamBase + kRamSize - 0x1000);
  EXPECT_EQ(core.Phit()->EfiFreeMemoryTop, at);
  EFI_HOB_MEMORY_ALLOCATION* hob = LastAllocation();
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->Header.HobLength, 48);
  EFI_GUID zero{};
  EXPECT_EQ(std::memcmp(&hob->AllocDescriptor.Name, &zero, 16), 0);
  EXPECT_EQ(hob->AllocDescriptor.MemoryBaseAddress, at);
  EXPECT_EQ(hob->AllocDescriptor.MemoryLength, 0x1000u);
  EXPECT_EQ(hob->AllocDescriptor.MemoryType, EfiLoaderData);
  EXPECT_EQ(std::memcmp(hob->AllocDescriptor.Reserved, "\0\0\0\0", 4), 0);
}

TEST_F(MemoryTest, UnalignedTopIsRoundedAndTheCutBytesBelongToTheAllocation) {
  ASSERT_EQ(Install(kRamBase, kRamSize), EFI_SUCCESS);
  const UINT64 x = kRamBase + 0x300000;
  // Written directly into the PHIT to get an unaligned top, which an installation of the whole
  // range does not give.
  core.Phit()->EfiFreeMemoryTop = x + 0x800;
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(Pages(1, &at), EFI_SUCCESS);
  EXPECT_EQ(at, x - 0x1000);
  EFI_HOB_MEMORY_ALLOCATION* hob = LastAllocation();
  EXPECT_EQ(hob->AllocDescriptor.MemoryBaseAddress, x - 0x1000);
  // The HOB runs from 0x3FF000 to the old top 0x400800: one page and the 0x800 bytes above the
  // boundary.
  EXPECT_EQ(hob->AllocDescriptor.MemoryLength, 0x1800u);
}

// A request that does not fit still lowers the free top to a page boundary. It adds no HOB and
// leaves the caller's address untouched. The huge counts check the size calculation: 0x100001
// pages are 0x100001000 bytes, which cut to 32 bits would look like one page.
TEST_F(MemoryTest, PagesThatDoNotFitKeepOnlyTheRounding) {
  ASSERT_EQ(Install(kRamBase, kRamSize), EFI_SUCCESS);
  EFI_HOB_HANDOFF_INFO_TABLE* phit = core.Phit();
  const UINT64 x = kRamBase + 0x300000;
  const UINT64 freePages = (x - phit->EfiFreeMemoryBottom) / 0x1000;
  struct Case {
    const char* name;
    UINTN pages;
  } cases[] = {
      {"one page more than free", UINTN(freePages + 1)},
      {"byte size past 32 bits", 0x100000},
      {"byte size wraps to a small number", 0x100001},
      {"largest count", ~UINTN(0)},
  };
  for (const Case& c : cases) {
    // Set again for every case, because the previous failure has already rounded it down to x.
    phit->EfiFreeMemoryTop = x + 0x800;
    auto shape = HobShape(phit);
    EFI_PHYSICAL_ADDRESS at = 0x1234;
    EXPECT_EQ(Pages(c.pages, &at), EFI_OUT_OF_RESOURCES) << c.name;
    EXPECT_EQ(at, 0x1234u) << c.name;
    EXPECT_EQ(phit->EfiFreeMemoryTop, x) << c.name;
    EXPECT_EQ(HobShape(phit), shape) << c.name;
  }
  // All free pages but room for the HOB: refused; one page less fits.
  phit->EfiFreeMemoryTop = x;
  EFI_PHYSICAL_ADDRESS at;
  // The 48 bytes of the HOB are taken off before dividing into pages, since the HOB and the pages
  // share the same free range.
  UINTN fit = UINTN((x - phit->EfiFreeMemoryBottom - 48) / 0x1000);
  EXPECT_EQ(Pages(fit + 1, &at), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pages(fit, &at), EFI_SUCCESS);
  EXPECT_GE(phit->EfiFreeMemoryTop, phit->EfiFreeMemoryBottom);
}

// Rounding 8 bytes above an unaligned bottom would put the top below it. The unsigned difference
// of the two would then be huge, and later HOBs would seem to fit. The request is refused with the
// top left as it was.
TEST_F(MemoryTest, RoundingNeverPutsTheTopBelowTheBottom) {
  ASSERT_EQ(Install(kRamBase, kRamSize), EFI_SUCCESS);
  EFI_HOB_HANDOFF_INFO_TABLE* phit = core.Phit();
  UINT64 bottom = phit->EfiFreeMemoryBottom;
  phit->EfiFreeMemoryTop = bottom + 8;  // less than the distance to the page boundary below
  // A precondition of the test: with a page-aligned bottom, rounding would land exactly on it and
  // never below.
  ASSERT_NE(bottom & 0xFFF, 0u);
  EFI_PHYSICAL_ADDRESS at;
  EXPECT_EQ(Pages(0, &at), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(phit->EfiFreeMemoryTop, bottom + 8);
  VOID* hob;
  // 16 bytes do not fit the 8 that are free, which confirms that the limits still make sense.
  EXPECT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_MEMORY_POOL, 16, &hob), EFI_OUT_OF_RESOURCES);
}

// A pool block is a HOB whose header precedes the bytes handed out: 20 + 8 = 28, rounded up to 32.
// The HOB starts at the old end HOB, so the buffer lies 8 bytes behind that and is 8-byte aligned.
TEST_F(MemoryTest, PoolIsAHobWithItsBytesBehindTheHeader) {
  UINT64 end = core.Phit()->EfiEndOfHobList;
  VOID* buffer = nullptr;
  ASSERT_EQ((*s)->AllocatePool(s, 20, &buffer), EFI_SUCCESS);
  auto* hob = static_cast<EFI_HOB_GENERIC_HEADER*>(HobAt(end));
  EXPECT_EQ(hob->HobType, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(hob->HobLength, 32);
  EXPECT_EQ(AddressOf(buffer), end + 8);
  EXPECT_EQ(AddressOf(buffer) % 8, 0u);
  // After installation pool comes from the moved list.
  ASSERT_EQ(Install(kRamBase, kRamSize), EFI_SUCCESS);
  ASSERT_EQ((*s)->AllocatePool(s, 8, &buffer), EFI_SUCCESS);
  EXPECT_GE(AddressOf(buffer), kRamBase + 0x100000);
  EXPECT_LT(AddressOf(buffer), core.Phit()->EfiFreeMemoryBottom);
}

TEST_F(MemoryTest, PoolFailures) {
  VOID* buffer = reinterpret_cast<VOID*>(1);
  // With the header this makes 0xFFF9, more than the largest HOB length 0xFFF8. CreateHob calls
  // such a length an invalid parameter; the pool service reports a lack of resources.
  EXPECT_EQ((*s)->AllocatePool(s, 0xFFF1, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ((*s)->AllocatePool(s, ~UINTN(0) - 3, &buffer), EFI_OUT_OF_RESOURCES);  // + 8 would wrap
  EXPECT_EQ((*s)->AllocatePool(s, 16, nullptr), EFI_INVALID_PARAMETER);
  auto shape = HobShape(core.Phit());
  EXPECT_EQ((*s)->AllocatePool(s, 0x2000, &buffer), EFI_OUT_OF_RESOURCES);  // more than the area
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(HobShape(core.Phit()), shape);
}

// The second call passes no name after a HOB that had one. The name has to be zeroed explicitly,
// since CreateHob does not clear the body.
TEST_F(MemoryTest, AllocationHobWithoutNameIsZeroNamed) {
  EFI_GUID name = TestGuid(4);
  ASSERT_EQ(AddAllocationHob(s, 0x1000, 0x2000, &name, EfiACPIMemoryNVS), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&LastAllocation()->AllocDescriptor.Name, &name, 16), 0);
  ASSERT_EQ(AddAllocationHob(s, 0x1000, 0x2000, nullptr, EfiACPIMemoryNVS), EFI_SUCCESS);
  EFI_GUID zero{};
  EXPECT_EQ(std::memcmp(&LastAllocation()->AllocDescriptor.Name, &zero, 16), 0);
  EXPECT_EQ(LastAllocation()->AllocDescriptor.MemoryType, EfiACPIMemoryNVS);
}

// FreePages. Allocations are made one below the other from the top of permanent memory (kTop);
// allocation i gets memory type i + 1, so a HOB that keeps its type is told apart from one split off.
constexpr UINT64 kTop = kRamBase + kRamSize;

// An allocation HOB in short form. Bases are negative, because allocations lie below kTop: the
// first single page is at -0x1000.
struct Range {
  INT64 base;  // relative to kTop
  UINT64 length;
  UINT32 type;
  bool operator==(const Range&) const = default;
};

// gtest finds this function by argument lookup and uses it to show ranges in failure messages. The
// stream is switched back to decimal so the type is not printed in hex.
void PrintTo(const Range& r, std::ostream* os) {
  *os << "{" << r.base << ", 0x" << std::hex << r.length << std::dec << ", type " << r.type << "}";
}

// Permanent memory installed over the simulated RAM.
struct PermanentMemory {
  // The members ram, core and s are initialised in declaration order before this body runs, so the
  // range is already mapped when memory is installed.
  PermanentMemory() { EXPECT_EQ((*s)->InstallPeiMemory(s, kRamBase, kRamSize), EFI_SUCCESS); }
  ~PermanentMemory() { sim::Unmap(ram, kRamSize); }
  // Returns the start address of each allocation. The first lies highest and every further one
  // directly below it: counts {2, 3} give -0x2000 and -0x5000 relative to kTop.
  std::vector<uint64_t> Allocate(const std::vector<UINTN>& counts) {
    std::vector<uint64_t> at(counts.size());
    for (size_t i = 0; i < counts.size(); ++i)
      EXPECT_EQ((*s)->AllocatePages(s, EFI_MEMORY_TYPE(i + 1), counts[i], &at[i]), EFI_SUCCESS);
    return at;
  }
  EFI_STATUS Free(EFI_PHYSICAL_ADDRESS at, UINTN pages) { return (*s)->FreePages(s, at, pages); }
  // The plain (zero-named) allocation HOBs still in use, in list order.
  std::vector<Range> PlainAllocations() {
    std::vector<Range> out;
    EFI_GUID zero{};
    for (VOID* p = core.Phit(); !EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &p));) {
      auto* a = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(p);
      // Skips HOBs with a name, such as the one of the permanent-memory stack.
      if (std::memcmp(&a->AllocDescriptor.Name, &zero, 16) != 0) continue;
      // The unsigned subtraction wraps for addresses below kTop, and the conversion to a signed
      // type turns it into the negative offset.
      out.push_back({INT64(a->AllocDescriptor.MemoryBaseAddress - kTop), a->AllocDescriptor.MemoryLength,
                     a->AllocDescriptor.MemoryType});
    }
    return out;
  }
  // 0 while nothing is allocated, because the installed range ends at kTop.
  INT64 FreeTop() { return INT64(core.Phit()->EfiFreeMemoryTop - kTop); }

  void* ram = sim::MapFixed(kRamBase, kRamSize);
  CoreRecord core{0x2000};
  const EFI_PEI_SERVICES** s = core.Services();
};

// Pages at the lower edge of the lowest allocation go back to the free range, and the HOB shrinks
// or disappears. In other places the existing HOB becomes type 7, conventional memory, for the
// freed pages, and what stays allocated gets new HOBs at the end. For {3, 1} with the middle page
// freed, the first HOB becomes {-0x2000, 0x1000, 7}, and the pages at -0x3000 and -0x1000 follow
// the second allocation.
TEST(FreePages, FreedPagesLeaveHobsForWhatStaysAllocated) {
  struct Case {
    const char* name;
    std::vector<UINTN> allocations;
    size_t which;       // allocation whose pages are freed
    UINT64 firstPage;   // within it
    UINTN pages;
    INT64 freeTopAfter;  // relative to kTop
    // Compared in list order, so it also fixes which HOB is reused and where the new ones go.
    std::vector<Range> after;
  } cases[] = {
      {"lowest allocation, whole: back to the free range", {2, 3}, 1, 0, 3, -0x2000, {{-0x2000, 0x2000, 1}}},
      {"lowest allocation, its lower pages", {3}, 0, 0, 1, -0x2000, {{-0x2000, 0x2000, 1}}},
      {"lowest allocation, its upper page: conventional", {3}, 0, 2, 1, -0x3000,
       {{-0x1000, 0x1000, 7}, {-0x3000, 0x2000, 1}}},
      {"older allocation, whole: conventional", {2, 1}, 0, 0, 2, -0x3000, {{-0x2000, 0x2000, 7}, {-0x3000, 0x1000, 2}}},
      {"older allocation, a middle page: split in three", {3, 1}, 0, 1, 1, -0x4000,
       {{-0x2000, 0x1000, 7}, {-0x4000, 0x1000, 2}, {-0x3000, 0x1000, 1}, {-0x1000, 0x1000, 1}}},
  };
  for (const Case& c : cases) {
    PermanentMemory m;
    std::vector<uint64_t> at = m.Allocate(c.allocations);
    const EFI_PHYSICAL_ADDRESS first = at[c.which] + c.firstPage * 0x1000;
    EXPECT_EQ(m.Free(first, c.pages), EFI_SUCCESS) << c.name;
    EXPECT_EQ(m.FreeTop(), c.freeTopAfter) << c.name;
    EXPECT_EQ(m.PlainAllocations(), c.after) << c.name;
    // Holds for both outcomes: pages back in the free range have no HOB any more, and a
    // conventional one does not count as an allocation.
    EXPECT_EQ(m.Free(first, c.pages), EFI_NOT_FOUND) << c.name << ": freed twice";
  }
}

// Returning pages to the free range raises the free top again, so a request of the same size gets
// the same address.
TEST(FreePages, PagesBackInTheFreeRangeAreHandedOutAgain) {
  PermanentMemory m;
  std::vector<uint64_t> at = m.Allocate({1, 2});
  ASSERT_EQ(m.Free(at[1], 2), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS again = 0;
  ASSERT_EQ((*m.s)->AllocatePages(m.s, EfiBootServicesData, 2, &again), EFI_SUCCESS);
  EXPECT_EQ(again, at[1]);
}

// Freeing one page returns all 0x1800 bytes of the HOB. The free top is again 0x400800 and not the
// rounded boundary, so no bytes are lost between two allocations.
TEST(FreePages, BytesCutOffByTheRoundingGoBackWithTheLastPage) {
  PermanentMemory m;
  const UINT64 x = kRamBase + 0x300000;
  m.core.Phit()->EfiFreeMemoryTop = x + 0x800;
  EFI_PHYSICAL_ADDRESS at = m.Allocate({1})[0];  // its HOB covers 0x1800 bytes
  ASSERT_EQ(m.Free(at, 1), EFI_SUCCESS);
  EXPECT_EQ(m.core.Phit()->EfiFreeMemoryTop, x + 0x800);
  EXPECT_TRUE(m.PlainAllocations().empty());
}

// Malformed arguments are told apart from well-formed ranges that no single page allocation
// covers. The latter include a range across two neighbours and the stack, whose HOB has a name. A
// count of 0x100000 pages is 4 GiB, one more than 32 bits can hold.
TEST(FreePages, RefusalsChangeNothing) {
  PermanentMemory m;
  std::vector<uint64_t> at = m.Allocate({2, 3});  // top - 0x2000 and top - 0x5000
  struct Case {
    const char* name;
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_STATUS status;
  } cases[] = {
      {"no pages", at[0], 0, EFI_INVALID_PARAMETER},
      {"address not page-aligned", at[0] + 8, 1, EFI_INVALID_PARAMETER},
      {"above 4 GiB", 0x100000000ull, 1, EFI_INVALID_PARAMETER},
      {"range past 4 GiB", 0xFFFFF000ull, 2, EFI_INVALID_PARAMETER},
      {"count whose size does not fit 32 bits", at[0], 0x100000, EFI_INVALID_PARAMETER},
      {"free memory below the allocations", at[1] - 0x1000, 1, EFI_NOT_FOUND},
      {"across two allocations", at[0] - 0x1000, 2, EFI_NOT_FOUND},
      {"past the end of the allocation", at[0], 3, EFI_NOT_FOUND},
      {"the permanent-memory stack", kRamBase, 1, EFI_NOT_FOUND},
  };
  // The state is read before each case, so a refusal that changes something is reported under its
  // own name.
  for (const Case& c : cases) {
    auto shape = HobShape(m.core.Phit());
    auto before = m.PlainAllocations();
    INT64 top = m.FreeTop();
    EXPECT_EQ(m.Free(c.address, c.pages), c.status) << c.name;
    EXPECT_EQ(HobShape(m.core.Phit()), shape) << c.name;
    EXPECT_EQ(m.PlainAllocations(), before) << c.name;
    EXPECT_EQ(m.FreeTop(), top) << c.name;
  }
}

// Freeing a middle page leaves an allocated part on either side, and each needs a new 48-byte HOB,
// 96 bytes in all. The service has to find out that they do not fit before it changes the existing
// HOB.
TEST(FreePages, SplitWithoutRoomForItsHobsIsRefused) {
  PermanentMemory m;
  std::vector<uint64_t> at = m.Allocate({3, 1});
  EFI_HOB_HANDOFF_INFO_TABLE* phit = m.core.Phit();
  // Room is left for one more allocation HOB; a middle page needs two.
  VOID* filler;
  auto room = [phit] { return phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom; };
  while (room() > 0xFFF8 + 88) ASSERT_EQ((*m.s)->CreateHob(m.s, EFI_HOB_TYPE_UNUSED, 0xFFF8, &filler), EFI_SUCCESS);
  // The loop leaves at most 0xFFF8 + 88 bytes, so this length fits 16 bits. Unused HOBs serve as
  // filler because the walk over allocations passes them by.
  ASSERT_EQ((*m.s)->CreateHob(m.s, EFI_HOB_TYPE_UNUSED, UINT16(room() - 88), &filler), EFI_SUCCESS);
  // 88 bytes are enough for one HOB of 48 but not for two.
  ASSERT_EQ(room(), 88u);
  auto before = m.PlainAllocations();
  EXPECT_EQ(m.Free(at[0] + 0x1000, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(m.PlainAllocations(), before);
  // Its last page needs one HOB only.
  EXPECT_EQ(m.Free(at[0] + 0x2000, 1), EFI_SUCCESS);
}

}  // namespace
