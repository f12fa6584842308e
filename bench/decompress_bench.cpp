// SPDX-License-Identifier: MIT
// Decompression throughput against peers measured in the same run on the same corpus: the EFI decoder
// against zlib's inflate of the same data, and an LZMA section expanded by the Decompress path against
// liblzma decoding the same stream straight into a buffer. Prints output MB/s and the ratios.
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/decompress/decompress.h"
#include "pi/hob.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

namespace {

// Time of one run of fn: repeats it until 20 ms have passed.
double OneRound(const std::function<void()>& fn) {
  int n = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    fn();
    ++n;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < 0.02);
  return elapsed / n;
}

// Best times of a and of its peer b, their rounds alternating so that both see the same machine load.
std::pair<double, double> Compare(const std::function<void()>& a, const std::function<void()>& b, int rounds = 15) {
  double bestA = 1e30, bestB = 1e30;
  for (int r = 0; r < rounds; ++r) {
    bestA = std::min(bestA, OneRound(a));
    bestB = std::min(bestB, OneRound(b));
  }
  return {bestA, bestB};
}

// Services for the section path: one preallocated page block and a free-memory area for scratch.
struct SectionServices {
  EFI_PEI_SERVICES table{};
  EFI_PEI_SERVICES* ptr = &table;
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  std::vector<uint8_t> pages, freeMemory;
  static SectionServices* self;
  SectionServices(size_t output, size_t scratch) : pages(output + 8192), freeMemory(scratch + 4096) {
    self = this;
    table.AllocatePages = [](CONST EFI_PEI_SERVICES**, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS* m) {
      *m = reinterpret_cast<UINTN>(self->pages.data());
      return EFI_SUCCESS;
    };
    table.GetHobList = [](CONST EFI_PEI_SERVICES**, VOID** list) {
      *list = &self->handoff;
      return EFI_SUCCESS;
    };
    handoff.EfiFreeMemoryBottom = reinterpret_cast<UINTN>(freeMemory.data());
    handoff.EfiFreeMemoryTop = handoff.EfiFreeMemoryBottom + freeMemory.size();
  }
  const EFI_PEI_SERVICES** Services() { return const_cast<const EFI_PEI_SERVICES**>(&ptr); }
};
SectionServices* SectionServices::self = nullptr;

double MBps(size_t bytes, double seconds) { return double(bytes) / seconds / 1e6; }

bool failed = false;
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    failed = true;
  }
}

}  // namespace

int main() {
  std::vector<corpus::Sample> samples;
  samples.push_back({"text 1 MiB", corpus::Text(1 << 20)});
  samples.push_back({"own ELF", corpus::OwnImage(1 << 20)});
  for (const corpus::Sample& s : corpus::All())
    if (s.name == "mixed_1m") samples.push_back({"mixed 1 MiB", s.data});

  double efiSum = 0, zlibSum = 0, oursSum = 0, libSum = 0;
  std::printf("%-12s %9s | %9s %9s %6s | %9s %9s %6s\n", "input", "bytes", "EFI MB/s", "zlib MB/s", "ratio",
              "LZMA MB/s", "lib MB/s", "ratio");
  for (const corpus::Sample& s : samples) {
    const std::vector<uint8_t>& data = s.data;
    std::vector<uint8_t> out(data.size());

    // EFI (Tiano form, as the section tool writes it) against zlib inflate of the same input.
    std::vector<uint8_t> efi = fwcompress::EfiCompress(data, fwcompress::EfiFormat::Tiano);
    std::vector<uint8_t> scratch(EFI_DECOMPRESS_SCRATCH_SIZE);
    EFI_STATUS st = EFI_SUCCESS;
    uLongf zlen = compressBound(uLong(data.size()));
    std::vector<uint8_t> z(zlen);
    compress2(z.data(), &zlen, data.data(), uLong(data.size()), 9);
    z.resize(zlen);
    int zr = Z_OK;
    std::vector<uint8_t> zout(data.size());
    auto [tEfi, tZlib] = Compare(
        [&] {
          st = EfiDecompress(efi.data(), uint32_t(efi.size()), out.data(), uint32_t(out.size()), scratch.data(),
                             uint32_t(scratch.size()));
        },
        [&] {
          uLongf n = uLongf(zout.size());
          zr = uncompress(zout.data(), &n, z.data(), uLong(z.size()));
        });
    Check(st == EFI_SUCCESS && out == data, s.name + ": EFI round trip");
    Check(zr == Z_OK && zout == data, s.name + ": zlib round trip");

    // LZMA section through the Decompress path against liblzma straight into a buffer.
    std::vector<uint8_t> lz = *fwcompress::LzmaCompress(data);
    std::vector<uint8_t> section(9 + lz.size());
    std::copy(lz.begin(), lz.end(), section.begin() + 9);
    uint32_t size = uint32_t(section.size());
    section[0] = uint8_t(size), section[1] = uint8_t(size >> 8), section[2] = uint8_t(size >> 16);
    section[3] = 0x01, section[8] = LZMA_COMPRESSION;
    uint32_t want = 0, lzScratch = 0;
    LzmaGetInfo(lz.data(), uint32_t(lz.size()), &want, &lzScratch);
    SectionServices services(data.size(), lzScratch);
    VOID* result = nullptr;
    UINTN resultSize = 0;
    lzma_ret lr = LZMA_OK;
    auto [tOurs, tLib] = Compare(
        [&] {
          st = DecompressSection(services.Services(),
                                 reinterpret_cast<const EFI_COMPRESSION_SECTION*>(section.data()), &result,
                                 &resultSize);
        },
        [&] {
          lzma_stream strm = LZMA_STREAM_INIT;
          if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) {
            lr = LZMA_PROG_ERROR;
            return;
          }
          strm.next_in = lz.data();
          strm.avail_in = lz.size();
          strm.next_out = out.data();
          strm.avail_out = out.size();
          lr = lzma_code(&strm, LZMA_FINISH);
          lzma_end(&strm);
        });
    Check(st == EFI_SUCCESS && resultSize == data.size() && memcmp(result, data.data(), data.size()) == 0,
          s.name + ": LZMA section");
    Check(lr == LZMA_STREAM_END && out == data, s.name + ": liblzma direct");

    double efiM = MBps(data.size(), tEfi), zM = MBps(data.size(), tZlib);
    double oM = MBps(data.size(), tOurs), lM = MBps(data.size(), tLib);
    efiSum += tEfi, zlibSum += tZlib, oursSum += tOurs, libSum += tLib;
    std::printf("%-12s %9zu | %9.1f %9.1f %5.2fx | %9.1f %9.1f %5.2fx\n", s.name.c_str(), data.size(), efiM, zM,
                efiM / zM, oM, lM, oM / lM);
    std::printf("%-12s %9s | EFI %zu bytes, zlib -9 %zu bytes | LZMA %zu bytes\n", "", "", efi.size(), z.size(),
                lz.size());
  }
  std::printf("\nEFI decoder vs zlib inflate (whole corpus): %.2fx (target >= 1.0x)\n", zlibSum / efiSum);
  std::printf("LZMA section decode vs liblzma direct (whole corpus): %.2fx (target >= 0.95x)\n", libSum / oursSum);
  return failed ? 1 : 0;
}
