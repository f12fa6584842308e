// SPDX-License-Identifier: MIT
// Publication of the volumes of the flash layout table before memory, after memory and for DXE, the
// switch to recovery on a damaged volume, nested volumes and the table's own bounds. Each test runs a
// real foundation record (PPI database, HOB list, volume lists) over volumes built in memory.
#include "flash/flash_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/fv.h"
#include "core/hob.h"
#include "core/memory.h"
#include "core/primitives.h"
#include "core/ppi.h"
#include "flash/recovery.h"
#include "image/decompress/decompress.h"
#include "pi/guids.h"
#include "sim/machine.h"
#include "tests/image/decompress/corpus.h"
#include "tests/support/core_record.h"
#include "tests/support/fv_builder.h"

namespace {

using fvb::Bytes;

// Builds firmware volumes and a layout table in ordinary memory, then runs the pre-memory,
// post-memory and DXE publication steps over them. A test keeps its volumes in the fixture,
// describes them with entries, wraps the table in a boot volume through Boot and calls the steps
// in boot order, with InstallMemory ahead of those that need permanent memory. Results are read
// back from the HOB list, the installed PPIs, the boot mode and the recorded status codes.
// Parameterised fixtures derive from the same base for damaged, nested and filtered volumes and
// for section searches.
constexpr UINT32 kPre = AREA_PUBLISH_PRE_MEMORY, kPost = AREA_PUBLISH_POST_MEMORY, kDxe = AREA_PUBLISH_DXE,
                 kCopy = AREA_COPY_TO_MEMORY, kNoRecovery = AREA_NO_RECOVERY, kNested = AREA_PUBLISH_NESTED;

// The entry stores the raw address of the bytes, so the vector must not be resized or destroyed
// while the entry is in use; pass one that Keep returned. The remaining fields stay zero.
FLASH_AREA_ENTRY Entry(const Bytes* v, UINT32 attributes) {
  FLASH_AREA_ENTRY e{};
  e.Address = reinterpret_cast<UINTN>(v->data());
  e.Size = UINT32(v->size());
  e.Attributes = attributes;
  return e;
}

// A file that makes a volume count as holding a DXE core, which is what the volume filter looks
// for. The payload is a four-byte filler.
fvb::File DxeCoreFile(uint32_t n) {
  fvb::File f;
  f.name = fvb::Guid(n);
  f.type = EFI_FV_FILETYPE_DXE_CORE;
  f.data = fvb::Section(EFI_SECTION_RAW, {1, 2, 3, 4});
  return f;
}

class FlashLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine is reset before the record is built, so anything the record sets up in it
    // survives.
    sim::Reset();
    core_ = std::make_unique<coretest::CoreRecord>(0x10000);
    S();
    (*S())->InstallPpi(S(), probe_.Descriptor());
  }

  const EFI_PEI_SERVICES** S() { return core_->Services(); }
  CORE_PRIVATE_DATA& P() { return core_->Priv(); }

  // Keeps a volume at a stable address for the rest of the test.
  Bytes* Keep(Bytes b) {
    // A deque does not move its existing elements on push_back. In a vector the returned pointer
    // would dangle as soon as a later Keep made it grow.
    volumes_.push_back(std::move(b));
    return &volumes_.back();
  }

  // The boot volume: the layout file with the table (entries, then a zero entry unless told not to),
  // entered as the first volume of both lists.
  void Boot(const std::vector<FLASH_AREA_ENTRY>& entries, bool terminate = true, uint32_t slack = 0) {
    // The section's payload starts with a 16-byte subtype GUID and the entries follow it directly.
    // Here the subtype GUID is the same as the file's name GUID.
    Bytes table(sizeof(EFI_GUID), 0);
    std::memcpy(table.data(), &gFlashLayoutFileGuid, sizeof(EFI_GUID));
    for (const auto& e : entries) {
      const UINT8* p = reinterpret_cast<const UINT8*>(&e);
      table.insert(table.end(), p, p + sizeof(e));
    }
    // Growing by one zeroed entry gives a terminator, since a Size of 0 ends the table.
    if (terminate) table.resize(table.size() + sizeof(FLASH_AREA_ENTRY), 0);
    // Slack is filled with 0xEE, not zeros, so that leftover bytes cannot pass for a terminator.
    table.resize(table.size() + slack, 0xEE);
    fvb::File f;
    f.name = gFlashLayoutFileGuid;
    f.type = EFI_FV_FILETYPE_FREEFORM;
    f.data = fvb::Section(EFI_SECTION_FREEFORM_SUBTYPE_GUID, table);
    fvb::File other;  // a FREEFORM file of another name before it is passed over
    other.name = fvb::Guid(0xB00);
    other.data = fvb::Section(EFI_SECTION_RAW, {9});
    boot_ = Keep(fvb::Volume().Add(other).Add(f).Build());
    EnterBoot();
  }
  void EnterBoot() {
    EFI_SEC_PEI_HAND_OFF sec{};
    sec.BootFirmwareVolumeBase = boot_->data();
    sec.BootFirmwareVolumeSize = boot_->size();
    InitializeFvLists(&P(), &sec);
    // Later counts build on this one: the boot volume is 1, and each volume the foundation takes
    // adds another.
    ASSERT_EQ(P().VolumeCount, 1u);
  }

  // Permanent memory for the post-memory and DXE steps.
  void InstallMemory(uint32_t bytes = 0x400000) {
    // One page more than requested, because rounding the base up to 4 KiB can skip up to 0xFFF
    // bytes. A buffer at 0x10010 gives base 0x11000, and base + bytes still ends inside it.
    memory_.assign(bytes + 0x1000, 0);
    UINTN base = (reinterpret_cast<UINTN>(memory_.data()) + 0xFFF) & ~UINTN(0xFFF);
    ASSERT_EQ((*S())->InstallPeiMemory(S(), base, bytes), EFI_SUCCESS);
  }

  // Collects matching HOBs in list order. The pointers go straight into the list, and for FV2 HOBs
  // the caller has to cast the elements to the larger type.
  std::vector<EFI_HOB_FIRMWARE_VOLUME*> Hobs(UINT16 type) {
    std::vector<EFI_HOB_FIRMWARE_VOLUME*> out;
    VOID* h = P().HobList;
    while (!EfiError(NextHobOfType(type, &h))) out.push_back(static_cast<EFI_HOB_FIRMWARE_VOLUME*>(h));
    return out;
  }
  std::vector<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*> Infos() {
    std::vector<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*> out;
    VOID* ppi = nullptr;
    // Asks for instance 0, 1, 2 and so on until the lookup fails, so the vector follows the
    // database order that tests index into.
    for (UINTN i = 0; !EfiError((*S())->LocatePpi(S(), &gEfiPeiFirmwareVolumeInfoPpiGuid, i, nullptr, &ppi)); ++i)
      out.push_back(static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*>(ppi));
    return out;
  }
  // n serves both as the next instance to ask for and as the count: when instance n is missing,
  // exactly n were found.
  int RecoveryPpis() {
    int n = 0;
    VOID* ppi = nullptr;
    while (!EfiError((*S())->LocatePpi(S(), &gEfiPeiBootInRecoveryModePpiGuid, UINTN(n), nullptr, &ppi))) ++n;
    return n;
  }
  // Counts the recovery progress code alone, so other codes reported during a step do not disturb
  // the result.
  int RecoveryCodes() {
    int n = 0;
    for (const auto& c : probe_.codes)
      if (c.type == 0x00000001 && c.value == kRecoveryEnteredCode) ++n;
    return n;
  }
  // The boot mode lives in the hand-off HOB at the head of the list.
  EFI_BOOT_MODE Mode() { return P().HobList->BootMode; }

  std::unique_ptr<coretest::CoreRecord> core_;
  coretest::StatusCodeProbe probe_;
  std::deque<Bytes> volumes_;
  std::vector<uint8_t> memory_;
  // Points into volumes_ and owns nothing.
  Bytes* boot_ = nullptr;
};

using Opts = fvb::VolumeOptions;

// A valid volume with one RAW file, 32 bytes of the value n. It holds neither a layout table nor a
// DXE core, so it also serves as the negative case for both lookups.
Bytes PlainVolume(uint32_t n, Opts o = {}) {
  fvb::File f;
  f.name = fvb::Guid(n);
  f.type = EFI_FV_FILETYPE_RAW;
  f.data = Bytes(32, uint8_t(n));
  return fvb::Volume(o).Add(f).Build();
}

// The volume behind `shift` bytes, so that an entry naming it is not 8-byte aligned.
FLASH_AREA_ENTRY Shifted(Bytes* holder, const Bytes& volume, uint32_t shift, UINT32 attributes) {
  holder->assign(shift, 0xFF);
  holder->insert(holder->end(), volume.begin(), volume.end());
  FLASH_AREA_ENTRY e{};
  // The address is taken after the insert, since inserting may move the buffer. The allocation
  // itself is aligned, so the shift alone decides the misalignment: 4 or 2 bytes in these tests.
  e.Address = reinterpret_cast<UINTN>(holder->data()) + shift;
  e.Size = UINT32(volume.size());
  e.Attributes = attributes;
  return e;
}

Bytes Damaged(uint32_t n) {
  Bytes v = PlainVolume(n);
  // The header begins with 16 reserved bytes, a 16-byte GUID and an 8-byte length, which puts the
  // signature at 40. XOR with 0xFF is certain to change the byte.
  v[40] ^= 0xFF;  // the "_FVH" signature
  return v;
}

// ---- before memory ---------------------------------------------------------------------------------

TEST_F(FlashLayout, PreMemoryPublishesInPlaceWithHobAndInfoPpi) {
  Bytes* a = Keep(PlainVolume(1));
  Bytes* b = Keep(PlainVolume(2));
  // The second entry is marked for after memory and must not appear in this step, hence a single
  // HOB and a single PPI below.
  Boot({Entry(a, kPre), Entry(b, kPost)});
  EXPECT_EQ(FlashLayoutPreMemEntry(nullptr, S()), EFI_SUCCESS);
  auto hobs = Hobs(EFI_HOB_TYPE_FV);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0]->BaseAddress, reinterpret_cast<UINTN>(a->data()));
  EXPECT_EQ(hobs[0]->Length, a->size());
  auto infos = Infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]->FvInfo, a->data());
  EXPECT_EQ(infos[0]->FvInfoSize, a->size());
  EXPECT_TRUE(CompareGuid(&infos[0]->FvFormat, &gEfiFirmwareFileSystem2Guid));
  // A volume named directly by the table has no parent, so both parent names are null; nested
  // volumes fill them in.
  EXPECT_EQ(infos[0]->ParentFvName, nullptr);
  EXPECT_EQ(infos[0]->ParentFileName, nullptr);
  EXPECT_EQ(P().VolumeCount, 2u) << "the foundation took the volume";
  EXPECT_EQ(Mode(), BOOT_WITH_FULL_CONFIGURATION);
}

TEST_F(FlashLayout, ZeroSizeEntryEndsTableEvenWithEntriesAfterIt) {
  Bytes* a = Keep(PlainVolume(1));
  Bytes* b = Keep(PlainVolume(2));
  // Address and attributes are set on purpose: Size alone marks the end, and an otherwise
  // plausible entry with Size 0 still stops the walk.
  FLASH_AREA_ENTRY end{};
  end.Address = 0x1234;
  end.Attributes = kPre;
  Boot({Entry(a, kPre), end, Entry(b, kPre)});
  FlashLayoutPreMemEntry(nullptr, S());
  ASSERT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 1u);
  EXPECT_EQ(Hobs(EFI_HOB_TYPE_FV)[0]->BaseAddress, reinterpret_cast<UINTN>(a->data()));
}

TEST_F(FlashLayout, TableWithoutTerminatorIsReadOnlyInsideItsSection) {
  Bytes* a = Keep(PlainVolume(1));
  // 20 bytes after the last entry: not a whole entry, so nothing past the section is read (ASan checks).
  Boot({Entry(a, kPre)}, false, 20);
  FLASH_LAYOUT_TABLE t;
  ASSERT_EQ(FindFlashLayoutTable(S(), &t), EFI_SUCCESS);
  // The count covers whole entries that fit in the section, so the 20 leftover bytes are dropped.
  EXPECT_EQ(t.Count, 1u);
  EXPECT_FALSE(t.Terminated);
  FlashLayoutPreMemEntry(nullptr, S());
  EXPECT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 1u);
}

TEST_F(FlashLayout, WithoutTableNothingIsPublished) {
  // The boot volume has one RAW file and therefore no layout file.
  boot_ = Keep(PlainVolume(9));
  EnterBoot();
  FLASH_LAYOUT_TABLE t;
  EXPECT_EQ(FindFlashLayoutTable(S(), &t), EFI_NOT_FOUND);
  // The lookup reports that the table is missing, but the entry points still return success: a
  // board without a table is a normal case for them.
  EXPECT_EQ(FlashLayoutPreMemEntry(nullptr, S()), EFI_SUCCESS);
  InstallMemory();
  EXPECT_EQ(FlashLayoutPostMemEntry(nullptr, S()), EFI_SUCCESS);
  EXPECT_EQ(PublishDxeVolumes(S()), EFI_SUCCESS);
  EXPECT_TRUE(Hobs(EFI_HOB_TYPE_FV).empty());
  VOID* h = P().HobList;
  EXPECT_EQ(NextGuidHob(&gFlashLayoutHobGuid, &h), EFI_NOT_FOUND);
}

// Damaged volumes: which switch the boot to recovery.
struct DamageCase {
  const char* name;
  int kind;  // 0 bad signature, 1 length past the entry, 2 entry above 4 GiB, 3 entry wrapping 4 GiB,
             // 4 entry too short for a header, 5 a whole volume at an address that is not 8-byte aligned
  UINT32 attributes;
  bool recovery;
};

// Derives from the fixture and the parameter interface together, so that parameterised tests can
// use the same helpers.
class FlashDamage : public FlashLayout, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FlashDamage, RecoveryUnlessNoRecovery) {
  const DamageCase& c = GetParam();
  Bytes* good = Keep(PlainVolume(1));
  // Kind 0 is this entry as it stands, a damaged signature. The other kinds replace it or change
  // its address and size.
  FLASH_AREA_ENTRY bad = Entry(Keep(Damaged(2)), c.attributes);
  // The volume's own length now exceeds what the entry allows, so trusting the header would reach
  // 8 bytes past the area.
  if (c.kind == 1) bad = Entry(good, c.attributes), bad.Size -= 8;  // FvLength is 8 bytes longer
  // Cut down to a 32-bit pointer this address would become 0, so the range has to be checked on
  // the full value.
  if (c.kind == 2) bad.Address = 0x100000000ull;
  // 0xFFFFF000 + 0x2000 is 0x100001000, past 4 GiB, and a 32-bit sum would wrap to 0x1000 and look
  // small.
  if (c.kind == 3) bad.Address = 0xFFFFF000, bad.Size = 0x2000;
  // Forty bytes end just before the signature at offset 40, so the size must be checked before the
  // header is read.
  if (c.kind == 4) bad = Entry(good, c.attributes), bad.Size = 40;
  if (c.kind == 5) bad = Shifted(Keep({}), PlainVolume(3), 4, c.attributes);
  // The bad entry comes first, to show that the walk goes on to the good one after it.
  Boot({bad, Entry(good, kPre)});
  FlashLayoutPreMemEntry(nullptr, S());
  EXPECT_EQ(Mode(), c.recovery ? BOOT_IN_RECOVERY_MODE : BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(RecoveryPpis(), c.recovery ? 1 : 0);
  EXPECT_EQ(RecoveryCodes(), c.recovery ? 1 : 0);
  // The good volume after the damaged one is still published; the damaged one is not.
  ASSERT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 1u);
  EXPECT_EQ(Hobs(EFI_HOB_TYPE_FV)[0]->BaseAddress, reinterpret_cast<UINTN>(good->data()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashDamage,
                         ::testing::Values(DamageCase{"BadSignature", 0, kPre, true},
                                           DamageCase{"BadSignatureNoRecovery", 0, kPre | kNoRecovery, false},
                                           DamageCase{"LengthPastEntry", 1, kPre, true},
                                           DamageCase{"Above4G", 2, kPre, true},
                                           DamageCase{"Wraps4G", 3, kPre, true},
                                           DamageCase{"TooShort", 4, kPre | kNoRecovery, false},
                                           DamageCase{"Misaligned", 5, kPre, true},
                                           DamageCase{"MisalignedNoRecovery", 5, kPre | kNoRecovery, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashLayout, TwoDamagedVolumesEnterRecoveryOnce) {
  // The first damaged volume sets recovery mode. The second finds it already set and must not
  // install the PPI or report the code again.
  Boot({Entry(Keep(Damaged(1)), kPre), Entry(Keep(Damaged(2)), kPre)});
  FlashLayoutPreMemEntry(nullptr, S());
  EXPECT_EQ(Mode(), BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(RecoveryPpis(), 1);
  EXPECT_EQ(RecoveryCodes(), 1);
}

TEST_F(FlashLayout, RecoveryChosenElsewhereIsLeftAlone) {
  Boot({Entry(Keep(Damaged(1)), kPre)});
  (*S())->SetBootMode(S(), BOOT_IN_RECOVERY_MODE);
  FlashLayoutPreMemEntry(nullptr, S());
  // The boot mode was already recovery, so the damaged volume adds neither PPI nor status code;
  // whoever chose the mode has dealt with those.
  EXPECT_EQ(RecoveryPpis(), 0);
  EXPECT_EQ(RecoveryCodes(), 0);
}

TEST_F(FlashLayout, RecoveryTellsTheBoardController) {
  Boot({Entry(Keep(Damaged(1)), kPre)});
  // Drops port traffic from the setup, leaving what the step itself produces.
  sim::M().ioLog.clear();
  FlashLayoutPreMemEntry(nullptr, S());
  std::vector<std::pair<uint16_t, uint32_t>> writes;
  for (const auto& a : sim::M().ioLog)
    if (a.write && a.port >= 0xA00 && a.port <= 0xA08) writes.emplace_back(a.port, a.value);
  // A one-byte write (command 3) of 1 to register 0x1D6.
  const std::vector<std::pair<uint16_t, uint32_t>> want = {{0xA02, 0x00}, {0xA03, 0x80}, {0xA04, 0x03},
                                                           {0xA05, 0x01}, {0xA02, 0x04}, {0xA04, 0x01},
                                                           {0xA06, 0xD6}, {0xA07, 0x01}, {0xA00, 0x01},
                                                           {0xA08, 0x31}, {0xA00, 0xC0}};
  // Guards the subtraction below: stepping back 11 elements from the end of a shorter vector would
  // leave its range.
  ASSERT_GE(writes.size(), want.size());
  using Writes = std::vector<std::pair<uint16_t, uint32_t>>;
  // Compares the last 11 writes, so earlier traffic on the same ports is allowed, but the command
  // must come last, complete and in order.
  EXPECT_EQ(Writes(writes.end() - want.size(), writes.end()), want);
}

// ---- after memory ----------------------------------------------------------------------------------

TEST_F(FlashLayout, PreAndPostMemoryVolumeIsPublishedTwice) {
  Bytes* a = Keep(PlainVolume(1));
  Boot({Entry(a, kPre | kPost)});
  FlashLayoutPreMemEntry(nullptr, S());
  InstallMemory();
  FlashLayoutPostMemEntry(nullptr, S());
  // Each step acts on its own bit without looking for an earlier HOB, so the same address is
  // announced twice.
  EXPECT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 2u);
}

TEST_F(FlashLayout, PostMemoryWithCopyBitIsPublishedInPlace) {
  Bytes* a = Keep(PlainVolume(1));
  // With both bits set the post-memory bit wins: the HOB names the flash address and no copy is
  // made.
  Boot({Entry(a, kPost | kCopy)});
  InstallMemory();
  FlashLayoutPostMemEntry(nullptr, S());
  ASSERT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 1u);
  EXPECT_EQ(Hobs(EFI_HOB_TYPE_FV)[0]->BaseAddress, reinterpret_cast<UINTN>(a->data()));
}

TEST_F(FlashLayout, CopyToMemoryPublishesACopyAndLeavesTheTable) {
  Bytes* a = Keep(PlainVolume(1));
  Boot({Entry(a, kCopy)});
  // A snapshot taken before the step, to show that the copy's new address is not written back into
  // the table.
  const Bytes bootBefore = *boot_;
  InstallMemory();
  FlashLayoutPostMemEntry(nullptr, S());
  auto hobs = Hobs(EFI_HOB_TYPE_FV);
  ASSERT_EQ(hobs.size(), 1u);
  const UINTN copy = UINTN(hobs[0]->BaseAddress);
  EXPECT_NE(copy, reinterpret_cast<UINTN>(a->data()));
  // Copies are placed in whole 4 KiB pages.
  EXPECT_EQ(copy % 0x1000, 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(copy), a->data(), a->size()), 0) << "the copy holds the volume";
  ASSERT_EQ(Infos().size(), 1u);
  EXPECT_EQ(Infos()[0]->FvInfo, reinterpret_cast<void*>(copy));
  EXPECT_EQ(*boot_, bootBefore) << "the table in flash is never written";
}

TEST_F(FlashLayout, CopyToMemoryIsSkippedOnS3Resume) {
  Boot({Entry(Keep(PlainVolume(1)), kCopy)});
  InstallMemory();
  (*S())->SetBootMode(S(), BOOT_ON_S3_RESUME);
  FlashLayoutPostMemEntry(nullptr, S());
  EXPECT_TRUE(Hobs(EFI_HOB_TYPE_FV).empty());
  // Skipping the copy on resume is a deliberate choice and not a failure, so it must not lead to
  // recovery.
  EXPECT_EQ(RecoveryCodes(), 0);
}

TEST_F(FlashLayout, CopyThatCannotBeAllocatedEntersRecovery) {
  Opts large;
  large.length = 0x80000;
  Bytes* big = Keep(PlainVolume(1, large));
  Boot({Entry(big, kCopy)});
  InstallMemory(0x40000);  // half of it is the stack; the rest cannot hold 512 KiB
  FlashLayoutPostMemEntry(nullptr, S());
  EXPECT_TRUE(Hobs(EFI_HOB_TYPE_FV).empty());
  // The entry lacks the no-recovery bit, so a failed allocation has the same effect on the boot
  // mode as a damaged volume.
  EXPECT_EQ(Mode(), BOOT_IN_RECOVERY_MODE);
}

// ---- for DXE ---------------------------------------------------------------------------------------

TEST_F(FlashLayout, DxeStepPublishesHidesOrLeavesByAttributes) {
  Bytes* dxe = Keep(PlainVolume(1));
  Bytes* both = Keep(PlainVolume(2));
  Bytes* peiOnly = Keep(PlainVolume(3));
  Bytes* copied = Keep(PlainVolume(4));
  Boot({Entry(dxe, kDxe), Entry(both, kDxe | kPre), Entry(peiOnly, kPre), Entry(copied, kCopy)});
  FlashLayoutPreMemEntry(nullptr, S());
  InstallMemory();
  FlashLayoutPostMemEntry(nullptr, S());
  // Two HOBs come from the pre-memory step, "both" and "peiOnly", and one from the copy after
  // memory. "dxe" is still absent.
  ASSERT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 3u);
  // The total stays at three by coincidence: one HOB is hidden and one is added. That is why the
  // addresses are checked below, in the order the HOBs were created.
  EXPECT_EQ(PublishDxeVolumes(S()), EFI_SUCCESS);
  std::vector<UINTN> visible;
  for (auto* h : Hobs(EFI_HOB_TYPE_FV)) visible.push_back(UINTN(h->BaseAddress));
  // The copy of "copied" stays visible (its HOB is at the copy's address); the PEI-only volume is hidden;
  // "both" stays as published before memory, once; "dxe" is published now.
  ASSERT_EQ(visible.size(), 3u);
  EXPECT_EQ(visible[0], reinterpret_cast<UINTN>(both->data()));
  EXPECT_NE(visible[1], reinterpret_cast<UINTN>(copied->data()));
  EXPECT_EQ(visible[2], reinterpret_cast<UINTN>(dxe->data()));
  int unused = 0;
  VOID* h = P().HobList;
  // Hiding does not remove a HOB from the list. Its type becomes UNUSED while its length and
  // address stay, so the list can still be walked.
  while (!EfiError(NextHobOfType(EFI_HOB_TYPE_UNUSED, &h))) {
    EXPECT_EQ(static_cast<EFI_HOB_FIRMWARE_VOLUME*>(h)->BaseAddress, reinterpret_cast<UINTN>(peiOnly->data()));
    ++unused;
  }
  EXPECT_EQ(unused, 1);
}

TEST_F(FlashLayout, MisalignedEntriesArePublishedNowhereButCopiesAreAligned) {
  Bytes inner = fvb::Volume().Add(DxeCoreFile(5)).Build();
  fvb::File fvFile;
  fvFile.name = fvb::Guid(0x2222);
  fvFile.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  fvFile.data = fvb::Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, inner);
  // The outer volume holds a nested one that would be found if it were aligned, so an empty FV2
  // list really shows that the search was refused.
  const Bytes outer = fvb::Volume().Add(fvFile).Build();
  // The no-recovery bit keeps this misaligned entry from changing the boot mode, which is checked
  // at the end.
  const FLASH_AREA_ENTRY post = Shifted(Keep({}), PlainVolume(1), 4, kPost | kNoRecovery);
  // A shift of 2 is harmless here: the bytes are copied to a page boundary before the volume is
  // used.
  const FLASH_AREA_ENTRY copy = Shifted(Keep({}), PlainVolume(2), 2, kCopy);
  const FLASH_AREA_ENTRY dxe = Shifted(Keep({}), outer, 4, kDxe | kNested);
  Boot({post, copy, dxe});
  InstallMemory();
  FlashLayoutPostMemEntry(nullptr, S());
  PublishDxeVolumes(S());
  // Only the copy, in its own pages, is published; no nested volume is looked for in the misaligned one.
  auto hobs = Hobs(EFI_HOB_TYPE_FV);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0]->BaseAddress % 0x1000, 0u);
  EXPECT_TRUE(Hobs(EFI_HOB_TYPE_FV2).empty());
  EXPECT_EQ(Infos().size(), 1u);
  // The DXE entry has no no-recovery bit, yet the mode is unchanged: a misaligned volume met in
  // the DXE step does not switch the boot to recovery.
  EXPECT_EQ(Mode(), BOOT_WITH_FULL_CONFIGURATION);
  // A writable copy, because the function is given a non-const pointer and dxe is const.
  FLASH_AREA_ENTRY e = dxe;
  EXPECT_EQ(PublishNestedVolume(S(), &e), EFI_VOLUME_CORRUPTED);
}

TEST_F(FlashLayout, FlashLayoutHobCarriesTheTableWithItsTerminator) {
  Bytes* a = Keep(PlainVolume(1));
  Bytes* b = Keep(PlainVolume(2));
  Bytes* c = Keep(PlainVolume(3));
  // The three entries differ in attributes, and one has no publish bit at all, to show that the
  // HOB carries the whole table and not just the DXE volumes.
  std::vector<FLASH_AREA_ENTRY> entries = {Entry(a, kDxe), Entry(b, kPre), Entry(c, kNoRecovery)};
  Boot(entries);
  InstallMemory();
  PublishDxeVolumes(S());
  VOID* h = P().HobList;
  ASSERT_EQ(NextGuidHob(&gFlashLayoutHobGuid, &h), EFI_SUCCESS);
  auto* g = static_cast<EFI_HOB_GUID_TYPE*>(h);
  // Four entries: the three above and the zero terminator. HobLength includes the HOB's own
  // header.
  ASSERT_EQ(g->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE) + 4 * sizeof(FLASH_AREA_ENTRY));
  std::vector<FLASH_AREA_ENTRY> want = entries;
  want.push_back(FLASH_AREA_ENTRY{});
  EXPECT_EQ(std::memcmp(g + 1, want.data(), want.size() * sizeof(FLASH_AREA_ENTRY)), 0);
}

TEST_F(FlashLayout, LayoutHobOfUnterminatedTableEndsWithZeroEntry) {
  Bytes* a = Keep(PlainVolume(1));
  Boot({Entry(a, kDxe)}, false);
  InstallMemory();
  PublishDxeVolumes(S());
  VOID* h = P().HobList;
  ASSERT_EQ(NextGuidHob(&gFlashLayoutHobGuid, &h), EFI_SUCCESS);
  auto* g = static_cast<EFI_HOB_GUID_TYPE*>(h);
  // One entry and an added zero entry: the table in flash has no terminator, so it is supplied in
  // the HOB and a consumer can rely on finding one.
  ASSERT_EQ(g->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE) + 2 * sizeof(FLASH_AREA_ENTRY));
  FLASH_AREA_ENTRY last;
  std::memcpy(&last, reinterpret_cast<UINT8*>(g + 1) + sizeof(FLASH_AREA_ENTRY), sizeof(last));
  EXPECT_EQ(last.Size, 0u);
  EXPECT_EQ(last.Address, 0u);
}

// ---- nested volumes --------------------------------------------------------------------------------

struct NestedCase {
  const char* name;
  // Whether each volume carries a name of its own. The name is optional, and its absence has to
  // show in the HOB and the PPI.
  bool outerName, innerName;
  int wrap;  // 0 plain FV section, 1 in a type-0 compression section, 2 in an LZMA compression section
};

class FlashNested : public FlashLayout, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(FlashNested, InnerVolumeGetsFv2HobAndInfoPpiWithParents) {
  const NestedCase& c = GetParam();
  Opts innerOpts;
  if (c.innerName) innerOpts.name = fvb::Guid(0x1111);
  Bytes inner = fvb::Volume(innerOpts).Add(DxeCoreFile(5)).Build();
  Bytes fvSection = fvb::Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, inner);
  // The section holding the inner volume is the file body as it is, or becomes the payload of a
  // compression section in the wrapped cases.
  Bytes body = fvSection;
  if (c.wrap == 1) body = fvb::CompressionSection(EFI_NOT_COMPRESSED, fvSection, uint32_t(fvSection.size()));
  if (c.wrap == 2) {
    Bytes lz = corpus::XzLzma(fvSection, "preset=1", true);
    // An empty result means that the test data could not be produced, so the test stops here
    // instead of building a meaningless volume.
    ASSERT_FALSE(lz.empty());
    body = fvb::CompressionSection(LZMA_COMPRESSION, lz, uint32_t(fvSection.size()));
  }
  fvb::File fvFile;
  fvFile.name = fvb::Guid(0x2222);
  fvFile.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  fvFile.data = body;
  fvb::File second = fvFile;  // only the first FV-image file counts
  second.name = fvb::Guid(0x3333);
  Opts outerOpts;
  if (c.outerName) outerOpts.name = fvb::Guid(0x4444);
  Bytes* outer = Keep(fvb::Volume(outerOpts).Add(fvFile).Add(second).Build());
  Boot({Entry(outer, kDxe | kNested)});
  // Must come before publishing: the LZMA case expands its section into newly allocated pages.
  InstallMemory();
  PublishDxeVolumes(S());

  auto fv2 = Hobs(EFI_HOB_TYPE_FV2);
  // One HOB even though the outer volume has two image files; the file name checked below shows
  // that the first was used.
  ASSERT_EQ(fv2.size(), 1u);
  auto* h2 = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME2*>(fv2[0]);
  const UINT8* innerAt = reinterpret_cast<const UINT8*>(UINTN(h2->BaseAddress));
  EXPECT_EQ(h2->Length, inner.size());
  EXPECT_EQ(std::memcmp(innerAt, inner.data(), inner.size()), 0);
  const UINT8* outerBegin = outer->data();
  // Tells the two ways of reaching the inner volume apart: a plain or stored section is used where
  // it lies, inside the outer buffer, while expanded data lies elsewhere.
  const bool inFlash = innerAt >= outerBegin && innerAt < outerBegin + outer->size();
  EXPECT_EQ(inFlash, c.wrap != 2) << "only an LZMA section is expanded into new pages";
  const EFI_GUID zero{};
  // An inner volume without a name gets an all-zero GUID in the HOB.
  EXPECT_TRUE(CompareGuid(&h2->FvName, c.innerName ? &innerOpts.name.value() : &zero));
  EXPECT_TRUE(CompareGuid(&h2->FileName, &fvFile.name));
  // The outer volume has its FV HOB; the nested one only the FV2 HOB.
  ASSERT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 1u);

  auto infos = Infos();
  // The outer volume is announced first, so index 1 is the nested one.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1]->FvInfo, innerAt);
  EXPECT_EQ(infos[1]->FvInfoSize, inner.size());
  if (c.outerName) {
    ASSERT_NE(infos[1]->ParentFvName, nullptr);
    EXPECT_TRUE(CompareGuid(infos[1]->ParentFvName, &outerOpts.name.value()));
  } else {
    // In the PPI a missing parent name is a null pointer, unlike the zero GUID used in the HOB.
    // The parent file name is present either way.
    EXPECT_EQ(infos[1]->ParentFvName, nullptr);
  }
  ASSERT_NE(infos[1]->ParentFileName, nullptr);
  EXPECT_TRUE(CompareGuid(infos[1]->ParentFileName, &fvFile.name));
  // The boot volume, the outer and the inner.
  EXPECT_EQ(P().VolumeCount, 3u) << "the foundation took both volumes";
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashNested,
                         ::testing::Values(NestedCase{"NoNames", false, false, 0},
                                           NestedCase{"BothNamed", true, true, 0},
                                           NestedCase{"InStoredCompression", false, true, 1},
                                           NestedCase{"InLzma", true, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// FindSectionExpanded over hand-made section streams inside a compression section of type 0.
struct StreamCase {
  const char* name;
  // Raw section bytes that become the payload of the compression section. A case expecting success
  // needs a matching section of 7 bytes, since the test checks for 3 bytes of content.
  Bytes stream;
  EFI_STATUS status;
};

class FlashExpandedSearch : public FlashLayout, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FlashExpandedSearch, WalksStreamInsideItsBounds) {
  const StreamCase& c = GetParam();
  fvb::File f;
  f.name = fvb::Guid(7);
  f.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  f.data = fvb::CompressionSection(EFI_NOT_COMPRESSED, c.stream, uint32_t(c.stream.size()));
  Bytes* v = Keep(fvb::Volume().Add(f).Build());
  // The volume under test is itself the boot volume. No layout table is needed, because the search
  // is called directly on a file handle.
  boot_ = v;
  EnterBoot();
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ((*S())->FfsFindNextFile(S(), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, v->data(), &file), EFI_SUCCESS);
  VOID* data = nullptr;
  UINT32 size = 0;
  EXPECT_EQ(FindSectionExpanded(S(), EFI_SECTION_FIRMWARE_VOLUME_IMAGE, file, &data, &size), c.status);
  if (c.status == EFI_SUCCESS) {
    // The 7-byte section less its 4-byte header. The returned pointer must be past the header too,
    // where the 0xAB filler begins.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(static_cast<UINT8*>(data)[0], 0xAB);
  }
}

// Writes a section header over a filled buffer: a 24-bit size, low byte first, that counts the
// header itself, then the type. Raw(7, t) gives 07 00 00 t AB AB AB. The size must be at least 4.
Bytes Raw(uint32_t size, uint8_t type) {
  Bytes s(size, 0xAB);
  s[0] = uint8_t(size), s[1] = uint8_t(size >> 8), s[2] = uint8_t(size >> 16), s[3] = type;
  return s;
}
Bytes Join(std::initializer_list<Bytes> l) { return fvb::Sections(l); }

// Running out of stream, whether exactly at a section's end or with 2 bytes left where a 4-byte
// header should be, is an ordinary "not found". A size that is zero or reaches beyond the stream
// is reported as corruption.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashExpandedSearch,
    ::testing::Values(
        StreamCase{"FoundAfterRawSection", Join({Raw(5, EFI_SECTION_RAW), Raw(7, EFI_SECTION_FIRMWARE_VOLUME_IMAGE)}),
                   EFI_SUCCESS},
        StreamCase{"LastSectionFillingTheRestIsNotStepped", Raw(8, EFI_SECTION_RAW), EFI_NOT_FOUND},
        // A zero size would never advance: refused instead of looping.
        StreamCase{"ZeroSizeSection", Join({Raw(8, EFI_SECTION_RAW), Bytes{0, 0, 0, EFI_SECTION_RAW, 0, 0, 0, 0}}),
                   EFI_VOLUME_CORRUPTED},
        // The matching section claims more than the stream holds.
        StreamCase{"MatchPastTheEnd", [] {
                     Bytes s = Raw(7, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
                     // The header now claims 0x40 = 64 bytes in a 7-byte stream.
                     s[0] = 0x40;
                     return s;
                   }(),
                   EFI_VOLUME_CORRUPTED},
        StreamCase{"TruncatedHeader", Join({Raw(8, EFI_SECTION_RAW), Bytes{1, 2}}), EFI_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashLayout, ExpandedSearchRefusesUnknownCompressionAndNullOutput) {
  fvb::File f;
  f.name = fvb::Guid(7);
  f.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  // Type 3 is neither stored nor LZMA, so the payload must be refused and not passed on as it is.
  f.data = fvb::CompressionSection(3, Bytes(16, 0), 16);
  Bytes* v = Keep(fvb::Volume().Add(f).Build());
  boot_ = v;
  EnterBoot();
  InstallMemory();
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ((*S())->FfsFindNextFile(S(), EFI_FV_FILETYPE_ALL, v->data(), &file), EFI_SUCCESS);
  VOID* data = nullptr;
  // The size argument is left out here, since it is optional; the data pointer is not, as the next
  // call shows.
  EXPECT_EQ(FindSectionExpanded(S(), EFI_SECTION_FIRMWARE_VOLUME_IMAGE, file, &data), EFI_UNSUPPORTED);
  EXPECT_EQ(FindSectionExpanded(S(), EFI_SECTION_FIRMWARE_VOLUME_IMAGE, file, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FlashLayout, NestedVolumeLongerThanItsSectionIsRefused) {
  Bytes inner = fvb::Volume().Add(DxeCoreFile(5)).Build();
  Bytes fvSection = fvb::Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, inner);
  const uint64_t longer = inner.size() + 0x1000;
  // Offset 4 skips the section header, and 32 is where the length sits in the volume header. The
  // section keeps its real size, so the volume claims 0x1000 bytes more than its container holds.
  std::memcpy(fvSection.data() + 4 + 32, &longer, 8);  // the inner FvLength
  fvb::File fvFile;
  fvFile.name = fvb::Guid(0x2222);
  fvFile.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  fvFile.data = fvSection;
  Bytes* outer = Keep(fvb::Volume().Add(fvFile).Build());
  Boot({Entry(outer, kDxe | kNested)});
  InstallMemory();
  FLASH_AREA_ENTRY e = Entry(outer, kDxe | kNested);
  // Called directly, because the status of a single nested volume is what matters here.
  EXPECT_EQ(PublishNestedVolume(S(), &e), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(Hobs(EFI_HOB_TYPE_FV2).empty());
}

// ---- the volume filter ------------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  // The filter is active when value is nonzero and flag is zero. Either of the other settings
  // turns it off, and then a volume without a DXE core is announced as well.
  uint64_t value;
  uint8_t flag;
  bool hasDxeCore;
  bool announced;
};

class FlashFilter : public FlashLayout, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FlashFilter, OnlyVolumesWithDxeCoreWhileFilterActive) {
  const FilterCase& c = GetParam();
  Bytes* v = Keep(c.hasDxeCore ? fvb::Volume().Add(DxeCoreFile(1)).Build() : PlainVolume(1));
  Boot({Entry(v, kPre | kNoRecovery)});
  EFI_HOB_GUID_TYPE* hob = nullptr;
  ASSERT_EQ((*S())->CreateHob(S(), EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 16,
                              reinterpret_cast<VOID**>(&hob)),
            EFI_SUCCESS);
  hob->Name = gVolumeFilterHobGuid;
  VOLUME_FILTER_HOB_DATA d{c.value, c.flag};
  // Nine bytes are the 8-byte value and the 1-byte flag; the HOB was created with 16 bytes of room
  // after its header.
  std::memcpy(hob + 1, &d, 9);
  FLASH_AREA_ENTRY e = Entry(v, kPre);
  // A volume turned away by the filter is reported as EFI_VOLUME_FULL, which keeps it distinct
  // from a damaged one.
  EXPECT_EQ(PublishVolume(S(), &e, FALSE), c.announced ? EFI_SUCCESS : EFI_VOLUME_FULL);
  EXPECT_EQ(Infos().size(), c.announced ? 1u : 0u);
  // The HOB is created even for a rejected volume; what the filter withholds is the info PPI, and
  // with it the announcement to the foundation.
  EXPECT_EQ(Hobs(EFI_HOB_TYPE_FV).size(), 1u) << "the FV HOB stays either way";
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashFilter,
                         ::testing::Values(FilterCase{"ActiveRejectsPlain", 1, 0, false, false},
                                           FilterCase{"ActiveTakesDxeCore", 1, 0, true, true},
                                           FilterCase{"ZeroValueIsOff", 0, 0, false, true},
                                           FilterCase{"FlagSetIsOff", 1, 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
