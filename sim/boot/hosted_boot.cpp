// SPDX-License-Identifier: MIT
// The hosted boot and its report sections.
#include "sim/boot/hosted_boot.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/base/hex.h"
#include "core/perf.h"
#include "pi/guids.h"
#include "sim/boot/dispatch_report.h"
#include "sim/machine.h"
#include "sim/status_output.h"

namespace sim::boot {

namespace {

// Runs one boot on the simulated machine and renders what it left behind as a text report.
// RunHostedBoot resets the machine, prepares it, lets HostedSec boot and keeps the ending in a
// BootOutcome; it then walks ReportSections and appends each section's title and text. The
// sections take their data from SEC through the outcome or from the global machine through M(), so
// they must be rendered while the HostedSec object lives and before the next Reset.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut off without notice, so output of unbounded length has to be
  // joined from several calls, as Bytes and HobFields do.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

struct KnownGuid {
  const EFI_GUID* guid;
  const char* name;
};

const KnownGuid kKnownGuids[] = {
    {&gPerformanceHobGuid, "performance records"},
    {&gEfiHobMemoryAllocStackGuid, "stack"},
    {&gEfiHobMemoryAllocModuleGuid, "module"},
    {&gReinvokeRequestHobGuid, "re-entry request"},
};

// DumpHobList pads these names to 19 columns, the length of "resource descriptor"; a longer name
// would push the length column out of line.
const char* HobTypeName(uint16_t type) {
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF:
      return "handoff";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
      return "memory allocation";
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
      return "resource descriptor";
    case EFI_HOB_TYPE_GUID_EXTENSION:
      return "GUID extension";
    case EFI_HOB_TYPE_FV:
      return "firmware volume";
    case EFI_HOB_TYPE_CPU:
      return "CPU";
    case EFI_HOB_TYPE_MEMORY_POOL:
      return "memory pool";
    case EFI_HOB_TYPE_FV2:
      return "firmware volume 2";
    case EFI_HOB_TYPE_UNUSED:
      return "unused";
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
      return "end of list";
    default:
      return "unknown";
  }
}

bool IsZero(const EFI_GUID& g) {
  static const EFI_GUID zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

// Builds the text DumpHobList puts after the type and length. Each case compares HobLength with
// the size of the structure it is about to read and returns an empty string when it is too short,
// so the HOB still gets its line in the dump. Types without a case also give an empty string.
std::string HobFields(const EFI_HOB_GENERIC_HEADER* h) {
  switch (h->HobType) {
    case EFI_HOB_TYPE_HANDOFF: {
      if (h->HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return "";
      auto* p = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(h);
      return Format(
          "\n      version %u, boot mode 0x%02X\n      memory 0x%08llX-0x%08llX, free 0x%08llX-0x%08llX, end of list 0x%08llX",
          p->Version, p->BootMode, (unsigned long long)p->EfiMemoryBottom, (unsigned long long)p->EfiMemoryTop,
          (unsigned long long)p->EfiFreeMemoryBottom, (unsigned long long)p->EfiFreeMemoryTop,
          (unsigned long long)p->EfiEndOfHobList);
    }
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
      if (h->HobLength < sizeof(EFI_HOB_MEMORY_ALLOCATION)) return "";
      auto* a = &reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
      std::string s = Format("  0x%08llX+0x%llX type %u", (unsigned long long)a->MemoryBaseAddress,
                             (unsigned long long)a->MemoryLength, unsigned(a->MemoryType));
      if (!IsZero(a->Name)) s += "  " + GuidText(a->Name);
      // A module allocation begins with the same fields as a plain one and is told apart by its
      // Name GUID. The length is tested as well, because the module fields lie beyond the plain
      // structure.
      if (h->HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) &&
          std::memcmp(&a->Name, &gEfiHobMemoryAllocModuleGuid, sizeof(EFI_GUID)) == 0) {
        auto* m = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION_MODULE*>(h);
        s += Format("\n      module %s, entry 0x%08llX", GuidText(m->ModuleName).c_str(),
                    (unsigned long long)m->EntryPoint);
      }
      return s;
    }
    case EFI_HOB_TYPE_GUID_EXTENSION: {
      if (h->HobLength < sizeof(EFI_HOB_GUID_TYPE)) return "";
      auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
      std::string s = "  " + GuidText(g->Name);
      if (std::memcmp(&g->Name, &gPerformanceHobGuid, sizeof(EFI_GUID)) == 0 &&
          h->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(PERF_HOB_DATA)) {
        auto* d = reinterpret_cast<const PERF_HOB_DATA*>(g + 1);
        // The stored count is capped, so a corrupt one cannot drive the loop past
        // kPerfRecordCapacity records.
        uint32_t n = d->NumberOfEntries < kPerfRecordCapacity ? d->NumberOfEntries : kPerfRecordCapacity;
        for (uint32_t i = 0; i < n; ++i) {
          const PERF_RECORD& r = d->Records[i];
          std::string token;
          // A token that fills all kPerfTokenChars has no terminator to stop at, so the index is
          // bounded too. Each CHAR16 is narrowed to char, which keeps only ASCII text intact.
          for (uint32_t c = 0; c < kPerfTokenChars && r.Token[c] != 0; ++c) token += char(r.Token[c]);
          s += Format("\n      %-8s start %llu end %llu", token.c_str(), (unsigned long long)r.StartTimestamp,
                      (unsigned long long)r.EndTimestamp);
        }
      }
      return s;
    }
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
      if (h->HobLength < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) return "";
      auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
      return Format("  0x%08llX+0x%llX type %u attributes 0x%X", (unsigned long long)r->PhysicalStart,
                    (unsigned long long)r->ResourceLength, unsigned(r->ResourceType), unsigned(r->ResourceAttribute));
    }
    case EFI_HOB_TYPE_CPU: {
      if (h->HobLength < sizeof(EFI_HOB_CPU)) return "";
      auto* c = reinterpret_cast<const EFI_HOB_CPU*>(h);
      return Format("  memory space %u bits, I/O space %u bits", unsigned(c->SizeOfMemorySpace),
                    unsigned(c->SizeOfIoSpace));
    }
    case EFI_HOB_TYPE_MEMORY_POOL:
      // Without this test the unsigned subtraction would wrap for a short length. With the 8-byte
      // header, a length of 24 prints 16 bytes.
      if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return "";
      return Format("  %u bytes", unsigned(h->HobLength - sizeof(EFI_HOB_GENERIC_HEADER)));
    default:
      return "";
  }
}

std::string ComText(const BootOutcome&) {
  const std::string& tx = M().com1.tx;
  if (tx.empty()) return "(nothing)\n";
  // The added line break keeps the next section's title at the start of a line.
  return tx.back() == '\n' ? tx : tx + "\n";
}

std::string Bytes(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return "(nothing)";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) s += Format(i == 0 ? "%02X" : " %02X", bytes[i]);
  return s;
}

std::string Ports(const BootOutcome&) {
  return "port 0x80: " + Bytes(M().port80.bytes) + "\nport 0xE0: " + Bytes(M().portE0.bytes) + "\n";
}

std::string HobList(const BootOutcome& o) {
  const EFI_HOB_HANDOFF_INFO_TABLE* list = o.sec->HobList();
  if (list == nullptr) return "(no HOB list)\n";
  return DumpHobList(list);
}

std::string HighWater(const BootOutcome& o) {
  return Format("stack: %u of %u bytes used\nHOB list: %u of %u bytes used\n", o.sec->StackBytesUsed(),
                kSecStackSize, o.sec->HobBytesUsed(), kPeiTemporaryRamSize);
}

// The reasons are matched by exact text, and RunHostedBoot compares the same strings for its exit
// status, so a reworded reason must be changed in both places. Otherwise it falls through to the
// last line here and to status 2 there.
std::string Outcome(const BootOutcome& o) {
  if (o.haltReason == "fatal signal")
    return Format("fatal signal on port 0xA65: %d whole cycles of the pattern recognised; no permanent memory was "
                  "installed\n",
                  o.fatalCycles);
  if (o.haltReason == "long-mode hand-off")
    return Format("DXE core entered in long mode at 0x%llX\n", (unsigned long long)M().longModeEntry);
  if (o.haltReason.empty())
    return Format("CoreEntry returned 0x%08lX\n", (unsigned long)o.sec->entryStatus);
  return "boot stopped: " + o.haltReason + "\n";
}

}  // namespace

std::string GuidText(const EFI_GUID& g) {
  char text[kGuidTextSize];
  GuidToText(text, sizeof text, g);
  std::string s = text;
  for (const KnownGuid& k : kKnownGuids)
    if (std::memcmp(k.guid, &g, sizeof g) == 0) return s + " (" + k.name + ")";
  return s;
}

std::string DumpHobList(const EFI_HOB_HANDOFF_INFO_TABLE* phit) {
  std::string s;
  const uint64_t end = phit->EfiEndOfHobList;
  auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(phit);
  for (;;) {
    // The line is written before either test below, so the end marker and a damaged HOB both show
    // up in the dump.
    uint64_t at = reinterpret_cast<uintptr_t>(h);
    // The fields may run longer than one formatted line holds (a record per PEIM): appended apart.
    s += Format("  0x%08llX  %-19s length %5u", (unsigned long long)at, HobTypeName(h->HobType),
                unsigned(h->HobLength)) +
         HobFields(h) + "\n";
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // A length of 0 would print the same HOB forever. A HOB at 0x1000 with length 0x20 and a list
    // end of 0x1018 reaches 0x1020, so the walk stops there.
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || at + h->HobLength > end) {
      s += "  (list damaged here: the walk stops)\n";
      break;
    }
    h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at + h->HobLength);
  }
  return s;
}

const std::vector<Section>& ReportSections() {
  // The table is built on the first call and kept, so the returned reference stays valid between
  // boots.
  static const std::vector<Section> sections = {
      {"COM1", ComText},
      {"ports", Ports},
      {"status output", [](const BootOutcome&) { return StatusOutputTimeline(); }},
      {"HOB list", HobList},
      {"PEIM dispatch", DispatchSection},
      {"temporary RAM high-water mark", HighWater},
      {"end of boot", Outcome},
  };
  return sections;
}

int RunHostedBoot(std::string* out) { return RunHostedBoot(out, DispatchVolumeOptions()); }

int RunHostedBoot(std::string* out, HostedSec::Options options) {
  Reset();
  M().portA65.stopAfterCycles = kFatalCyclesToRecognise;
  // The simulated board has been set up before: its CMOS says the configuration is in order (the
  // state byte 0x6F holds 0xA5), so this boot loads no CMOS defaults and reports no error for it. The
  // first boot of a fresh machine is the numbered-variable tests' and the QEMU scenarios' business.
  M().cmos.bank[0][0x6F] = 0xA5;
  HostedSec sec(std::move(options));
  // The cycle count starts as 0 because the port's total is final only once Boot has returned; the
  // next line fills it in.
  BootOutcome outcome{&sec, sec.Boot(), 0};
  outcome.fatalCycles = M().portA65.WholeCycles();
  // Whatever the caller's string held is dropped here; out must not be null.
  out->clear();
  for (const Section& section : ReportSections()) {
    *out += std::string("== ") + section.title + " ==\n";
    *out += section.render(outcome);
  }
  if (outcome.haltReason == "fatal signal") return 1;
  if (outcome.haltReason == "long-mode hand-off") return 0;
  return 2;
}

}  // namespace sim::boot
