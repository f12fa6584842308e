// SPDX-License-Identifier: MIT
// keel-te-offset FILE.ffs: prints the offset of the first TE section's data in an FFS file, so that the
// flash build can rebase the TE image for the address that data gets in the volume.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keel-te-offset FILE.ffs\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < 24) {
    std::fprintf(stderr, "keel-te-offset: %s is not an FFS file\n", argv[1]);
    return 1;
  }
  uint32_t off = (f[19] & 0x01) ? 32 : 24;  // large files have an 8-byte longer header
  while (off + 4 <= f.size()) {
    uint32_t size = f[off] | f[off + 1] << 8 | f[off + 2] << 16;
    if (size < 4 || size > f.size() - off) break;
    if (f[off + 3] == 0x12) {  // EFI_SECTION_TE
      std::printf("%u\n", off + 4);
      return 0;
    }
    off = (off + size + 3) & ~3u;
  }
  std::fprintf(stderr, "keel-te-offset: no TE section in %s\n", argv[1]);
  return 1;
}
