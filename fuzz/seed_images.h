// SPDX-License-Identifier: MIT
// Builders the seed programs share for the firmware-volume shapes they write: sections, FFS files with a
// valid header checksum, and volumes with an optional name in an extended header.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pi/fv.h"
#include "pi/guids.h"

namespace fuzzseed {

using Bytes = std::vector<uint8_t>;

inline void Add(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
inline void AddGuid(Bytes& to, const EFI_GUID& g) {
  auto* p = reinterpret_cast<const uint8_t*>(&g);
  to.insert(to.end(), p, p + sizeof(g));
}
inline void Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}

// A section of the type around the body.
inline Bytes Section(uint8_t type, const Bytes& body) {
  Bytes s(4);
  Put24(s.data(), uint32_t(body.size() + 4));
  s[3] = type;
  Add(s, body);
  return s;
}

// A file with a valid header checksum (its data not checksummed) and the state bits, stored for the
// erase polarity.
inline Bytes File(const EFI_GUID& name, uint8_t type, const Bytes& data, bool polarity = true, uint8_t state = 0x07) {
  Bytes f;
  AddGuid(f, name);
  f.resize(24, 0);
  f[18] = type;
  Put24(f.data() + 20, uint32_t(24 + data.size()));
  f[17] = FFS_FIXED_CHECKSUM;
  uint8_t sum = 0;
  for (int i = 0; i < 24; ++i)
    if (i != 16 && i != 17 && i != 23) sum = uint8_t(sum + f[i]);
  f[16] = uint8_t(-sum);
  f[23] = polarity ? uint8_t(~state) : state;
  Add(f, data);
  return f;
}

// An FFS2 volume of the files, 8-byte aligned, followed by freeBytes of erased space; named (in an
// extended header) when name is not NULL.
inline Bytes Volume(const std::vector<Bytes>& files, bool polarity, const EFI_GUID* name, size_t freeBytes) {
  const uint8_t erased = polarity ? 0xFF : 0x00;
  Bytes v(72, 0);
  std::memcpy(v.data() + 16, &gEfiFirmwareFileSystem2Guid, 16);
  uint32_t signature = EFI_FVH_SIGNATURE, attributes = polarity ? EFI_FVB2_ERASE_POLARITY : 0;
  std::memcpy(v.data() + 40, &signature, 4);
  std::memcpy(v.data() + 44, &attributes, 4);
  v[48] = 72;
  v[55] = EFI_FVH_REVISION;
  if (name != nullptr) {
    v[52] = 72;
    AddGuid(v, *name);
    uint32_t extSize = 20;
    v.insert(v.end(), reinterpret_cast<uint8_t*>(&extSize), reinterpret_cast<uint8_t*>(&extSize) + 4);
  }
  for (const Bytes& f : files) {
    while (v.size() % 8) v.push_back(erased);
    Add(v, f);
  }
  v.resize(((v.size() + 7) & ~size_t(7)) + freeBytes, erased);
  uint64_t length = v.size();
  std::memcpy(v.data() + 32, &length, 8);
  return v;
}

}  // namespace fuzzseed
