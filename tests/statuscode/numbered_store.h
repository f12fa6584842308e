// SPDX-License-Identifier: MIT
// A numbered-variable PPI over a map, for the error log's tests and fuzz target: Set, Get and deletion
// by a Set of size 0, with failures that a test or fuzzer can inject per call.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "pi/numbered_variable.h"

namespace peitest {

class NumberedStore {
 public:
  NumberedStore() { current_ = this; }
  ~NumberedStore() {
    if (current_ == this) current_ = nullptr;
  }
  const NUMBERED_VARIABLE_PPI* Ppi() const { return &ppi_; }

  // Values by Id (the vendor GUID is checked against `guid`).
  std::map<UINT32, std::vector<uint8_t>> values;
  EFI_GUID guid{};
  // Called before every Set / Get with the Id; a non-success status is returned instead of the call.
  std::function<EFI_STATUS(UINT32 id, UINT32 size)> failSet;
  std::function<EFI_STATUS(UINT32 id)> failGet;
  // Every Set as made: Id and the bytes (empty for a delete); `stored` only those that succeeded.
  std::vector<std::pair<UINT32, std::vector<uint8_t>>> sets;
  std::vector<std::pair<UINT32, std::vector<uint8_t>>> stored;

 private:
  static EFI_STATUS EFIAPI Set(CONST EFI_PEI_SERVICES**, UINT32 id, CONST EFI_GUID* guid, UINT32 size,
                               CONST VOID* data) {
    NumberedStore* s = current_;
    if (guid == nullptr || (data == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
    const auto* bytes = static_cast<const uint8_t*>(data);
    s->sets.push_back({id, size ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
    if (s->failSet) {
      EFI_STATUS f = s->failSet(id, size);
      if (f != EFI_SUCCESS) return f;
    }
    if (std::memcmp(guid, &s->guid, sizeof(EFI_GUID)) != 0) return EFI_INVALID_PARAMETER;
    if (size == 0 && !s->values.erase(id)) return EFI_NOT_FOUND;
    if (size != 0) s->values[id].assign(bytes, bytes + size);
    s->stored.push_back(s->sets.back());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Get(CONST EFI_PEI_SERVICES**, UINT32 id, CONST EFI_GUID* guid, UINT32* size,
                               VOID* data) {
    NumberedStore* s = current_;
    if (guid == nullptr || size == nullptr || data == nullptr) return EFI_INVALID_PARAMETER;
    if (s->failGet) {
      EFI_STATUS f = s->failGet(id);
      if (f != EFI_SUCCESS) return f;
    }
    auto it = s->values.find(id);
    if (it == s->values.end() || std::memcmp(guid, &s->guid, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
    UINT32 need = UINT32(it->second.size());
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, it->second.data(), need);
    *size = need;
    return EFI_SUCCESS;
  }
  static inline NumberedStore* current_ = nullptr;
  NUMBERED_VARIABLE_PPI ppi_{Set, Get};
};

}  // namespace peitest
