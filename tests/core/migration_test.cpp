// SPDX-License-Identifier: MIT
// The move into permanent memory: a hosted boot whose pre-memory "PEIM" installs memory and is then
// moved into the second instance, checked when that instance reaches the DXE IPL; the moved IDT, the
// stack switch, re-entry requests, a further installation, and the foundation copy loaded from the boot
// volume or missing.
#include "core/migration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/hob.h"
#include "core/perf.h"
#include "core/ppi.h"
#include "core/services.h"
#include "pi/dxe_ipl.h"
#include "pi/guids.h"
#include "pi/load_file.h"
#include "pi/temporary_ram.h"
#include "sim/machine.h"
#include "sim/stack_annotation.h"
#include "tests/support/fv_builder.h"
#include "tests/support/hosted_boot.h"

namespace {

using boottest::HostedBoot;
using coretest::CoreRecord;
using coretest::TestGuid;

constexpr char kAtDxeIpl[] = "test: DXE IPL reached";
constexpr UINT64 kMemoryLength = 0x400000;

// A DXE IPL PPI whose Entry runs test code with the second instance's services pointer, then stops
// the run.
struct DxeIplProbe {
  EFI_DXE_IPL_PPI ppi{Entry};
  std::function<void(EFI_PEI_SERVICES**, VOID*)> onEntry;
  static DxeIplProbe* current;
  DxeIplProbe() { current = this; }
  ~DxeIplProbe() { current = nullptr; }
  static EFI_STATUS EFIAPI Entry(CONST EFI_DXE_IPL_PPI*, EFI_PEI_SERVICES** services, VOID* hobList) {
    if (current->onEntry) current->onEntry(services, hobList);
    sim::Halt(kAtDxeIpl);
  }
};
DxeIplProbe* DxeIplProbe::current = nullptr;

// The pool HOB whose bytes contain p, in the list of phit, or NULL.
const EFI_HOB_GENERIC_HEADER* PoolHobOf(const EFI_HOB_HANDOFF_INFO_TABLE* phit, const void* p) {
  VOID* h = const_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(phit);
  while (!EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_POOL, &h))) {
    auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(h);
    auto* bytes = reinterpret_cast<const UINT8*>(hob + 1);
    if (p >= bytes && p < reinterpret_cast<const UINT8*>(hob) + hob->HobLength) return hob;
  }
  return nullptr;
}

const PERF_RECORD* FindRecord(CORE_PRIVATE_DATA* priv, const char16_t* token) {
  auto* data = reinterpret_cast<const PERF_HOB_DATA*>(static_cast<UINT8*>(priv->PpiEntries[0]) -
                                                      KEEL_OFFSET_OF(PERF_HOB_DATA, Descriptor));
  for (UINT32 i = 0; i < data->NumberOfEntries; ++i)
    if (std::u16string(data->Records[i].Token) == token) return &data->Records[i];
  return nullptr;
}

bool Inside(const void* p, UINT64 base, UINT64 length) {
  UINT64 a = reinterpret_cast<UINTN>(p);
  return a >= base && a < base + length;
}

// What the second instance looked like when it reached the DXE IPL.
struct SecondView {
  EFI_PEI_SERVICES** services = nullptr;
  VOID* hobList = nullptr;
  const void* stackLocal = nullptr;
  IA32_DESCRIPTOR idtr{};
};

// The first instance registers the notification, installs permanent memory and moves; the halt reason.
std::string MigrateWith(HostedBoot& boot, EFI_PEI_NOTIFY_DESCRIPTOR* notify) {
  return boot.RunFirstInstance([&](CORE_PRIVATE_DATA* priv) {
    const EFI_PEI_SERVICES** s = ServicesOf(priv);
    ASSERT_EQ((*s)->NotifyPpi(s, notify), EFI_SUCCESS);
    ASSERT_EQ((*s)->InstallPeiMemory(s, sim::kPermanentMemoryBase, kMemoryLength), EFI_SUCCESS);
    SwitchToPermanentMemory(boot.Sec().HandOff(), priv);
  });
}

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() {
    boot.AddSecPpi(gEfiDxeIplPpiGuid, &ipl.ppi);
    ipl.onEntry = [this](EFI_PEI_SERVICES** services, VOID* hobList) {
      int local = 0;
      view.services = services;
      view.hobList = hobList;
      view.stackLocal = &local;
      hw::ReadIdtr(&view.idtr);
    };
  }
  CORE_PRIVATE_DATA* Second() { return PrivateFromServices(const_cast<const EFI_PEI_SERVICES**>(view.services)); }

  HostedBoot boot;
  DxeIplProbe ipl;
  coretest::PpiBench bench;
  SecondView view;
};

TEST_F(MigrationTest, SecondInstanceRunsFromPermanentMemory) {
  CORE_PRIVATE_DATA* first = nullptr;
  IA32_DESCRIPTOR oldIdtr{};
  std::vector<UINT8> oldIdt;
  EFI_PEI_PPI_DESCRIPTOR* poolPpi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* stackPpi = nullptr;
  UINTN listDelta = 0;
  std::vector<const EFI_PEI_SERVICES**> discoveredBy;
  // Before the post-memory init list sets them again, CpuIo and PciCfg are the ones set before memory;
  // the dispatch position is the one the first instance left.
  EFI_PEI_CPU_IO_PPI* cpuIo = nullptr;
  EFI_PEI_PCI_CFG2_PPI* pciCfg = nullptr;
  UINT32 currentPeim = 0;
  bench.onNotify = [&](const EFI_PEI_SERVICES** services, const coretest::NotifyCall&) {
    discoveredBy.push_back(services);
    cpuIo = (*services)->CpuIo;
    pciCfg = (*services)->PciCfg;
    currentPeim = PrivateFromServices(services)->CurrentPeim;
  };
  auto* discovered = bench.Notify(gEfiPeiMemoryDiscoveredPpiGuid,
                                  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  std::string reason = boot.RunFirstInstance([&](CORE_PRIVATE_DATA* priv) {
    first = priv;
    const EFI_PEI_SERVICES** s = ServicesOf(priv);
    // SEC's IDT gets recognisable gates.
    hw::ReadIdtr(&oldIdtr);
    auto* gates = reinterpret_cast<UINT8*>(oldIdtr.Base);
    for (UINT32 i = 0; i <= oldIdtr.Limit; ++i) gates[i] = UINT8(i * 7 + 1);
    oldIdt.assign(gates, gates + oldIdtr.Limit + 1);
    // Set by pre-memory modules; the second instance keeps them.
    priv->ServiceTable.CpuIo = reinterpret_cast<EFI_PEI_CPU_IO_PPI*>(0x1111);
    priv->ServiceTable.PciCfg = reinterpret_cast<EFI_PEI_PCI_CFG2_PPI*>(0x2222);
    priv->ServiceTable.SetMem = nullptr;  // a slot the second instance must take from its own template
    // The slots past RegisterForShadow too: the record's own fields follow them, and nothing of those
    // may be read as a slot or written over by the copy.
    priv->ServiceTable.FindSectionData3 = nullptr;
    priv->ServiceTable.FreePages = nullptr;
    VOID* pool;
    ASSERT_EQ((*s)->AllocatePool(s, sizeof(EFI_PEI_PPI_DESCRIPTOR) + sizeof(EFI_GUID), &pool), EFI_SUCCESS);
    poolPpi = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(pool);
    auto* g = reinterpret_cast<EFI_GUID*>(poolPpi + 1);
    *g = TestGuid(1);
    *poolPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, g, g};
    ASSERT_EQ((*s)->InstallPpi(s, poolPpi), EFI_SUCCESS);
    // A descriptor on this PEIM's stack in temporary RAM, outside the HOB area.
    EFI_GUID stackGuid = TestGuid(2);
    EFI_PEI_PPI_DESCRIPTOR onStack = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &stackGuid,
                                      nullptr};
    stackPpi = &onStack;
    ASSERT_EQ((*s)->InstallPpi(s, &onStack), EFI_SUCCESS);
    ASSERT_EQ((*s)->NotifyPpi(s, discovered), EFI_SUCCESS);
    UINTN oldList = reinterpret_cast<UINTN>(priv->HobList);
    ASSERT_EQ((*s)->InstallPeiMemory(s, sim::kPermanentMemoryBase, kMemoryLength), EFI_SUCCESS);
    listDelta = reinterpret_cast<UINTN>(priv->HobList) - oldList;
    // What the dispatcher does before moving: the second instance resumes after this PEIM.
    priv->CurrentPeim = 5;
    priv->ResumingAfterSwitch = 1;
    SwitchToPermanentMemory(boot.Sec().HandOff(), priv);
    ADD_FAILURE() << "the move came back";
  });
  ASSERT_EQ(reason, kAtDxeIpl);
  ASSERT_NE(view.services, nullptr);
  CORE_PRIVATE_DATA* second = Second();
  const UINT64 stackBase = sim::kPermanentMemoryBase, stackSize = 0x100000;

  // A new record on the new stack, which starts 16 bytes below its top; the cell leads to it.
  EXPECT_NE(second, first);
  EXPECT_TRUE(Inside(second, stackBase, stackSize));
  EXPECT_TRUE(Inside(view.stackLocal, stackBase, stackSize - 16));
  EXPECT_EQ(boot.Sec().ServicesPointer(), const_cast<const EFI_PEI_SERVICES**>(view.services));
  EXPECT_EQ(view.services, const_cast<EFI_PEI_SERVICES**>(ServicesOf(second)));
  EXPECT_EQ(second->SwitchStackPending, 0);
  EXPECT_EQ(second->MemoryInstalled, 1);
  EXPECT_EQ(view.hobList, second->HobList);

  // The IDT lives 4 bytes into a pool block of the moved list, gates unchanged.
  const EFI_HOB_HANDOFF_INFO_TABLE* phit = second->HobList;
  EXPECT_EQ(view.idtr.Limit, oldIdtr.Limit);
  auto* idt = reinterpret_cast<const UINT8*>(view.idtr.Base);
  const EFI_HOB_GENERIC_HEADER* idtBlock = PoolHobOf(phit, idt);
  ASSERT_NE(idtBlock, nullptr);
  EXPECT_EQ(idt, reinterpret_cast<const UINT8*>(idtBlock + 1) + 4);
  EXPECT_GE(idtBlock->HobLength, 8u + 4u + oldIdtr.Limit + 1u);
  EXPECT_EQ(std::vector<UINT8>(idt, idt + oldIdtr.Limit + 1), oldIdt);

  // The record went to pool as a whole before the switch.
  const EFI_HOB_GENERIC_HEADER* copyBlock = nullptr;
  VOID* h = const_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(phit);
  while (!EfiError(NextHobOfType(EFI_HOB_TYPE_MEMORY_POOL, &h))) {
    auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(h);
    auto* rec = reinterpret_cast<const CORE_PRIVATE_DATA*>(hob + 1);
    if (hob->HobLength >= 8 + sizeof(CORE_PRIVATE_DATA) && rec->Signature == CORE_PRIVATE_SIGNATURE) copyBlock = hob;
  }
  ASSERT_NE(copyBlock, nullptr);
  auto* copy = reinterpret_cast<const CORE_PRIVATE_DATA*>(copyBlock + 1);
  EXPECT_EQ(copy->PeiServices, &first->ServiceTable);
  EXPECT_EQ(copy->ResumingAfterSwitch, 1);

  // Services: this image's template, with CpuIo and PciCfg from before memory.
  EXPECT_EQ(second->ServiceTable.SetMem, kPeiServicesTemplate.SetMem);
  EXPECT_EQ(second->ServiceTable.FindSectionData3, kPeiServicesTemplate.FindSectionData3);
  EXPECT_EQ(second->ServiceTable.FreePages, kPeiServicesTemplate.FreePages);
  EXPECT_EQ(second->ServiceTable.Hdr.HeaderSize, 136u);
  EXPECT_EQ(second->LoadFileDescriptor, copy->LoadFileDescriptor);
  EXPECT_EQ(cpuIo, reinterpret_cast<EFI_PEI_CPU_IO_PPI*>(0x1111));
  EXPECT_EQ(pciCfg, reinterpret_cast<EFI_PEI_PCI_CFG2_PPI*>(0x2222));
  // Dispatch resumes where the first instance stopped (not one further).
  EXPECT_EQ(currentPeim, 5u);

  // The pool-allocated PPI is found at its new address; the last-loaded-image PPI is this record's.
  EFI_GUID want = TestGuid(1);
  EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  const EFI_PEI_SERVICES** s = ServicesOf(second);
  ASSERT_EQ((*s)->LocatePpi(s, &want, 0, &found, nullptr), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINTN>(found), reinterpret_cast<UINTN>(poolPpi) + listDelta);
  EFI_GUID onStack = TestGuid(2);
  ASSERT_EQ((*s)->LocatePpi(s, &onStack, 0, &found, nullptr), EFI_SUCCESS);
  EXPECT_EQ(found, stackPpi);
  EXPECT_TRUE(Inside(found, sim::kTemporaryRamBase, sim::kSecStackSize));
  EXPECT_EQ(second->ImageInfoDescriptor->Ppi, &second->LastImage);
  EXPECT_NE(PoolHobOf(phit, second->ImageInfoDescriptor), nullptr);

  // The callback on permanent memory ran once, inside the second instance.
  ASSERT_EQ(discoveredBy.size(), 1u);
  EXPECT_EQ(discoveredBy[0], s);
  EFI_GUID memoryDiscovered = gEfiPeiMemoryDiscoveredPpiGuid;
  EXPECT_EQ((*s)->LocatePpi(s, &memoryDiscovered, 0, nullptr, nullptr), EFI_SUCCESS);

  // "PreMem" closed, "PostMem" closed before the IPL was looked for, "DisMem" in between.
  const PERF_RECORD* pre = FindRecord(second, u"PreMem");
  const PERF_RECORD* post = FindRecord(second, u"PostMem");
  const PERF_RECORD* dis = FindRecord(second, u"DisMem");
  ASSERT_TRUE(pre && post && dis);
  EXPECT_NE(pre->EndTimestamp, 0u);
  EXPECT_LE(pre->EndTimestamp, post->StartTimestamp);
  EXPECT_LE(post->StartTimestamp, dis->StartTimestamp);
  EXPECT_LE(dis->StartTimestamp, dis->EndTimestamp);
  EXPECT_LE(dis->EndTimestamp, post->EndTimestamp);
}

// A dispatch notification on permanent memory, registered before memory, still runs (once, in the
// second instance, before the DXE IPL) when the second instance has no PEIM left to try.
TEST_F(MigrationTest, DispatchNotificationOnMemoryRunsWithNoPeimLeft) {
  std::vector<const EFI_PEI_SERVICES**> notifiedBy;
  size_t notifiedAtIpl = 0;
  bench.onNotify = [&](const EFI_PEI_SERVICES** services, const coretest::NotifyCall&) {
    notifiedBy.push_back(services);
  };
  ipl.onEntry = [&](EFI_PEI_SERVICES** services, VOID*) {
    view.services = services;
    notifiedAtIpl = notifiedBy.size();
  };
  auto* discovered = bench.Notify(gEfiPeiMemoryDiscoveredPpiGuid,
                                  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  std::string reason = MigrateWith(boot, discovered);
  ASSERT_EQ(reason, kAtDxeIpl);
  EXPECT_EQ(notifiedAtIpl, 1u);
  ASSERT_EQ(notifiedBy.size(), 1u);
  EXPECT_EQ(notifiedBy[0], const_cast<const EFI_PEI_SERVICES**>(view.services));
}

TEST_F(MigrationTest, FurtherInstallationMovesTheListButNotTheFoundation) {
  constexpr UINT64 kSecondRange = sim::kPermanentMemoryBase + 0x1000000;
  std::vector<CORE_PRIVATE_DATA*> movedFrom;
  bench.onNotify = [&](const EFI_PEI_SERVICES** services, const coretest::NotifyCall&) {
    // Inside the second instance: memory is installed once more, and the dispatcher would move.
    CORE_PRIVATE_DATA* priv = PrivateFromServices(services);
    ASSERT_EQ((*services)->InstallPeiMemory(services, kSecondRange, kMemoryLength), EFI_SUCCESS);
    ASSERT_EQ(priv->SwitchStackPending, 1);
    SwitchToPermanentMemory(boot.Sec().HandOff(), priv);
    EXPECT_EQ(priv->SwitchStackPending, 0);
    movedFrom.push_back(priv);
  };
  auto* discovered = bench.Notify(gEfiPeiMemoryDiscoveredPpiGuid,
                                  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  std::string reason = MigrateWith(boot, discovered);
  ASSERT_EQ(reason, kAtDxeIpl);
  ASSERT_EQ(movedFrom.size(), 1u);
  EXPECT_EQ(Second(), movedFrom[0]);  // the same instance reached the IPL
  EXPECT_TRUE(Inside(Second()->HobList, kSecondRange, kMemoryLength));
  EXPECT_TRUE(Inside(view.stackLocal, sim::kPermanentMemoryBase, 0x100000));
}

// SEC's temporary-RAM PPIs. The done PPI takes no argument; what it sees is recorded here.
struct TemporaryRamProbe {
  EFI_PEI_TEMPORARY_RAM_DONE_PPI done{Done};
  EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI support{Migrate};
  struct Seen {
    const EFI_PEI_SERVICES** services;
    UINTN idtBase;
    const VOID* hobList;
    bool memoryAnnounced;
  };
  static std::vector<Seen> doneCalls;
  static int migrateCalls;
  static EFI_STATUS EFIAPI Done() {
    const EFI_PEI_SERVICES** s = ReadServicesPointer();
    IA32_DESCRIPTOR idtr{};
    hw::ReadIdtr(&idtr);
    VOID* list = nullptr;
    (*s)->GetHobList(s, &list);
    doneCalls.push_back(
        {s, idtr.Base, list, !EfiError((*s)->LocatePpi(s, &gEfiPeiMemoryDiscoveredPpiGuid, 0, nullptr, nullptr))});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Migrate(CONST EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS, EFI_PHYSICAL_ADDRESS, UINTN) {
    ++migrateCalls;
    return EFI_SUCCESS;
  }
};
std::vector<TemporaryRamProbe::Seen> TemporaryRamProbe::doneCalls;
int TemporaryRamProbe::migrateCalls = 0;

// The done PPI is called once, by the second instance, after permanent memory is announced, when
// nothing the foundation still uses lies in temporary RAM. The support PPI is never called: the move
// copies what it needs and starts on a fresh stack.
TEST_F(MigrationTest, TemporaryRamDoneIsCalledOnceAfterTheMoveAndSupportNever) {
  TemporaryRamProbe probe;
  TemporaryRamProbe::doneCalls.clear();
  TemporaryRamProbe::migrateCalls = 0;
  boot.AddSecPpi(gEfiTemporaryRamSupportPpiGuid, &probe.support);
  boot.AddSecPpi(gEfiTemporaryRamDonePpiGuid, &probe.done);
  size_t callsBeforeMove = 99;
  auto* discovered = bench.Notify(gEfiPeiMemoryDiscoveredPpiGuid,
                                  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  std::string reason = boot.RunFirstInstance([&](CORE_PRIVATE_DATA* priv) {
    const EFI_PEI_SERVICES** s = ServicesOf(priv);
    ASSERT_EQ((*s)->NotifyPpi(s, discovered), EFI_SUCCESS);
    ASSERT_EQ((*s)->InstallPeiMemory(s, sim::kPermanentMemoryBase, kMemoryLength), EFI_SUCCESS);
    callsBeforeMove = TemporaryRamProbe::doneCalls.size();
    SwitchToPermanentMemory(boot.Sec().HandOff(), priv);
  });
  ASSERT_EQ(reason, kAtDxeIpl);
  EXPECT_EQ(callsBeforeMove, 0u) << "not while the first instance runs on temporary RAM";
  ASSERT_EQ(TemporaryRamProbe::doneCalls.size(), 1u);
  const TemporaryRamProbe::Seen& seen = TemporaryRamProbe::doneCalls[0];
  EXPECT_EQ(seen.services, const_cast<const EFI_PEI_SERVICES**>(view.services));
  EXPECT_TRUE(seen.memoryAnnounced);
  EXPECT_FALSE(Inside(seen.services, sim::kTemporaryRamBase, sim::kTemporaryRamSize));
  EXPECT_FALSE(Inside(reinterpret_cast<const void*>(seen.idtBase), sim::kTemporaryRamBase, sim::kTemporaryRamSize));
  EXPECT_FALSE(Inside(seen.hobList, sim::kTemporaryRamBase, sim::kTemporaryRamSize));
  EXPECT_EQ(TemporaryRamProbe::migrateCalls, 0);
}

// A DXE IPL whose Entry comes back: after one more dispatch it is called once more, with the list as it
// is then (the first call installed memory again, which moved the list), and then PEI ends.
struct ReturningIpl {
  EFI_DXE_IPL_PPI ppi{Entry};
  static std::vector<VOID*> lists;
  static std::vector<VOID*> current;
  static EFI_STATUS EFIAPI Entry(CONST EFI_DXE_IPL_PPI*, EFI_PEI_SERVICES** services, VOID* hobList) {
    auto s = const_cast<const EFI_PEI_SERVICES**>(services);
    lists.push_back(hobList);
    if (lists.size() == 1) {
      EXPECT_EQ((*s)->InstallPeiMemory(s, sim::kPermanentMemoryBase + 0x1000000, kMemoryLength), EFI_SUCCESS);
    }
    current.push_back(PrivateFromServices(s)->HobList);
    return EFI_SUCCESS;
  }
};
std::vector<VOID*> ReturningIpl::lists;
std::vector<VOID*> ReturningIpl::current;

TEST(MigrationEndTest, IplThatReturnsIsCalledOnceMoreWithTheCurrentList) {
  ReturningIpl::lists.clear();
  ReturningIpl::current.clear();
  HostedBoot boot;
  ReturningIpl ipl;
  boot.AddSecPpi(gEfiDxeIplPpiGuid, &ipl.ppi);
  std::string reason = boot.RunFirstInstance([&](CORE_PRIVATE_DATA* priv) {
    const EFI_PEI_SERVICES** s = ServicesOf(priv);
    ASSERT_EQ((*s)->InstallPeiMemory(s, sim::kPermanentMemoryBase, kMemoryLength), EFI_SUCCESS);
    SwitchToPermanentMemory(boot.Sec().HandOff(), priv);
  });
  // The second instance's CoreMain returned on a stack with nothing to return to.
  EXPECT_EQ(reason, "dead loop");
  ASSERT_EQ(ReturningIpl::lists.size(), 2u);
  EXPECT_TRUE(Inside(ReturningIpl::lists[0], sim::kPermanentMemoryBase, kMemoryLength));
  EXPECT_EQ(ReturningIpl::lists[1], ReturningIpl::current[0]);
  EXPECT_TRUE(Inside(ReturningIpl::lists[1], sim::kPermanentMemoryBase + 0x1000000, kMemoryLength));
}

// The foundation's own file in the boot volume is loaded (here by a Load File PPI from SEC that reports
// the running image) before the record is copied: what the load's last-loaded-image notifications do
// reaches the second instance, and its last-loaded image is the foundation's file.
EFI_STATUS EFIAPI RunningCoreLoadFile(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE, EFI_PHYSICAL_ADDRESS* address,
                                      UINT64* size, EFI_PHYSICAL_ADDRESS* entry, UINT32* authentication) {
  *address = reinterpret_cast<UINTN>(&CoreEntry) & ~UINTN(0xFFF);
  *size = 0x1000;
  *entry = reinterpret_cast<UINTN>(&CoreEntry);
  *authentication = 0;
  return EFI_SUCCESS;
}

TEST(MigrationLoadTest, FoundationLoadNotificationsReachTheSecondInstance) {
  fvb::File core;
  core.name = fvb::Guid(9);
  core.type = EFI_FV_FILETYPE_PEI_CORE;
  core.data = fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4});
  fvb::Volume volume;
  volume.Add(core);
  sim::HostedSec::Options options;
  options.bootFirmwareVolume = volume.Build();
  HostedBoot boot(1, options);
  DxeIplProbe ipl;
  EFI_PEI_LOAD_FILE_PPI loader{RunningCoreLoadFile};
  boot.AddSecPpi(gEfiPeiLoadFilePpiGuid, &loader);
  boot.AddSecPpi(gEfiDxeIplPpiGuid, &ipl.ppi);
  coretest::PpiBench bench;
  EFI_PEI_PPI_DESCRIPTOR* fromLoad = bench.Ppi(TestGuid(5));
  int loadsSeen = 0;
  bench.onNotify = [&](const EFI_PEI_SERVICES** services, const coretest::NotifyCall&) {
    // The registration itself is told of the PPI installed at the first entry; the load comes later.
    if (!PrivateFromServices(services)->MemoryInstalled) return;
    ++loadsSeen;
    EXPECT_EQ((*services)->InstallPpi(services, fromLoad), EFI_SUCCESS);
  };
  auto* onImage = bench.Notify(gEfiPeiLastLoadedImagePpiGuid,
                               EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  EFI_PEI_SERVICES** secondServices = nullptr;
  ipl.onEntry = [&](EFI_PEI_SERVICES** services, VOID*) { secondServices = services; };
  std::string reason = MigrateWith(boot, onImage);
  ASSERT_EQ(reason, kAtDxeIpl);
  ASSERT_NE(secondServices, nullptr);
  EXPECT_EQ(loadsSeen, 1);
  const EFI_PEI_SERVICES** s = const_cast<const EFI_PEI_SERVICES**>(secondServices);
  EFI_GUID want = TestGuid(5);
  EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  ASSERT_EQ((*s)->LocatePpi(s, &want, 0, &found, nullptr), EFI_SUCCESS);
  EXPECT_EQ(found, fromLoad);
  auto* base = static_cast<UINT8*>(boot.Sec().HandOff()->BootFirmwareVolumeBase);
  EXPECT_EQ(PrivateFromServices(s)->LastImage.FileHandle, base + volume.Offsets()[0]);
  EXPECT_EQ(PrivateFromServices(s)->LastImage.ImageAddress, reinterpret_cast<UINTN>(&CoreEntry) & ~UINTN(0xFFF));
}

TEST(MigrationFailureTest, NoFoundationCopyMeansTheFatalSignal) {
  sim::HostedSec::Options options;
  options.foundationCopyFails = true;
  HostedBoot boot(1, options);
  bool returned = false;
  std::string reason = boot.RunFirstInstance([&](CORE_PRIVATE_DATA* priv) {
    const EFI_PEI_SERVICES** s = ServicesOf(priv);
    ASSERT_EQ((*s)->InstallPeiMemory(s, sim::kPermanentMemoryBase, kMemoryLength), EFI_SUCCESS);
    SwitchToPermanentMemory(boot.Sec().HandOff(), priv);
    returned = true;
  });
  EXPECT_EQ(reason, "fatal signal");
  EXPECT_FALSE(returned);
  EXPECT_EQ(sim::M().portA65.WholeCycles(), 1);
}

TEST(MigrationFailureTest, NothingHappensWithoutAnInstallation) {
  HostedBoot boot;
  CORE_PRIVATE_DATA* seen = nullptr;
  std::string reason = boot.RunFirstInstance([&](CORE_PRIVATE_DATA* priv) {
    auto shape = coretest::HobShape(priv->HobList);
    SwitchToPermanentMemory(boot.Sec().HandOff(), priv);
    EXPECT_EQ(coretest::HobShape(priv->HobList), shape);
    seen = priv;
  });
  EXPECT_EQ(reason, "");
  EXPECT_NE(seen, nullptr);
}

class IdtTest : public ::testing::Test {
 protected:
  CoreRecord core{0x1000};
  const EFI_PEI_SERVICES** s = core.Services();
};

TEST_F(IdtTest, CopyGoesBehindANewCellInPool) {
  IA32_DESCRIPTOR before;
  hw::ReadIdtr(&before);
  auto* gates = reinterpret_cast<UINT8*>(before.Base);
  for (UINT32 i = 0; i <= before.Limit; ++i) gates[i] = UINT8(0xC0 ^ i);
  MigrateIdt(s);
  IA32_DESCRIPTOR after;
  hw::ReadIdtr(&after);
  EXPECT_EQ(after.Limit, before.Limit);
  const EFI_HOB_GENERIC_HEADER* block = PoolHobOf(core.Phit(), reinterpret_cast<void*>(after.Base));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(after.Base, reinterpret_cast<UINTN>(block + 1) + 4);
  EXPECT_EQ(block->HobLength, (8 + 4 + before.Limit + 1 + 7) & ~7u);  // limit + 5 bytes of pool
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(after.Base), gates, before.Limit + 1), 0);
  EXPECT_EQ(ReadServicesPointer(), s);
}

TEST_F(IdtTest, StaysWithoutPoolOrWithoutAnIdt) {
  CoreRecord tiny(0x80);  // no room for the copy
  const EFI_PEI_SERVICES** t = tiny.Services();
  IA32_DESCRIPTOR before;
  hw::ReadIdtr(&before);
  MigrateIdt(t);
  IA32_DESCRIPTOR after;
  hw::ReadIdtr(&after);
  EXPECT_EQ(after.Base, before.Base);
  EXPECT_EQ(ReadServicesPointer(), t);
  IA32_DESCRIPTOR none{};
  hw::WriteIdtr(&none);
  auto shape = coretest::HobShape(core.Phit());
  MigrateIdt(s);
  hw::ReadIdtr(&after);
  EXPECT_EQ(after.Base, 0u);
  EXPECT_EQ(coretest::HobShape(core.Phit()), shape);
}

// After memory, a table whose copy does not fit one pool block goes to pages of permanent memory, the
// cell in front of it; one that fits stays in pool.
TEST(IdtSizeTest, TableTooLargeForPoolGoesToPages) {
  constexpr uint32_t kRamBase = 0x100000, kRamSize = 0x400000;
  void* ram = sim::MapFixed(kRamBase, kRamSize);
  struct Case {
    UINT16 limit;
    bool inPool;
  } cases[] = {{0x7FF, true}, {0xFFFF, false}};
  for (const Case& c : cases) {
    CoreRecord core{0x1000};
    const EFI_PEI_SERVICES** s = core.Services();
    ASSERT_EQ((*s)->InstallPeiMemory(s, kRamBase, kRamSize), EFI_SUCCESS);
    std::vector<UINT8> table(4 + UINTN(c.limit) + 1);
    for (size_t i = 4; i < table.size(); ++i) table[i] = UINT8(i * 13);
    IA32_DESCRIPTOR before{c.limit, reinterpret_cast<UINTN>(table.data() + 4)};
    hw::WriteIdtr(&before);
    MigrateIdt(s);
    IA32_DESCRIPTOR after;
    hw::ReadIdtr(&after);
    hw::WriteIdtr(&before);  // the fixture's record restores only its own table
    EXPECT_EQ(after.Limit, c.limit);
    EXPECT_TRUE(Inside(reinterpret_cast<void*>(after.Base), kRamBase, kRamSize)) << c.limit;
    EXPECT_EQ(PoolHobOf(core.Phit(), reinterpret_cast<void*>(after.Base)) != nullptr, c.inPool) << c.limit;
    if (!c.inPool) {
      EXPECT_EQ(after.Base % 0x1000, 4u) << c.limit;
    }
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(after.Base), table.data() + 4, UINTN(c.limit) + 1), 0) << c.limit;
    EXPECT_EQ(*reinterpret_cast<const EFI_PEI_SERVICES***>(after.Base - 4), s) << c.limit;
    IA32_DESCRIPTOR none{};
    hw::WriteIdtr(&none);
  }
  sim::Unmap(ram, kRamSize);
}

// SwitchToStack on a stack of its own: the routine gets its three arguments there; when it returns,
// there is nothing to return to and the processor stops.
struct SwitchSeen {
  const EFI_SEC_PEI_HAND_OFF* sec;
  const EFI_PEI_PPI_DESCRIPTOR* ppi;
  CORE_PRIVATE_DATA* old;
  const void* local;
  const void* hostBottom;
  size_t hostSize;
} g_switch;

EFI_STATUS EFIAPI SwitchedRoutine(const EFI_SEC_PEI_HAND_OFF* sec, const EFI_PEI_PPI_DESCRIPTOR* ppi,
                                  CORE_PRIVATE_DATA* old) {
  sim::FinishStackSwitch(nullptr, &g_switch.hostBottom, &g_switch.hostSize);
  int local = 0;
  g_switch = {sec, ppi, old, &local, g_switch.hostBottom, g_switch.hostSize};
  return EFI_SUCCESS;
}

TEST(SwitchToStackTest, RoutineRunsOnTheNewStackAndMayNotReturn) {
  sim::Reset();
  std::vector<uint64_t> stack(0x2000 / 8);
  UINTN bottom = reinterpret_cast<UINTN>(stack.data());
  UINTN top = bottom + 0x2000;
  auto* sec = reinterpret_cast<const EFI_SEC_PEI_HAND_OFF*>(0x1000);
  auto* ppi = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(0x2000);
  auto* old = reinterpret_cast<CORE_PRIVATE_DATA*>(0x3000);
  std::string reason = sim::Run([&] {
    sim::StartStackSwitch(nullptr, stack.data(), 0x2000);
    SwitchToStack(SwitchedRoutine, sec, ppi, old, top);
  });
  sim::StartStackSwitch(nullptr, g_switch.hostBottom, g_switch.hostSize);
  sim::FinishStackSwitch(nullptr, nullptr, nullptr);
  EXPECT_EQ(reason, "dead loop");
  EXPECT_EQ(g_switch.sec, sec);
  EXPECT_EQ(g_switch.ppi, ppi);
  EXPECT_EQ(g_switch.old, old);
  EXPECT_TRUE(Inside(g_switch.local, bottom, 0x2000));
}

// Re-entry requests, served through a Load File PPI that "loads" files at chosen entry points.
struct FakeImage {
  EFI_PHYSICAL_ADDRESS entry;
  EFI_PHYSICAL_ADDRESS base;  // the loaded image's extent
  UINT64 size;
};
std::map<UINTN, FakeImage> g_entries;  // file handle -> the image it loads to (absent: load fails)
std::vector<UINTN> g_loaded;
std::vector<std::pair<int, UINTN>> g_called;  // (function, file handle)

EFI_STATUS EFIAPI FakeLoadFile(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE file, EFI_PHYSICAL_ADDRESS* address,
                               UINT64* size, EFI_PHYSICAL_ADDRESS* entry, UINT32* authentication) {
  g_loaded.push_back(reinterpret_cast<UINTN>(file));
  auto it = g_entries.find(reinterpret_cast<UINTN>(file));
  if (it == g_entries.end()) return EFI_NOT_FOUND;
  *address = it->second.base;
  *size = it->second.size;
  *entry = it->second.entry;
  *authentication = 0;
  return EFI_SUCCESS;
}

const EFI_PEI_SERVICES** g_reinvokeServices = nullptr;
EFI_STATUS EFIAPI ReinvokedA(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES** services) {
  g_called.push_back({0, reinterpret_cast<UINTN>(file)});
  g_reinvokeServices = services;
  return EFI_DEVICE_ERROR;  // ignored
}
EFI_STATUS EFIAPI ReinvokedB(EFI_PEI_FILE_HANDLE file, CONST EFI_PEI_SERVICES**) {
  g_called.push_back({1, reinterpret_cast<UINTN>(file)});
  return EFI_SUCCESS;
}

class ReinvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_entries.clear();
    g_loaded.clear();
    g_called.clear();
  }
  void Request(UINT32 file, UINT32 oldEntry, UINT32 oldFunction, UINT16 length = 24 + 12) {
    VOID* hob;
    ASSERT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, length, &hob), EFI_SUCCESS);
    auto* g = static_cast<EFI_HOB_GUID_TYPE*>(hob);
    g->Name = gReinvokeRequestHobGuid;
    REINVOKE_REQUEST r{file, oldEntry, oldFunction};
    std::memcpy(g + 1, &r, length - 24 < 12 ? length - 24 : 12);
  }
  static UINT32 Address(EFI_PEIM_ENTRY_POINT2 f) { return UINT32(reinterpret_cast<UINTN>(f)); }
  // An image loaded with this entry point whose extent holds both re-invoked functions.
  static FakeImage Loaded(EFI_PHYSICAL_ADDRESS entry) {
    UINT32 a = Address(ReinvokedA), b = Address(ReinvokedB);
    UINT32 low = (a < b ? a : b) - 0x10, high = (a < b ? b : a) + 0x10;
    return {entry, low, UINT64(high - low)};
  }

  CoreRecord core{0x1000};
  const EFI_PEI_SERVICES** s = core.Services();
  EFI_PEI_LOAD_FILE_PPI loader{FakeLoadFile};
  coretest::PpiBench bench;
};

TEST_F(ReinvokeTest, MovedImagesHaveTheirFunctionCalledAtTheNewPlace) {
  ASSERT_EQ((*s)->InstallPpi(s, bench.Ppi(gEfiPeiLoadFilePpiGuid, &loader)), EFI_SUCCESS);
  g_entries[0x10] = Loaded(0x1500);  // moved by 0x500
  g_entries[0x30] = Loaded(0x2000);  // did not move
  g_entries[0x40] = Loaded(0x3010);  // moved by 0x10
  g_entries[0x50] = Loaded(0x1500);
  g_entries[0x60] = Loaded(0x101000);
  g_entries[0x70] = {0x1500, 0, 0};  // the loader reports no image around the function
  g_entries[0x80] = Loaded(0x1600);
  Request(0x10, 0x1000, Address(ReinvokedA) - 0x500);
  Request(0, 0x1000, Address(ReinvokedA) - 0x500);         // no file: ignored, nothing loaded
  Request(0x20, 0x1000, Address(ReinvokedA) - 0x500);      // the load fails
  Request(0x30, 0x2000, Address(ReinvokedA));              // same entry point: not called
  Request(0x50, 0x1000, Address(ReinvokedA) - 0x500, 32);  // too short for a request
  Request(0x60, 0x1000, Address(ReinvokedA));              // moved 1 MiB past the image: not called
  Request(0x70, 0x1000, Address(ReinvokedA) - 0x500);
  Request(0x80, 0x1500, UINT32(Loaded(0).base) - 0x101);   // moved to just below the image: not called
  Request(0x40, 0x3000, Address(ReinvokedB) - 0x10);
  ReinvokeAfterMemory(s);
  EXPECT_EQ(g_loaded, (std::vector<UINTN>{0x10, 0x20, 0x30, 0x60, 0x70, 0x80, 0x40}));
  EXPECT_EQ(g_called, (std::vector<std::pair<int, UINTN>>{{0, 0x10}, {1, 0x40}}));
  EXPECT_EQ(g_reinvokeServices, s);
}

TEST_F(ReinvokeTest, OnlyTheFirstLoadFilePpiIsAskedAndWithoutOneNothingHappens) {
  g_entries[0x10] = Loaded(0x1500);
  Request(0x10, 0x1000, Address(ReinvokedA) - 0x500);
  ReinvokeAfterMemory(s);
  EXPECT_TRUE(g_loaded.empty());
  EFI_PEI_LOAD_FILE_PPI failing{[](CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE, EFI_PHYSICAL_ADDRESS*, UINT64*,
                                   EFI_PHYSICAL_ADDRESS*, UINT32*) -> EFI_STATUS { return EFI_UNSUPPORTED; }};
  ASSERT_EQ((*s)->InstallPpi(s, bench.Ppi(gEfiPeiLoadFilePpiGuid, &failing)), EFI_SUCCESS);
  ASSERT_EQ((*s)->InstallPpi(s, bench.Ppi(gEfiPeiLoadFilePpiGuid, &loader)), EFI_SUCCESS);
  ReinvokeAfterMemory(s);
  EXPECT_TRUE(g_loaded.empty());
  EXPECT_TRUE(g_called.empty());
}

// The firmware build's way to the foundation copy, run here against a Load File PPI that reports the
// running image's entry point for the volume's PEI-core file.
std::vector<UINTN> g_coreLoads;
EFI_PHYSICAL_ADDRESS g_coreEntry = 0;
EFI_STATUS EFIAPI CoreLoadFile(CONST EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE file, EFI_PHYSICAL_ADDRESS*,
                               UINT64*, EFI_PHYSICAL_ADDRESS* entry, UINT32*) {
  g_coreLoads.push_back(reinterpret_cast<UINTN>(file));
  if (g_coreEntry == ~UINT64(0)) return EFI_LOAD_ERROR;
  *entry = g_coreEntry;
  return EFI_SUCCESS;
}

class FoundationFromVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_coreLoads.clear();
    g_coreEntry = reinterpret_cast<UINTN>(&CoreEntry);
    ASSERT_EQ((*s)->InstallPpi(s, bench.Ppi(gEfiPeiLoadFilePpiGuid, &loader)), EFI_SUCCESS);
  }
  void UseVolume(const fvb::Bytes& v) {
    volume = v;
    core.Priv().FvCount = 1;
    core.Priv().Fv[0].FvHeader = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(volume.data());
  }
  static fvb::File FileOfType(uint32_t n, uint8_t type) {
    fvb::File f;
    f.name = fvb::Guid(n);
    f.type = type;
    f.data = fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4});
    return f;
  }

  CoreRecord core{0x1000};
  const EFI_PEI_SERVICES** s = core.Services();
  EFI_PEI_LOAD_FILE_PPI loader{CoreLoadFile};
  coretest::PpiBench bench;
  fvb::Bytes volume;
};

TEST_F(FoundationFromVolumeTest, CoreMainOfTheLoadedCopyLiesAsFarFromItsEntryAsInTheRunningImage) {
  fvb::Volume v;
  v.Add(FileOfType(1, EFI_FV_FILETYPE_PEIM)).Add(FileOfType(2, EFI_FV_FILETYPE_PEI_CORE));
  v.Add(FileOfType(3, EFI_FV_FILETYPE_PEI_CORE));
  UseVolume(v.Build());
  // The loader reports a copy's entry point a known distance away from the running image's: the copy's
  // CoreMain is that same distance away from the running CoreMain, whichever side the copy lies on.
  const UINTN running = reinterpret_cast<UINTN>(&CoreEntry);
  const UINTN runningMain = reinterpret_cast<UINTN>(&CoreMain);
  for (INTN distance : {INTN(0x100000), INTN(0x1234), -INTN(0x200000)}) {
    g_coreLoads.clear();
    g_coreEntry = running + UINTN(distance);
    CORE_MAIN_ENTRY coreMain = nullptr;
    ASSERT_EQ(LoadFoundationFromVolume(&core.Priv(), &coreMain), EFI_SUCCESS) << distance;
    EXPECT_EQ(reinterpret_cast<UINTN>(coreMain) - runningMain, UINTN(distance)) << distance;
    ASSERT_EQ(g_coreLoads.size(), 1u);
    EXPECT_EQ(g_coreLoads[0], reinterpret_cast<UINTN>(volume.data()) + v.Offsets()[1]);  // the first PEI core
  }
}

TEST_F(FoundationFromVolumeTest, NoCopyToSwitchTo) {
  fvb::Volume withoutCore;
  withoutCore.Add(FileOfType(1, EFI_FV_FILETYPE_PEIM));
  fvb::Volume withCore;
  withCore.Add(FileOfType(2, EFI_FV_FILETYPE_PEI_CORE));
  struct Case {
    const char* name;
    fvb::Bytes volume;
    EFI_PHYSICAL_ADDRESS entry;
    EFI_STATUS status;
  } cases[] = {
      {"no PEI core file", withoutCore.Build(), reinterpret_cast<UINTN>(&CoreEntry), EFI_NOT_FOUND},
      {"every loader fails", withCore.Build(), ~UINT64(0), EFI_NOT_FOUND},
      {"entry point 0", withCore.Build(), 0, EFI_LOAD_ERROR},
      {"entry point above 4 GiB", withCore.Build(), UINT64(1) << 32, EFI_LOAD_ERROR},
  };
  for (const Case& c : cases) {
    UseVolume(c.volume);
    g_coreEntry = c.entry;
    CORE_MAIN_ENTRY coreMain = nullptr;
    EXPECT_EQ(LoadFoundationFromVolume(&core.Priv(), &coreMain), c.status) << c.name;
    EXPECT_EQ(coreMain, nullptr) << c.name;
  }
  core.Priv().FvCount = 0;
  CORE_MAIN_ENTRY coreMain = nullptr;
  EXPECT_EQ(LoadFoundationFromVolume(&core.Priv(), &coreMain), EFI_NOT_FOUND);
}

}  // namespace
