// SPDX-License-Identifier: MIT
// Fuzzes the error log over sequences of status codes, flushes and installs of the numbered-variable
// service, with failures of its Set and Get injected call by call.
//
// Input: a sequence of operations, one opcode byte and its arguments each. Reports go through the
// status code module's LogErrorCode; before the service is installed they become pending HOBs. The
// target checks that the overflow list is only ever stored as whole pairs of at most three, that the
// slots hold one byte each, that no more pairs are stored than codes were logged (a pending code is
// stored once however often the log is flushed and whichever writes fail), and that the HOB list stays
// whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pi/error_log.h"
#include "pi/platform_data.h"
#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "statuscode/error_log.h"
#include "tests/statuscode/numbered_store.h"

// The foundation's record as the tests build it.
#include "tests/support/core_record.cpp"

namespace {

[[noreturn]] void Fault(const char* what, unsigned a = 0) {
  std::fprintf(stderr, "error_log fuzz: %s (0x%x)\n", what, a);
  std::abort();
}

// Codes worth reporting: the logged ones, the direct log-code form, near misses and a few others.
constexpr UINT32 kValues[] = {0x00051009, 0x00051006, 0x92009802, 0x92009803, 0x96009800, 0x0001100D,
                              0x00051000, 0x00051005, 0x0005100A, 0x00050000, 0x00010000, 0x03808100,
                              0x038081FF, 0x0380C1FF, 0x07808155, 0x00051004, 0x03021000, 0x12345678};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Reset();
  coretest::CoreRecord core(0x3000);
  const EFI_PEI_SERVICES** s = core.Services();
  coretest::PpiBench bench;
  peitest::NumberedStore store;
  store.guid = gErrorLogVendorGuid;
  uint32_t setFailures = 0, getFailures = 0;  // one bit per call, from the input
  store.failSet = [&](UINT32, UINT32) {
    bool fail = setFailures & 1;
    setFailures >>= 1;
    return fail ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  store.failGet = [&](UINT32) {
    bool fail = getFailures & 1;
    getFailures >>= 1;
    return fail ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  bool installed = false;
  unsigned logged = 0;  // codes that reached RecordErrorCode
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  if (byte() & 1) ErrorLogInit(nullptr, s);  // the flush registered before the service exists

  for (unsigned ops = 0; at < size && ops < 48; ++ops) {
    uint8_t op = byte();
    switch (op % 6) {
      case 0:
      case 1: {  // a code through the log's status-code routine
        UINT32 value = kValues[byte() % (sizeof(kValues) / sizeof(kValues[0]))];
        if (op & 0x80) value = 0x03808100 | byte();
        UINT32 type = (op & 0x40) ? EFI_PROGRESS_CODE : 0x80000002;
        UINT32 state = 0, code = 0;
        if (type == 0x80000002 && FindLogCode(s, type, value, &state, &code) && code != 0) ++logged;
        LogErrorCode(s, type, value, 0, nullptr, nullptr);
        break;
      }
      case 2:  // failures for the next calls of Set and Get
        setFailures = byte();
        getFailures = byte();
        break;
      case 3:
        if (!installed) {
          installed = true;
          (*s)->InstallPpi(s, bench.Ppi(gNumberedVariablePpiGuid, const_cast<NUMBERED_VARIABLE_PPI*>(store.Ppi())));
        }
        break;
      case 4:
        FlushPendingErrors(const_cast<EFI_PEI_SERVICES**>(s), nullptr, nullptr);
        break;
      case 5: {  // what a later phase left in the store
        UINT32 id = (byte() & 3) == 0 ? kErrorLogOverflowId : kErrorLogSlotIds[byte() % 3];
        uint8_t n = byte() % 9;
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = byte();
        if (n == 0)
          store.values.erase(id);
        else
          store.values[id] = v;
        break;
      }
    }
  }

  // What the log stored: slots one byte each, the overflow list whole pairs of at most three.
  unsigned pairs = 0;
  for (const auto& [id, bytes] : store.stored) {
    bool slot = id == kErrorLogSlotIds[0] || id == kErrorLogSlotIds[1] || id == kErrorLogSlotIds[2];
    bool second = id == kErrorLogSlotIds[0] + 1 || id == kErrorLogSlotIds[1] + 1 || id == kErrorLogSlotIds[2] + 1;
    if ((slot || second) && bytes.size() != 1) Fault("slot stored with a size other than 1", id);
    if (id == kErrorLogOverflowId && (bytes.size() % 2 != 0 || bytes.size() > kErrorLogOverflowRoom))
      Fault("overflow list stored with a bad size", unsigned(bytes.size()));
    if (slot) ++pairs;
    if (id == kErrorLogOverflowId && !bytes.empty()) ++pairs;
  }
  if (pairs > logged) Fault("more pairs stored than codes logged", pairs);
  // The HOB list is whole.
  auto* phit = core.Phit();
  uintptr_t p = reinterpret_cast<uintptr_t>(phit), end = uintptr_t(phit->EfiEndOfHobList);
  for (;;) {
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(p);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (h->HobLength < 8 || h->HobLength % 8 || p + h->HobLength > end) Fault("HOB list damaged");
    p += h->HobLength;
  }
  return 0;
}
