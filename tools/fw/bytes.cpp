// SPDX-License-Identifier: MIT
// Checksums and whole-file input and output.
// Sizes of files of 2 GiB and more must be seen, so that they are refused by size (this is a 32-bit build).
#define _FILE_OFFSET_BITS 64
#include "tools/fw/bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace fwtool {

// Sums, a CRC and whole-file input and output for the tools. The sums wrap at their own width, so
// 0xFF + 0x02 gives 0x01 in 8 bits. ReadFile does the opening, the size checks and the reading,
// and ReadInputFile adds the refusal of empty files. Failures come back as messages that name the
// path, ready for a tool to print.
uint8_t Sum8(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}

uint16_t Sum16(const uint8_t* p, size_t n) {
  uint16_t s = 0;
  // Stops before an odd last byte, which is not counted: 5 bytes give two words.
  for (size_t i = 0; i + 1 < n; i += 2) s = uint16_t(s + Get16(p + i));
  return s;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

namespace {
std::string SizeText(uint64_t n) {
  if (n % (1ull << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}
}  // namespace

Result<Bytes> ReadFile(const std::string& path, uint64_t limit) {
  if (path.empty()) return Fail("empty file name");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(path + ": cannot open: " + std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(path + ": cannot read: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Fail(path + ": is a directory, not a file");
  const bool regular = S_ISREG(st.st_mode);
  if (regular && uint64_t(st.st_size) > limit)
    return Fail(path + ": is " + std::to_string(uint64_t(st.st_size)) + " bytes, larger than the limit of " +
                SizeText(limit));
  Bytes data;
  // The size has passed the limit check, so this cannot ask for more than the limit.
  if (regular) data.reserve(size_t(st.st_size));
  uint8_t buf[1 << 16];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(path + ": read error: " + std::strerror(errno));
    }
    if (got == 0) break;
    // Checked again while reading, since a pipe has no size up front and a regular file may grow
    // after fstat.
    if (data.size() + size_t(got) > limit)
      return Fail(path + ": holds more than the limit of " + SizeText(limit) + (regular ? "" : " (not a regular file)"));
    data.insert(data.end(), buf, buf + got);
  }
  return data;
}

Result<Bytes> ReadInputFile(const std::string& path, uint64_t limit) {
  auto data = ReadFile(path, limit);
  if (data && data->empty()) return Fail(path + ": is empty");
  return data;
}

Status WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(path + ": cannot create: " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  // Closing flushes the buffer, so the test after it also catches errors that show up only then.
  out.close();
  if (!out) return Fail(path + ": write error");
  return Success();
}

}  // namespace fwtool
