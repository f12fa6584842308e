// SPDX-License-Identifier: MIT
// Fuzzes the message formatter and the status text built from reporter data, with arbitrary format
// and argument bytes.
//
// Input: [mode] [size] [96 argument bytes] [format bytes...]
//   mode bit 0: pointer mode. Every non-zero slot becomes a pointer into a pool of fuzz bytes with room
//     for the longest read a conversion may make; zero slots stay NULL. Otherwise the slots are raw
//     numbers and the pointer conversions (s, a, S, g, G) of the format are turned into d, since a
//     number taken as a pointer is outside what any formatter can make safe.
//   mode bits 1-2: 0 format alone, 1 as a debug message record, 2 as an assertion record, 3 as a
//     string record.
//   size: output room (1..256) for the plain formatter.
// Every buffer is an exact-size heap block, so any read or write outside it is reported.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "statuscode/format.h"
#include "statuscode/status_code.h"

namespace {

constexpr size_t kPoolBytes = 2048;
constexpr size_t kPoolWindow = 512;  // pointers land in the first 512 bytes: >= 1536 readable after

void CheckOutput(const std::vector<char>& out, INT32 n) {
  if (n < 0 || size_t(n) >= out.size() || out[size_t(n)] != 0) __builtin_trap();
}

void StatusText(uint32_t kind, const uint8_t* args, const std::vector<char>& format, const uint8_t* pool) {
  // The record is exactly as long as its header says.
  std::vector<uint8_t> record;
  const EFI_GUID* type = nullptr;
  if (kind == 1) {
    type = &gEfiStatusCodeDataTypeDebugGuid;
    record.resize(kDebugFormatOffset + format.size());
    std::memcpy(record.data() + 24, args, kDebugArgumentBytes);
    if (!format.empty()) std::memcpy(record.data() + kDebugFormatOffset, format.data(), format.size());
  } else if (kind == 2) {
    type = (args[0] & 1) ? &gStatusCodeAssertDataGuid : &gEfiStatusCodeSpecificDataGuid;
    record.resize(20 + format.size());
    if (!format.empty()) std::memcpy(record.data() + 20, format.data(), format.size());
  } else {
    type = &gEfiStatusCodeDataTypeStringGuid;
    record.resize(sizeof(EFI_STATUS_CODE_STRING_DATA));
    uint32_t stringType = args[0] & 3, at = uint32_t(uintptr_t(pool + args[1]));
    std::memcpy(record.data() + 20, &stringType, 4);
    std::memcpy(record.data() + 24, &at, 4);
  }
  if (record.size() > 0xFFFF + 20u) record.resize(0xFFFF + 20u);
  auto* h = reinterpret_cast<EFI_STATUS_CODE_DATA*>(record.data());
  h->HeaderSize = 20;
  h->Size = uint16_t(record.size() - 20);
  h->Type = *type;
  std::vector<char> text(kStatusTextSize);
  StatusCodeToText(0x90000002, 0x03000007, h, text.data());
  if (std::memchr(text.data(), 0, text.size()) == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + kDebugArgumentBytes) return 0;
  uint8_t mode = data[0];
  size_t room = 1 + data[1];
  const uint8_t* rawArgs = data + 2;
  std::vector<char> format(data + 2 + kDebugArgumentBytes, data + size);

  std::vector<uint8_t> pool(kPoolBytes);
  for (size_t i = 0; i < pool.size(); ++i) pool[i] = size > 0 ? data[i % size] : 0;

  std::vector<uint8_t> args(rawArgs, rawArgs + kDebugArgumentBytes);
  if (mode & 1) {
    for (size_t i = 0; i < kDebugArgumentBytes; i += 4) {
      uint32_t v;
      std::memcpy(&v, &args[i], 4);
      if (v != 0) v = uint32_t(uintptr_t(pool.data() + v % kPoolWindow));
      std::memcpy(&args[i], &v, 4);
    }
  } else {
    for (char& c : format)
      if (c == 's' || c == 'a' || c == 'S' || c == 'g' || c == 'G') c = 'd';
  }

  uint32_t kind = (mode >> 1) & 3;
  if (kind == 0) {
    std::vector<char> out(room);
    const char none = 0;  // an empty format is still a format
    const char* f = format.empty() ? &none : format.data();
    CheckOutput(out, FormatAsciiBounded(out.data(), out.size(), f, format.size(), args.data(), args.size()));
  } else if (kind != 3 || (mode & 1)) {
    StatusText(kind, args.data(), format, pool.data());
  }
  return 0;
}
