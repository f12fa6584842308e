// SPDX-License-Identifier: MIT
// Builders of status code data records as reporters lay them out: strings, debug messages and
// assertion records. Each record is an exact-size heap block, so a read past its Size is caught.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "pi/status_code.h"

namespace peitest {

class StatusRecord {
 public:
  // A record whose header says HeaderSize 20 and Size payloadBytes, with that many bytes after it.
  StatusRecord(const EFI_GUID& type, size_t payloadBytes) : bytes_(sizeof(EFI_STATUS_CODE_DATA) + payloadBytes) {
    auto* h = Header();
    h->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    h->Size = uint16_t(payloadBytes);
    h->Type = type;
  }
  EFI_STATUS_CODE_DATA* Header() { return reinterpret_cast<EFI_STATUS_CODE_DATA*>(bytes_.data()); }
  uint8_t* At(size_t offset) { return bytes_.data() + offset; }
  void Put32(size_t offset, uint32_t v) { std::memcpy(At(offset), &v, 4); }
  void PutText(size_t offset, const std::string& s) { std::memcpy(At(offset), s.data(), s.size()); }
  size_t Bytes() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

inline StatusRecord StringRecord(uint32_t stringType, const void* string) {
  StatusRecord r(gEfiStatusCodeDataTypeStringGuid, sizeof(EFI_STATUS_CODE_STRING_DATA) - sizeof(EFI_STATUS_CODE_DATA));
  r.Put32(20, stringType);
  r.Put32(24, uint32_t(reinterpret_cast<uintptr_t>(string)));
  return r;
}

// A debug message: 96 bytes of slots, then the format with its NUL (or without, when terminate is false).
inline StatusRecord DebugRecord(const std::string& format, const std::vector<uint32_t>& slots, bool terminate = true) {
  size_t payload = 4 + kDebugArgumentBytes + format.size() + (terminate ? 1 : 0);
  StatusRecord r(gEfiStatusCodeDataTypeDebugGuid, payload);
  r.Put32(20, 0x80000000);  // error level, not consulted
  for (size_t i = 0; i < slots.size() && i < 24; ++i) r.Put32(24 + 4 * i, slots[i]);
  r.PutText(kDebugFormatOffset, format);
  if (terminate) *r.At(kDebugFormatOffset + format.size()) = 0;
  return r;
}

// An assertion record at base B = start of the header + base: line at B + 20, the file name at B + 32
// and the description after it.
inline StatusRecord AssertRecord(const EFI_GUID& type, size_t base, uint32_t line, const std::string& file,
                                 const std::string& description) {
  size_t end = base + kAssertFileNameOffset + file.size() + 1 + description.size() + 1;
  StatusRecord r(type, end - sizeof(EFI_STATUS_CODE_DATA));
  r.Put32(base + 20, line);
  r.Put32(base + 24, uint32_t(file.size() + 1));
  r.PutText(base + kAssertFileNameOffset, file);
  r.PutText(base + kAssertFileNameOffset + file.size() + 1, description);
  return r;
}

}  // namespace peitest
