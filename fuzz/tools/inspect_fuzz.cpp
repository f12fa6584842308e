// SPDX-License-Identifier: MIT
// The inspector on arbitrary bytes: every input is parsed and printed both ways without reading outside
// it, and every reported offset lies inside it.
#include <cstdint>
#include <cstdlib>

#include "tools/fw/fwtool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fwtool;
  // An exact-size copy, so a read one past the end is caught.
  Bytes input(data, data + size);
  InspectReport r = InspectImage(input.data(), input.size());
  GuidNames names;
  std::string tree = FormatTree(r, names), json = FormatJson(r, names);
  for (const auto& v : r.volumes)
    for (const auto& p : v.problems)
      if (p.offset > size) std::abort();
  return 0;
}
