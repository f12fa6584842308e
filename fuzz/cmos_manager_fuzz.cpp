// SPDX-License-Identifier: MIT
// Fuzzes the CMOS manager over untrusted CMOS contents, platform states and operation sequences,
// buffer mode and the move into permanent memory included.
//
// Input: bytes 0-255 are the two CMOS banks as the simulated RTC holds them; byte 256 holds the
// platform flags (battery, power loss, boot processor, a store with "MonotonicCounter", an update in
// progress for 16 times byte 0x0F reads, or for ever when that byte is 0xFF, the upper bank absent, a
// clock that ticks on every read, the read-only variable PPI installed); the rest is a sequence of
// operations, one opcode byte and its argument bytes each. After every operation the target checks
// that the hardware changed only where that operation may write, that every RTC index kept NMI
// masked, that the HOB list is still whole and that a sentinel HOB next to the manager's blocks is
// untouched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "pi/guids.h"
#include "pi/read_only_variable.h"
#include "platform/cmos/cmos_manager.h"
#include "sim/machine.h"
#include "variable/guid_hob.h"

// The foundation's record as the tests build it.
#include "tests/support/core_record.cpp"

namespace {

constexpr uint32_t kRamBase = 0x100000;  // permanent memory for the move
constexpr uint32_t kRamSize = 0x100000;
constexpr uint32_t kSentinelBytes = 64;
constexpr uint8_t kSentinel = 0x5A;
const EFI_GUID kSentinelGuid = EfiGuid(0x51E7B1E1, 0x0C0A, 0x4F00, 0x8000000000000001ULL);

bool g_counter = false;

EFI_STATUS EFIAPI GetVariable(CONST EFI_PEI_SERVICES**, CONST CHAR16*, CONST EFI_GUID*, UINT32*, UINTN* size,
                              VOID* data) {
  if (!g_counter) return EFI_NOT_FOUND;
  if (*size < 8) {
    *size = 8;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(data, 1, 8);
  *size = 8;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NextName(CONST EFI_PEI_SERVICES**, UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_PEI_READ_ONLY_VARIABLE_PPI g_variables = {GetVariable, NextName};
EFI_PEI_PPI_DESCRIPTOR g_variablesDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                const_cast<EFI_GUID*>(&gEfiPeiReadOnlyVariablePpiGuid), &g_variables};

[[noreturn]] void Fault(const char* what, unsigned a = 0, unsigned b = 0) {
  std::fprintf(stderr, "cmos_manager fuzz: %s (0x%x, 0x%x)\n", what, a, b);
  std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t U8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return uint16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
};

// Registers an operation may change in the hardware (both banks, 0x00-0xFF).
struct Allowed {
  bool reg[256] = {};
  void Add(unsigned r) {
    if (r < 256) reg[r] = true;
  }
  void Range(unsigned first, unsigned last) {
    for (unsigned r = first; r <= last && r < 256; ++r) reg[r] = true;
  }
};

uint8_t& Reg(unsigned r) { return r < 0x80 ? sim::M().cmos.bank[0][r] : sim::M().cmos.bank[1][r - 0x80]; }

void Snapshot(uint8_t (&copy)[256]) {
  for (unsigned r = 0; r < 256; ++r) copy[r] = Reg(r);
}

void CheckChanges(const uint8_t (&before)[256], const Allowed& allowed, unsigned op) {
  for (unsigned r = 0; r < 256; ++r)
    if (Reg(r) != before[r] && !allowed.reg[r]) Fault("register written outside the operation's range", op, r);
}

void CheckIndexes(size_t from) {
  const auto& log = sim::M().ioLog;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].write && log[i].port == 0x70 && (log[i].value & 0x80) == 0) Fault("RTC index without NMI mask", log[i].value);
}

// The list from its PHIT: every HOB at least 8 bytes, a multiple of 8, inside the list, to the end HOB.
void CheckHobList(const EFI_PEI_SERVICES** services) {
  VOID* list = nullptr;
  if (EfiError((*services)->GetHobList(services, &list))) Fault("no HOB list");
  auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  uintptr_t at = reinterpret_cast<uintptr_t>(list), end = uintptr_t(phit->EfiEndOfHobList);
  for (;;) {
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      if (at != end) Fault("end HOB moved");
      return;
    }
    if (h->HobLength < 8 || h->HobLength % 8 != 0 || at + h->HobLength > end) Fault("HOB list damaged", h->HobType);
    at += h->HobLength;
  }
}

void CheckSentinel(const uint8_t* sentinel) {
  for (uint32_t i = 0; i < kSentinelBytes; ++i)
    if (sentinel[i] != kSentinel) Fault("sentinel HOB overwritten", i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 257) return 0;
  static void* ram = sim::MapFixed(kRamBase, kRamSize);
  std::memset(ram, 0, kRamSize);
  sim::Reset();
  sim::Machine& m = sim::M();
  m.ioLogLimit = 1u << 16;
  std::memcpy(m.cmos.bank[0], data, 128);
  std::memcpy(m.cmos.bank[1], data + 128, 128);
  uint8_t flags = data[256];
  m.cmos.batteryGood = flags & 0x01;
  m.SetRtcPowerLoss(flags & 0x02);
  m.msrs[0x1B] = (flags & 0x04) ? 0xFEE00900 : 0xFEE00800;
  g_counter = flags & 0x08;
  // An update cycle in progress for some reads of register A; one that never ends (a stuck or absent
  // clock costs the bounded wait on every time read) only when byte 0x0F says so.
  if (flags & 0x10) {
    m.cmos.updateReads = 16u * data[0x0F];
    m.cmos.updateStuck = data[0x0F] == 0xFF;
  }
  m.cmos.extendedPresent = !(flags & 0x20);
  if (flags & 0x40) m.cmos.tickEveryRead = true;
  Input in{data + 257, size - 257};

  coretest::CoreRecord core(0x6000);
  const EFI_PEI_SERVICES** s = core.Services();
  if (flags & 0x80) (*s)->InstallPpi(s, &g_variablesDescriptor);

  CMOS_MANAGER* manager = nullptr;
  uint8_t* sentinel = nullptr;
  bool moved = false;
  unsigned ops = 0;
  while (in.n > 0 && ops++ < 32) {
    uint8_t before[256];
    Snapshot(before);
    m.ioLog.clear();  // each operation's accesses on their own (a stuck clock makes many)
    Allowed allowed;
    allowed.Add(0x0E);  // the status mirror
    allowed.Add(0x48);  // the persistent status copies
    allowed.Range(0x00, 0x09);  // the clock ticks by itself
    allowed.Add(0x32);
    uint8_t op = in.U8();
    if (manager == nullptr && op % 16 != 15) op = 0;  // everything else needs the manager
    switch (op % 16) {
      case 0: {  // the pre-memory entry (again, when there is a manager)
        allowed.Range(0x40, 0xBF);
        CmosManagerPreMemEntry(nullptr, s);
        VOID* ppi = nullptr;
        if (!EfiError((*s)->LocatePpi(s, &gCmosManagerPpiGuid, 0, nullptr, &ppi))) manager = static_cast<CMOS_MANAGER*>(ppi);
        if (manager != nullptr && sentinel == nullptr) {
          sentinel = static_cast<uint8_t*>(AddGuidHob(s, &kSentinelGuid, kSentinelBytes));
          if (sentinel != nullptr) std::memset(sentinel, kSentinel, kSentinelBytes);
        }
        break;
      }
      case 1: {
        UINT16 id = in.U16();
        UINT8 v;
        CmosReadValue(manager, id, &v);
        break;
      }
      case 2: {
        UINT16 id = in.U16();
        UINT8 v = in.U8();
        if (id >= kCmosFirstTokenId) {
          allowed.Add(CmosTokenRegister(id));
          allowed.Range(0x40, 0x41);  // the checksum
        } else if (id < 0x40) {
          allowed.Add(id);
        }
        CmosWriteValue(manager, id, v);
        break;
      }
      case 3:
        allowed.Range(0x40, 0x41);  // the checksum, where the hardware keeps it while buffered
        SetBufferMode(manager, in.U8() & 0x0C);
        break;
      case 4:
        allowed.Range(0x40, 0xBF);
        CmosLoadDefaults(manager);
        break;
      case 5: {
        UINT16 sum;
        CmosComputeChecksum(manager, &sum);
        break;
      }
      case 6:
        SetStatus(manager, in.U32());
        break;
      case 7:
        ClearStatus(manager, in.U32());
        break;
      case 8: {
        EFI_TIME t;
        GetTime(manager, &t);
        break;
      }
      case 9: {
        EFI_TIME t{};
        t.Year = in.U16();
        t.Month = in.U8();
        t.Day = in.U8();
        t.Hour = in.U8();
        t.Minute = in.U8();
        t.Second = in.U8();
        for (unsigned r : {0x00, 0x02, 0x04, 0x07, 0x08, 0x09, 0x0B, 0x32}) allowed.Add(r);
        SetTime(manager, &t);
        break;
      }
      case 10:
        allowed.Range(0x42, 0x45);
        WriteManagerDword(manager, in.U32());
        break;
      case 11: {
        UINT32 v;
        ReadManagerDword(manager, &v);
        CMOS_STATUS_REPORT r{};
        GetStatusReport(manager, &r);
        FindByteToken(manager, in.U16());
        break;
      }
      case 12: {
        UINT32 direction = in.U8() & 1 ? kCmosRead : kCmosWrite;
        UINT16 reg = in.U16() & 0x1FF;
        UINT8 mask = in.U8(), value = in.U8();
        allowed.Add(reg);
        allowed.Range(0x40, 0x41);
        CmosAccessRegister(manager, direction, reg, mask, &value);
        break;
      }
      case 13:
        if (!moved) {
          // The foundation moves the HOB list (and the pool in it) into permanent memory; the old
          // copy is gone, then the post-memory step runs.
          EFI_HOB_HANDOFF_INFO_TABLE* old = core.Phit();
          size_t used = size_t(old->EfiFreeMemoryBottom - reinterpret_cast<uintptr_t>(old));
          if (!EfiError((*s)->InstallPeiMemory(s, kRamBase, kRamSize))) {
            moved = true;
            std::memset(old, 0xCC, used);
            uintptr_t delta = reinterpret_cast<uintptr_t>(core.Phit()) - reinterpret_cast<uintptr_t>(old);
            if (sentinel != nullptr) sentinel = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(sentinel) + delta);
          }
        }
        [[fallthrough]];
      case 14: {
        allowed.Range(0x42, 0x45);
        CmosManagerPostMemEntry(nullptr, s);
        VOID* ppi = nullptr;
        if (!EfiError((*s)->LocatePpi(s, &gCmosManagerPpiGuid, 0, nullptr, &ppi))) manager = static_cast<CMOS_MANAGER*>(ppi);
        break;
      }
      case 15:
        // The clock moves on, or the battery fails or comes back, between two operations.
        m.cmos.Tick();
        if (in.U8() & 1) m.cmos.batteryGood = !m.cmos.batteryGood;
        break;
    }
    CheckChanges(before, allowed, op % 16);
    CheckIndexes(0);
    CheckHobList(s);
    if (sentinel != nullptr) CheckSentinel(sentinel);
  }
  return 0;
}
