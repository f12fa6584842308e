// SPDX-License-Identifier: MIT
// The main flow booted by the hosted SEC: the entry's POST code, the first instance's record and PPI
// order, SEC PPI lists good and bad, init lists, the fatal signal when no memory comes, and the state
// right after a pre-memory PEIM installs permanent memory.
#include "core/main.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/hob.h"
#include "core/memory.h"
#include "core/perf.h"
#include "core/ppi.h"
#include "core/services.h"
#include "pi/guids.h"
#include "sim/machine.h"
#include "tests/support/hosted_boot.h"

namespace {

using boottest::HostedBoot;
using coretest::HobShape;
using coretest::TestGuid;

// Port writes in one whole cycle of the fatal signal: 3 * 1000001 + 800000 = 3800003, doubled to
// 7600006, plus 1200000 gives 8800006. The test of the signal compares the exact total, so a
// change to the signal's counts has to be made here too.
constexpr uint64_t kFatalCycleWrites = 2 * (3 * (1 + 500000 + 500000) + 800000) + 1200000;

// Walks the HOBs of the given type and tests whether p lies from the header up to, but not
// including, the HOB's end. The search starts behind the PHIT, so the PHIT itself is not examined.
// The cast only satisfies the walker's pointer type; nothing is written.
bool InsideHobOfType(const EFI_HOB_HANDOFF_INFO_TABLE* phit, const void* p, UINT16 type) {
  VOID* h = const_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(phit);
  while (!EfiError(NextHobOfType(type, &h))) {
    auto* hob = static_cast<const UINT8*>(h);
    if (p >= hob && p < hob + static_cast<const EFI_HOB_GENERIC_HEADER*>(h)->HobLength) return true;
  }
  return false;
}

// Both the port 0x80 record and the general I/O log are checked: the first proves the value, the
// second that no other port access came before it.
TEST(BootTest, EntryWritesPostCode0x10First) {
  HostedBoot boot;
  boot.Boot();
  auto& m = sim::M();
  ASSERT_FALSE(m.port80.bytes.empty());
  EXPECT_EQ(m.port80.bytes[0], 0x10);
  ASSERT_FALSE(m.ioLog.empty());
  EXPECT_TRUE(m.ioLog[0].write);
  EXPECT_EQ(m.ioLog[0].port, 0x80);
  EXPECT_EQ(m.ioLog[0].value, 0x10u);
}

// The boot ends after two whole cycles of the signal. The report hook notes how much had been
// written to the signal port when the fatal code arrived, which proves the order: report first,
// signal afterwards.
TEST(BootTest, WithoutMemoryTheFatalCodeIsReportedOnceThenSignalledForever) {
  HostedBoot boot(2);
  // Starts at the largest value, so the later comparison with 0 also fails if the hook never sees
  // the fatal code.
  uint64_t signalWritesAtReport = ~uint64_t(0);
  auto& codes = boot.StatusCodes();
  codes.onCode = [&](const EFI_PEI_SERVICES**, const coretest::StatusCode& c) {
    if (c.value == 0x030F8002u) signalWritesAtReport = sim::M().portA65.TotalWrites();
  };
  EXPECT_EQ(boot.Boot(), "fatal signal");
  // Built-in modules may report codes of their own; the fatal one comes once, last, before the signal.
  std::vector<coretest::StatusCode> fatal;
  for (auto& c : codes.codes)
    if (c.value == 0x030F8002u) fatal.push_back(c);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(codes.codes.back().value, 0x030F8002u);
  EXPECT_EQ(fatal[0].type, 0x80000002u);
  EXPECT_EQ(fatal[0].instance, 0u);
  EXPECT_EQ(fatal[0].callerId, nullptr);
  EXPECT_EQ(fatal[0].data, nullptr);
  EXPECT_EQ(signalWritesAtReport, 0u);
  auto& port = sim::M().portA65;
  EXPECT_EQ(port.WholeCycles(), 2);
  // The exact total for two cycles is 17600012 writes.
  EXPECT_EQ(port.TotalWrites(), 2 * kFatalCycleWrites);  // nothing else reached the port
  EXPECT_FALSE(boot.Sec().entryReturned);
}

// Without SEC PPIs the database starts with the two entries the foundation installs itself. Their
// descriptors live in HOBs of the list, so they have to be repaired when permanent memory moves
// it.
TEST(BootTest, FirstInstanceRecordWithoutSecPpis) {
  HostedBoot boot;
  ASSERT_EQ(boot.Boot(), "fatal signal");
  CORE_PRIVATE_DATA* priv = boot.Private();
  ASSERT_NE(priv, nullptr);
  const EFI_HOB_HANDOFF_INFO_TABLE* phit = priv->HobList;
  EXPECT_EQ(priv->Signature, 0x43696550u);
  // The services pointer refers to the table inside the record itself, whose entries match the
  // template.
  EXPECT_EQ(priv->PeiServices, &priv->ServiceTable);
  EXPECT_EQ(priv->ServiceTable.InstallPpi, kPeiServicesTemplate.InstallPpi);
  EXPECT_EQ(reinterpret_cast<UINTN>(phit), sim::kPeiTemporaryRamBase);
  EXPECT_EQ(phit->EfiMemoryTop, sim::kPeiTemporaryRamBase + sim::kPeiTemporaryRamSize);
  EXPECT_EQ(phit->BootMode, BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(priv->MemoryInstalled, 0);
  // Performance PPI first, then the last-loaded-image PPI.
  ASSERT_GE(priv->PpiCount, 2);
  auto* perf = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(priv->PpiEntries[0]);
  auto* image = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(priv->PpiEntries[1]);
  EXPECT_EQ(std::memcmp(perf->Guid, &gPerformanceHobGuid, 16), 0);
  EXPECT_TRUE(InsideHobOfType(phit, perf, EFI_HOB_TYPE_GUID_EXTENSION));
  EXPECT_EQ(image, priv->ImageInfoDescriptor);
  EXPECT_EQ(image->Flags, 0x80000010u);
  EXPECT_EQ(std::memcmp(image->Guid, &gEfiPeiLastLoadedImagePpiGuid, 16), 0);
  // The interface lies in the record and not in the HOB list, so a move of the list leaves it
  // alone.
  EXPECT_EQ(image->Ppi, &priv->LastImage);
  EXPECT_TRUE(InsideHobOfType(phit, image, EFI_HOB_TYPE_MEMORY_POOL));
  // "PreMem" is open and started with the first counter reading.
  auto* data = reinterpret_cast<PERF_HOB_DATA*>(reinterpret_cast<UINT8*>(perf) - KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor));
  ASSERT_GE(data->NumberOfEntries, 1u);
  EXPECT_EQ(std::u16string(data->Records[0].Token), u"PreMem");
  EXPECT_NE(data->Records[0].StartTimestamp, 0u);
  // An end stamp of 0 marks the measurement as still open.
  EXPECT_EQ(data->Records[0].EndTimestamp, 0u);
  // The boot volume SEC handed over is the first dispatch volume.
  EXPECT_EQ(priv->Fv[0].FvHeader, boot.Sec().HandOff()->BootFirmwareVolumeBase);
}

// The expected order is performance at index 0, the SEC entries at 1 and 2 in the order they were
// added, and the image PPI at 3. The two integers serve as distinct interface addresses.
TEST(BootTest, SecPpisComeBetweenThePerformanceAndImagePpis) {
  HostedBoot boot;
  int a = 0, b = 0;
  boot.AddSecPpi(TestGuid(1), &a);
  boot.AddSecPpi(TestGuid(2), &b);
  ASSERT_EQ(boot.Boot(), "fatal signal");
  CORE_PRIVATE_DATA* priv = boot.Private();
  ASSERT_GE(priv->PpiCount, 4);
  EXPECT_EQ(static_cast<EFI_PEI_PPI_DESCRIPTOR*>(priv->PpiEntries[1])->Ppi, &a);
  EXPECT_EQ(static_cast<EFI_PEI_PPI_DESCRIPTOR*>(priv->PpiEntries[2])->Ppi, &b);
  EXPECT_EQ(priv->PpiEntries[3], priv->ImageInfoDescriptor);
}

TEST(BootTest, BadSecListIsRefusedAndTheBootGoesOn) {
  HostedBoot boot;
  EFI_GUID g1 = TestGuid(1), g2 = TestGuid(2);
  // The first entry carries no flags, so it is not a valid PPI descriptor. The second is well
  // formed, which shows that one bad entry rejects the whole list.
  EFI_PEI_PPI_DESCRIPTOR list[] = {{0, &g1, nullptr},
                                   {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &g2, nullptr}};
  boot.Sec().SetPpiList(list);
  EXPECT_EQ(boot.Sec().Boot(), "fatal signal");
  CORE_PRIVATE_DATA* priv = boot.Private();
  // Index 1 holds the image PPI, just as when SEC passes no list.
  EXPECT_EQ(priv->PpiEntries[1], priv->ImageInfoDescriptor);
  for (INT32 i = 0; i < priv->PpiCount; ++i) {
    EXPECT_NE(priv->PpiEntries[i], &list[0]);
    EXPECT_NE(priv->PpiEntries[i], &list[1]);
  }
}

TEST(BootTest, UnusableTemporaryRamIsReturnedToSec) {
  HostedBoot boot;
  auto* handOff = const_cast<EFI_SEC_PEI_HAND_OFF*>(boot.Sec().HandOff());
  // A list needs at least 64 bytes, so BuildPhit refuses 32. The field has to be changed before
  // the boot reads the hand-off.
  handOff->PeiTemporaryRamSize = 32;
  // An empty reason goes with an entry that returned to SEC; no fatal signal was given.
  EXPECT_EQ(boot.Boot(), "");
  EXPECT_TRUE(boot.Sec().entryReturned);
  EXPECT_EQ(boot.Sec().entryStatus, EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim::M().portA65.TotalWrites(), 0u);
}

// The entry points are plain function pointers without a context argument, so their calls are
// recorded in a global, which the test has to clear before use.
std::vector<std::pair<EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**>> g_initCalls;
EFI_STATUS EFIAPI InitA(EFI_PEI_FILE_HANDLE h, CONST EFI_PEI_SERVICES** s) {
  g_initCalls.push_back({h, s});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI InitB(EFI_PEI_FILE_HANDLE h, CONST EFI_PEI_SERVICES** s) {
  // Adding 1 tells calls of InitB from those of InitA: a null handle is recorded as 1.
  g_initCalls.push_back({reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t(h) + 1), s});
  return EFI_DEVICE_ERROR;  // ignored: the list goes on
}

TEST(InitListTest, EntriesRunInOrderWithANullFileHandle) {
  // The null entry ends the list, so the InitB behind it must not run and three calls are
  // expected.
  constexpr EFI_PEIM_ENTRY_POINT2 list[] = {InitA, InitB, InitA, nullptr, InitB};
  // A made-up address is enough, because the entries just record the pointer.
  auto* services = reinterpret_cast<const EFI_PEI_SERVICES**>(0x1000);
  g_initCalls.clear();
  RunInitList(services, list);
  ASSERT_EQ(g_initCalls.size(), 3u);
  EXPECT_EQ(g_initCalls[0].first, nullptr);
  EXPECT_EQ(g_initCalls[1].first, reinterpret_cast<EFI_PEI_FILE_HANDLE>(1));  // InitB saw NULL
  EXPECT_EQ(g_initCalls[2].first, nullptr);
  for (auto& c : g_initCalls) EXPECT_EQ(c.second, services);
  // A null list is accepted and runs nothing.
  RunInitList(services, nullptr);
  EXPECT_EQ(g_initCalls.size(), 3u);
}

// A pre-memory PEIM (here the test body on the temporary stack) allocates a PPI in pool, then installs
// permanent memory; right after InstallPeiMemory returns everything the move repairs is checked.
TEST(BootTest, StateRightAfterInstallPeiMemory) {
  HostedBoot boot;
  std::string reason = boot.RunFirstInstance([&](CORE_PRIVATE_DATA* priv) {
    const EFI_PEI_SERVICES** s = ServicesOf(priv);
    VOID* pool;
    // One block holds the descriptor, its GUID and an 8-byte interface, so both pointers in the
    // descriptor refer to the block that is about to move.
    ASSERT_EQ((*s)->AllocatePool(s, sizeof(EFI_PEI_PPI_DESCRIPTOR) + sizeof(EFI_GUID) + 8, &pool), EFI_SUCCESS);
    auto* d = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(pool);
    auto* g = reinterpret_cast<EFI_GUID*>(d + 1);
    auto* iface = reinterpret_cast<UINT8*>(g + 1);
    *g = TestGuid(7);
    *d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, g, iface};
    ASSERT_EQ((*s)->InstallPpi(s, d), EFI_SUCCESS);
    // A descriptor outside the HOB area keeps its address.
    static EFI_GUID outsideGuid = TestGuid(8);
    // Static storage belongs neither to the HOB area nor to the temporary stack, so this address
    // must survive the move unchanged.
    static EFI_PEI_PPI_DESCRIPTOR outside = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &outsideGuid, nullptr};
    ASSERT_EQ((*s)->InstallPpi(s, &outside), EFI_SUCCESS);

    EFI_HOB_HANDOFF_INFO_TABLE* old = priv->HobList;
    const UINTN oldBase = reinterpret_cast<UINTN>(old);
    const UINTN used = UINTN(old->EfiFreeMemoryBottom - oldBase);
    // The bytes are saved before the move, so the later comparison does not depend on what happens
    // to the old area. The saved range runs up to the free bottom and includes the end HOB.
    std::vector<UINT8> oldBytes(reinterpret_cast<UINT8*>(old), reinterpret_cast<UINT8*>(old) + used);
    auto oldShape = HobShape(old);
    EFI_PEI_PPI_DESCRIPTOR* oldImage = priv->ImageInfoDescriptor;
    void* oldPerf = priv->PpiEntries[0];

    ASSERT_EQ((*s)->InstallPeiMemory(s, sim::kPermanentMemoryBase, 0x400000), EFI_SUCCESS);

    // Half of the 4 MiB range would be 2 MiB, but the stack is capped at 1 MiB, so the list starts
    // 0x100000 above the base.
    const UINTN newBase = sim::kPermanentMemoryBase + 0x100000;
    // Unsigned arithmetic: adding delta gives the right address even if the new base were below
    // the old one.
    const UINTN delta = newBase - oldBase;
    EFI_HOB_HANDOFF_INFO_TABLE* phit = priv->HobList;
    ASSERT_EQ(reinterpret_cast<UINTN>(phit), newBase);
    // The copy: every HOB after the PHIT byte for byte up to the test's pool block (whose descriptor
    // pointers were repaired), then the stack HOB.
    const UINTN poolOffset = reinterpret_cast<UINTN>(d) - 8 - oldBase;
    // The first 56 bytes are left out because the address fields of the PHIT describe the new
    // range.
    EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8*>(phit) + 56, oldBytes.data() + 56, poolOffset - 56), 0);
    auto shape = HobShape(phit);
    ASSERT_EQ(shape.size(), oldShape.size() + 1);
    // The stack HOB was appended last and is 48 bytes long, so it ends where the end HOB begins.
    auto* stack = static_cast<EFI_HOB_MEMORY_ALLOCATION_STACK*>(HobAt(phit->EfiEndOfHobList - 48));
    EXPECT_EQ(std::memcmp(&stack->AllocDescriptor.Name, &gEfiHobMemoryAllocStackGuid, 16), 0);
    EXPECT_EQ(stack->AllocDescriptor.MemoryBaseAddress, sim::kPermanentMemoryBase);
    EXPECT_EQ(stack->AllocDescriptor.MemoryLength, 0x100000u);
    EXPECT_EQ(stack->AllocDescriptor.MemoryType, EfiBootServicesData);
    EXPECT_EQ(phit->EfiFreeMemoryTop, sim::kPermanentMemoryBase + 0x400000u);
    // Repaired pointers: the pool PPI with its GUID and interface, the performance descriptor, the
    // last-loaded-image descriptor (whose interface is the record's LastImage and does not move).
    EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
    VOID* ppi = nullptr;
    EFI_GUID want = TestGuid(7);
    ASSERT_EQ((*s)->LocatePpi(s, &want, 0, &found, &ppi), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<UINTN>(found), reinterpret_cast<UINTN>(d) + delta);
    EXPECT_EQ(reinterpret_cast<UINTN>(found->Guid), reinterpret_cast<UINTN>(g) + delta);
    EXPECT_EQ(reinterpret_cast<UINTN>(ppi), reinterpret_cast<UINTN>(iface) + delta);
    EXPECT_EQ(reinterpret_cast<UINTN>(priv->PpiEntries[0]), reinterpret_cast<UINTN>(oldPerf) + delta);
    EXPECT_EQ(reinterpret_cast<UINTN>(priv->ImageInfoDescriptor), reinterpret_cast<UINTN>(oldImage) + delta);
    EXPECT_EQ(priv->PpiEntries[1], priv->ImageInfoDescriptor);
    EXPECT_EQ(priv->ImageInfoDescriptor->Ppi, &priv->LastImage);
    EXPECT_EQ(priv->ImageInfoDescriptor->Guid, &gEfiPeiLastLoadedImagePpiGuid);
    EFI_PEI_PPI_DESCRIPTOR* stillOutside = nullptr;
    ASSERT_EQ((*s)->LocatePpi(s, &outsideGuid, 0, &stillOutside, nullptr), EFI_SUCCESS);
    EXPECT_EQ(stillOutside, &outside);
    // The performance record is still found through its moved descriptor.
    PerfMark(s, u"After", nullptr, FALSE, 42);
    auto* perf = reinterpret_cast<PERF_HOB_DATA*>(static_cast<UINT8*>(priv->PpiEntries[0]) -
                                                  KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor));
    EXPECT_EQ(perf->Records[perf->NumberOfEntries - 1].StartTimestamp, 42u);
  });
  // An ASSERT that fails inside the callback leaves just the callback, so the result is checked
  // here as well.
  EXPECT_EQ(reason, "");
}

// The stack use has to exceed the size of the core's record and stay below the whole SEC stack.
// The HOB figure must equal the distance from the RAM base to the free bottom.
TEST(BootTest, HighWaterMarksOfTheTemporaryRam) {
  HostedBoot boot;
  ASSERT_EQ(boot.Boot(), "fatal signal");
  uint32_t stack = boot.Sec().StackBytesUsed();
  EXPECT_GT(stack, sizeof(CORE_PRIVATE_DATA));
  EXPECT_LT(stack, sim::kSecStackSize);
  const EFI_HOB_HANDOFF_INFO_TABLE* phit = boot.Private()->HobList;
  EXPECT_EQ(boot.Sec().HobBytesUsed(), phit->EfiFreeMemoryBottom - sim::kPeiTemporaryRamBase);
}

}  // namespace
