// SPDX-License-Identifier: MIT
// The dispatch PEIMs' boot volume and the report section of their dispatch.
#include "sim/boot/dispatch_report.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "core/base/guid.h"
#include "core/perf.h"
#include "pi/guids.h"
#include "sim/boot/peims/dispatch_peims.h"

#include "keel/dispatch_volume.h"

namespace sim::boot {

namespace {

// Supplies the boot volume for the hosted boot and afterwards tells which PEIMs ran and where.
// DispatchVolumeOptions loads the volume before the boot; DispatchSection works on the HOB list
// the boot left. Collect walks that list once and copies out two sequences, the runs from the
// performance records and the logs the PEIMs wrote, and DispatchSection pairs them by file GUID.
// Name and Where turn GUIDs and entry addresses into readable text.
struct NamedFile {
  const EFI_GUID* guid;
  const char* name;
};

const NamedFile kFiles[] = {
    {&gKeelDispatchConsumerFileGuid, "consumer: needs the producer's PPI"},
    {&gKeelDispatchProducerFileGuid, "producer: installs a PPI"},
    {&gKeelDispatchShadowFileGuid, "shadow: asks to run again from memory"},
    {&gKeelDispatchAprioriFileGuid, "apriori: named by the apriori file"},
    {&gKeelDispatchMemoryFileGuid, "memory: installs permanent memory"},
    {&gKeelDispatchCompressedFileGuid, "compressed: LZMA-compressed, needs memory"},
    {&gKeelDispatchLldInPlaceFileGuid, "lld-xip: lld-link PE32, rebased to run in place"},
    {&gKeelDispatchLldMovedFileGuid, "lld-moved: lld-link PE32, file alignment 0x200, needs memory"},
};

static_assert(kDispatchPermanentMemoryBase == sim::kPermanentMemoryBase &&
                  kDispatchPermanentMemorySize == sim::kPermanentMemorySize,
              "the memory PEIM installs what the hosted SEC maps");

// Where an entry point ran: in place in the boot volume, or from a copy in permanent memory.
const char* Where(UINT32 entry) {
#if KEEL_DISPATCH_VOLUME_BUILT
  // One unsigned comparison tests both ends of the range, since an entry below the base wraps to a
  // huge value. With base 0x1000 and size 0x100, 0x10FF gives 0xFF and passes, while 0xFFF gives
  // 0xFFFFFFFF and fails.
  if (entry - KEEL_DISPATCH_VOLUME_BASE < KEEL_DISPATCH_VOLUME_SIZE) return "in place";
#endif
  if (entry - sim::kPermanentMemoryBase < sim::kPermanentMemorySize) return "from memory";
  return "elsewhere";
}

std::string Name(const EFI_GUID& g) {
  std::string s = GuidText(g);
  for (const NamedFile& f : kFiles)
    if (std::memcmp(f.guid, &g, sizeof g) == 0) s += std::string(" (") + f.name + ")";
  return s;
}

struct Walk {
  std::vector<EFI_GUID> ran;                                // handles of the "PEIM" records, in order
  std::vector<std::pair<EFI_GUID, DISPATCH_LOG_RECORD>> logs;  // file name, record; in HOB order
};

// Collects the performance records and the dispatch log HOBs, bounded like the HOB dump.
Walk Collect(const EFI_HOB_HANDOFF_INFO_TABLE* phit) {
  Walk w;
  const uint64_t end = phit->EfiEndOfHobList;
  auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(phit);
  while (h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    uint64_t at = reinterpret_cast<uintptr_t>(h);
    // A length of 0 would keep the walk on the same HOB forever, and one that reaches past the end
    // would leave the list. Either stops the walk, and what was collected so far is still
    // reported.
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || at + h->HobLength > end) break;
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
      if (GuidEqual(g->Name, gPerformanceHobGuid) && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(PERF_HOB_DATA)) {
        auto* d = reinterpret_cast<const PERF_HOB_DATA*>(g + 1);
        uint32_t n = d->NumberOfEntries < kPerfRecordCapacity ? d->NumberOfEntries : kPerfRecordCapacity;
        for (uint32_t i = 0; i < n; ++i) {
          const CHAR16* t = d->Records[i].Token;
          // The fifth character must be the terminator, so a longer token that begins with PEIM
          // does not count as a run.
          if (t[0] == u'P' && t[1] == u'E' && t[2] == u'I' && t[3] == u'M' && t[4] == 0) w.ran.push_back(d->Records[i].Handle);
        }
      } else if (GuidEqual(g->Name, gKeelDispatchLogHobGuid) && h->HobLength >= kDispatchLogHobLength) {
        DISPATCH_LOG_RECORD r;
        std::memcpy(&r, g + 1, sizeof r);
        w.logs.emplace_back(r.FileName, r);
      }
    }
    h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at + h->HobLength);
  }
  return w;
}

}  // namespace

HostedSec::Options DispatchVolumeOptions() {
  HostedSec::Options options;
#ifdef KEEL_DISPATCH_VOLUME
  std::ifstream in(KEEL_DISPATCH_VOLUME, std::ios::binary);
  std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened gives an empty vector and a truncated one a short vector; neither
  // matches the size, so the options keep their defaults.
  if (volume.size() == KEEL_DISPATCH_VOLUME_SIZE) {
    options.bootFirmwareVolume = std::move(volume);
    options.bootFirmwareVolumeAddress = KEEL_DISPATCH_VOLUME_BASE;
  }
#endif
  return options;
}

std::string DispatchSection(const BootOutcome& o) {
  const EFI_HOB_HANDOFF_INFO_TABLE* list = o.sec->HobList();
  if (list == nullptr) return "(no HOB list)\n";
  Walk w = Collect(list);
  if (w.ran.empty()) return "(no PEIM ran)\n";
  std::string s;
  std::map<size_t, bool> used;
  char line[160];
  for (size_t i = 0; i < w.ran.size(); ++i) {
    std::snprintf(line, sizeof line, "%2zu. ", i + 1);
    s += line + Name(w.ran[i]) + "\n";
    // The log the same run left: the first unused record of that file.
    for (size_t k = 0; k < w.logs.size(); ++k) {
      // Using each record once pairs the runs of a file with its logs in order. If the shadow PEIM
      // is runs 2 and 5 and its logs are k = 1 and k = 4, run 2 takes 1, then run 5 skips 1 as
      // used and takes 4. A run with no log left gets only its name line.
      if (used[k] || !GuidEqual(w.logs[k].first, w.ran[i])) continue;
      used[k] = true;
      const DISPATCH_LOG_RECORD& r = w.logs[k].second;
      std::snprintf(line, sizeof line, "      entry point 0x%08X (%s)", r.EntryPoint, Where(r.EntryPoint));
      s += line;
      // DispatchShadowEntry logs the result of its RegisterForShadow call; the other entry points
      // in dispatch_peims.cpp pass 0 for this field.
      if (GuidEqual(r.FileName, gKeelDispatchShadowFileGuid)) {
        std::snprintf(line, sizeof line, ", RegisterForShadow 0x%08X", r.ShadowStatus);
        s += line;
      }
      s += "\n";
      break;
    }
  }
  return s;
}

}  // namespace sim::boot
