// SPDX-License-Identifier: MIT
// The Decompress PPI and SelectDecoder over a fake services table: the order of its steps, the pages it
// takes, the scratch it borrows from free memory, and every failure path.
#include <gtest/gtest.h>

#include <cstring>

#include "image/decompress/decompress.h"
#include "pi/guids.h"
#include "pi/hob.h"
#include "sim/machine.h"
#include "tests/fixtures/standard_fixtures.h"
#include "tests/image/decompress/corpus.h"
#include "tools/compress/compress.h"

namespace {

// The services the PPI calls, with what they were asked.
struct Fake {
  EFI_PEI_SERVICES table{};
  // The table member is reached through this pointer, since PEI services are passed as a pointer
  // to a pointer. It holds the address of this object's own table, so a copied Fake would still
  // point at the original's.
  EFI_PEI_SERVICES* ptr = &table;
  // Backs AllocatePages. It is never resized, so addresses handed out stay valid as long as the
  // Fake lives.
  std::vector<uint8_t> pool = std::vector<uint8_t>(4 << 20, 0);
  size_t poolUsed = 0;
  std::vector<UINTN> pageRequests;
  std::vector<EFI_MEMORY_TYPE> pageTypes;
  EFI_STATUS allocateStatus = EFI_SUCCESS;
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  // Filled with 0xEE so that a test can tell whether a decoder wrote its scratch here.
  std::vector<uint8_t> freeMemory = std::vector<uint8_t>(256 * 1024, 0xEE);
  const EFI_PEI_PPI_DESCRIPTOR* installed = nullptr;
  EFI_STATUS installStatus = EFI_SUCCESS;

  // The lambdas below become plain function pointers and so cannot capture; they find their state
  // here. Each constructor overwrites it, so service calls go to the Fake built last, and that one
  // must still be alive.
  static Fake* self;
  Fake() {
    self = this;
    table.AllocatePages = [](CONST EFI_PEI_SERVICES**, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* m) {
      // Recorded before the status check, so a refused request counts too; FailuresAfterGetInfo
      // expects one call even when allocation fails.
      self->pageRequests.push_back(pages);
      self->pageTypes.push_back(type);
      if (EfiError(self->allocateStatus)) return self->allocateStatus;
      *m = reinterpret_cast<UINTN>(self->pool.data() + self->poolUsed);
      // Pages are handed out in sequence and never returned: a first request of 2 pages gets
      // offset 0 and moves the next one to 8192.
      self->poolUsed += pages * 4096;
      return EFI_SUCCESS;
    };
    // The handoff block stands in for the whole HOB list. Of its fields only the two free memory
    // bounds are ever set; the rest stay zero.
    table.GetHobList = [](CONST EFI_PEI_SERVICES**, VOID** list) {
      *list = &self->handoff;
      return EFI_SUCCESS;
    };
    table.InstallPpi = [](CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* d) {
      // Kept even when installStatus is a failure, so the descriptor can be inspected after a
      // refused install.
      self->installed = d;
      return self->installStatus;
    };
    SetFree(freeMemory.size());
  }
  // Sets the bounds only and does not resize freeMemory, so `bytes` must not exceed its size if a
  // decoder is to write there. Call it again after reassigning the vector, whose storage may have
  // moved. Zero gives top equal to bottom.
  void SetFree(size_t bytes) {
    handoff.EfiFreeMemoryBottom = reinterpret_cast<UINTN>(freeMemory.data());
    handoff.EfiFreeMemoryTop = handoff.EfiFreeMemoryBottom + bytes;
  }
  // The cast is needed because C++ does not implicitly convert T** to const T**.
  const EFI_PEI_SERVICES** Services() { return const_cast<const EFI_PEI_SERVICES**>(&ptr); }
};
Fake* Fake::self = nullptr;

// A compression section: 24-bit size, type 0x01, UncompressedLength, CompressionType, data.
std::vector<uint8_t> Section(uint8_t compressionType, const std::vector<uint8_t>& data, uint32_t uncompressed) {
  std::vector<uint8_t> s(9);
  // The size covers the 9 header bytes as well: 100 bytes of data give 109, stored as 6D 00 00.
  // Only 24 bits are kept, and a size of FFFFFF would be read as the extended form.
  uint32_t size = uint32_t(9 + data.size());
  s[0] = uint8_t(size), s[1] = uint8_t(size >> 8), s[2] = uint8_t(size >> 16), s[3] = EFI_SECTION_COMPRESSION;
  // Written as given and not checked against the data, so tests can make it disagree with the
  // stream.
  corpus::PutLe32(s, 4, uncompressed);
  s[8] = compressionType;
  s.insert(s.end(), data.begin(), data.end());
  return s;
}
// The result borrows the vector's storage; the vector must outlive it and must not be resized
// meanwhile.
const EFI_COMPRESSION_SECTION* AsSection(const std::vector<uint8_t>& s) {
  return reinterpret_cast<const EFI_COMPRESSION_SECTION*>(s.data());
}

TEST(SelectDecoder, MapsTypesToPairs) {
  struct Case {
    uint8_t type;
    BOOLEAN found;
    DECOMPRESS_GET_INFO getInfo;
    DECOMPRESS_DECOMPRESS decompress;
  } cases[] = {
      {1, TRUE, EfiGetInfo, EfiDecompress}, {2, TRUE, LzmaGetInfo, LzmaDecompress}, {0, FALSE, nullptr, nullptr},
      {3, FALSE, nullptr, nullptr},          {255, FALSE, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Reset for each row, so the rows without a decoder prove that no pointer from an earlier
    // match is reported.
    DECOMPRESS_GET_INFO g = nullptr;
    DECOMPRESS_DECOMPRESS d = nullptr;
    EXPECT_EQ(SelectDecoder(c.type, &g, &d), c.found) << int(c.type);
    EXPECT_EQ(g, c.getInfo) << int(c.type);
    EXPECT_EQ(d, c.decompress) << int(c.type);
  }
}

TEST(DecompressPpi, NullOutputsFailBeforeAnything) {
  Fake f;
  // The section itself is valid, which leaves the null argument as the sole reason to fail.
  std::vector<uint8_t> s = Section(1, fwcompress::EfiCompress(corpus::Text(100), fwcompress::EfiFormat::Tiano), 100);
  VOID* out = nullptr;
  UINTN size = 0;
  EXPECT_EQ(DecompressSection(f.Services(), AsSection(s), nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DecompressSection(f.Services(), AsSection(s), &out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(f.pageRequests.empty());
}

TEST(DecompressPpi, NotCompressedPointsIntoTheSection) {
  Fake f;
  // The length comes from the section size less the 9 header bytes, not from the 999 in
  // UncompressedLength. With n = 0 the call still succeeds, overwrites the 77 with 0 and points
  // just past the header.
  for (size_t n : {0u, 5u}) {
    std::vector<uint8_t> s = Section(0, std::vector<uint8_t>(n, 0x42), 999);
    VOID* out = nullptr;
    UINTN size = 77;
    ASSERT_EQ(DecompressSection(f.Services(), AsSection(s), &out, &size), EFI_SUCCESS);
    EXPECT_EQ(out, s.data() + 9);
    EXPECT_EQ(size, n);
  }
  EXPECT_TRUE(f.pageRequests.empty());
}

TEST(DecompressPpi, UnreadableSectionsAllocateNothing) {
  Fake f;
  std::vector<uint8_t> efi = fwcompress::EfiCompress(corpus::Text(100), fwcompress::EfiFormat::Tiano);
  // Each row stops at a different check. Size 8 is one less than the 9-byte header. FFFFFF selects
  // the extended form, whose 32-bit size sits at offset 4, where the short form has
  // UncompressedLength; 12 is one less than that 13-byte header. The last two rows have valid
  // sections whose streams are too short: EFI data starts with two 32-bit sizes, 8 bytes, and LZMA
  // data needs more than its 13-byte header.
  struct Case {
    const char* name;
    std::vector<uint8_t> section;
    EFI_STATUS status;
  } cases[] = {
      {"compression type 3", Section(3, efi, 100), EFI_UNSUPPORTED},
      {"size below the header", [&] { auto s = Section(1, efi, 100); s[0] = 8, s[1] = 0, s[2] = 0; return s; }(),
       EFI_INVALID_PARAMETER},
      {"extended size below its 13-byte header",
       [&] { auto s = Section(1, efi, 100); s[0] = s[1] = s[2] = 0xFF; corpus::PutLe32(s, 4, 12); return s; }(),
       EFI_INVALID_PARAMETER},
      {"GetInfo fails (EFI data of 7 bytes)", Section(1, std::vector<uint8_t>(7, 0), 0), EFI_INVALID_PARAMETER},
      {"GetInfo fails (LZMA data of 13 bytes)", Section(2, std::vector<uint8_t>(13, 0), 0), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Marker values, never dereferenced: a failing call must leave both outputs as they were.
    VOID* out = reinterpret_cast<VOID*>(0x1234);
    UINTN size = 0x5678;
    EXPECT_EQ(DecompressSection(f.Services(), AsSection(c.section), &out, &size), c.status) << c.name;
    EXPECT_EQ(out, reinterpret_cast<VOID*>(0x1234)) << c.name;
    EXPECT_EQ(size, 0x5678u) << c.name;
  }
  // The Fake is shared by all rows, so this one check covers every call above.
  EXPECT_TRUE(f.pageRequests.empty());
}

// Pages: one more than the whole pages of the output, whatever UncompressedLength claims; the scratch
// starts at the bottom of free memory.
TEST(DecompressPpi, ExpandsIntoFreshPages) {
  struct Case {
    uint8_t type;
    size_t length;
    // Expected count is length / 4096 + 1: 4095 gives 0 + 1, 4096 gives 1 + 1, 8192 gives 2 + 1,
    // and an empty output still takes one page.
    UINTN pages;
  } cases[] = {{1, 4095, 1}, {1, 4096, 2}, {1, 4097, 2}, {2, 4095, 1}, {2, 4096, 2}, {2, 0, 1}, {1, 8192, 3}};
  for (const Case& c : cases) {
    // A new Fake per row restarts the pool at offset 0, which the comparison of `out` with the
    // pool's start relies on, and restores the 0xEE fill.
    Fake f;
    std::vector<uint8_t> data = corpus::Text(c.length, uint32_t(c.length));
    auto packed = fwcompress::CompressForSection(c.type, data);
    ASSERT_TRUE(packed.has_value());
    std::vector<uint8_t> s = Section(c.type, *packed, 1);  // UncompressedLength disagrees
    VOID* out = nullptr;
    UINTN size = 0;
    ASSERT_EQ(DecompressSection(f.Services(), AsSection(s), &out, &size), EFI_SUCCESS) << int(c.type) << "/" << c.length;
    ASSERT_EQ(f.pageRequests.size(), 1u);
    EXPECT_EQ(f.pageRequests[0], c.pages) << int(c.type) << "/" << c.length;
    EXPECT_EQ(f.pageTypes[0], EfiBootServicesCode);
    EXPECT_EQ(out, f.pool.data());
    EXPECT_EQ(size, c.length);
    if (!data.empty()) {
      EXPECT_EQ(0, memcmp(out, data.data(), data.size()));
    }
    if (c.length != 0 || c.type != 1) {
      // Works because the decoder leaves something other than 0xEE in the first scratch byte. The
      // zero-length LZMA row is held to this too.
      EXPECT_NE(f.freeMemory[0], 0xEE) << "scratch not at free memory bottom";
    }
  }
}

// A section nested in another section's data lies wherever that data puts it: 9 bytes into a stored
// compression section, say. Its header is read as bytes, so any alignment decodes (the sanitized build
// reports a typed read of a misaligned header).
TEST(DecompressPpi, SectionsAtAnyAlignmentDecode) {
  std::vector<uint8_t> data = corpus::Text(300);
  for (uint8_t type : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    auto packed = fwcompress::CompressForSection(type, data);
    ASSERT_TRUE(packed.has_value());
    std::vector<uint8_t> s = Section(type, *packed, uint32_t(data.size()));
    for (size_t misalign = 1; misalign < 4; ++misalign) {
      Fake f;
      // The 8 extra bytes lie beyond the size in the section header and are not part of its data.
      // For type 0 `out` points into this buffer, so it has to live until the comparison.
      std::vector<uint8_t> at(misalign + s.size() + 8);
      std::memcpy(at.data() + misalign, s.data(), s.size());
      VOID* out = nullptr;
      UINTN size = 0;
      ASSERT_EQ(DecompressSection(f.Services(), reinterpret_cast<const EFI_COMPRESSION_SECTION*>(at.data() + misalign),
                                  &out, &size),
                EFI_SUCCESS)
          << int(type) << "/" << misalign;
      ASSERT_EQ(size, data.size());
      EXPECT_EQ(0, std::memcmp(out, data.data(), data.size())) << int(type) << "/" << misalign;
    }
  }
}

TEST(DecompressPpi, FailuresAfterGetInfo) {
  std::vector<uint8_t> data = corpus::Text(5000);
  std::vector<uint8_t> lzma = *fwcompress::LzmaCompress(data);
  std::vector<uint8_t> efi = fwcompress::EfiCompress(data, fwcompress::EfiFormat::Tiano);
  uint32_t need = 0, lzmaScratch = 0;
  ASSERT_EQ(LzmaGetInfo(lzma.data(), uint32_t(lzma.size()), &need, &lzmaScratch), EFI_SUCCESS);
  // Every row gets past GetInfo, so pages are requested before the failure shows, hence one call
  // each. The corrupted bytes are at stream offsets 20 and 40, behind the 13-byte LZMA header, so
  // the header still reads well and the decoder is what fails. The LZMA shortage is computed from
  // GetInfo, while the EFI one is the literal 13367, which has to follow any change in that
  // decoder's scratch size.
  struct Case {
    const char* name;
    std::vector<uint8_t> section;
    size_t freeBytes;
    EFI_STATUS allocate;
    EFI_STATUS status;
    size_t pageCalls;
  } cases[] = {
      {"AllocatePages fails", Section(2, lzma, 0), 1 << 20, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1},
      {"free memory one byte short (LZMA)", Section(2, lzma, 0), lzmaScratch - 1, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 1},
      {"free memory one byte short (EFI)", Section(1, efi, 0), 13367, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 1},
      {"no free memory at all", Section(1, efi, 0), 0, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 1},
      {"corrupt data", [&] { auto s = Section(2, lzma, 0); s[9 + 20] ^= 0xFF; s[9 + 40] ^= 0xFF; return s; }(),
       1 << 20, EFI_SUCCESS, EFI_INVALID_PARAMETER, 1},
      // The pages would hold 100 bytes the stream never wrote, reported as part of the output.
      {"LZMA end marker before the header's size",
       [&] {
         auto xz = corpus::XzLzma(data, "lc=3,lp=0,pb=2,dict=64KiB", true);
         // Offset 5 follows the properties byte and the 4-byte dictionary size. Only the low half
         // of the 64-bit size is replaced, giving 5100 for a stream that ends at 5000; the high
         // half is already zero.
         corpus::PutLe32(xz, 5, uint32_t(data.size() + 100));
         return Section(2, xz, 0);
       }(),
       1 << 20, EFI_SUCCESS, EFI_INVALID_PARAMETER, 1},
  };
  for (const Case& c : cases) {
    Fake f;
    // At least one byte keeps the vector non-empty for the row with no free memory. SetFree must
    // come after this, as assign may move the storage.
    f.freeMemory.assign(std::max<size_t>(c.freeBytes, 1), 0xEE);
    f.SetFree(c.freeBytes);
    f.allocateStatus = c.allocate;
    VOID* out = reinterpret_cast<VOID*>(0x1234);
    UINTN size = 0x5678;
    EXPECT_EQ(DecompressSection(f.Services(), AsSection(c.section), &out, &size), c.status) << c.name;
    EXPECT_EQ(f.pageRequests.size(), c.pageCalls) << c.name;
    // Pages may have been taken by now, yet the outputs must still be untouched.
    EXPECT_EQ(out, reinterpret_cast<VOID*>(0x1234)) << c.name;
    EXPECT_EQ(size, 0x5678u) << c.name;
  }
}

TEST(DecompressPpi, FreeMemoryTopBelowBottomCountsAsNone) {
  Fake f;
  // An unchecked unsigned top minus bottom would wrap to a huge value and pass for plenty of
  // memory.
  f.handoff.EfiFreeMemoryTop = f.handoff.EfiFreeMemoryBottom - 1;
  std::vector<uint8_t> s = Section(1, fwcompress::EfiCompress(corpus::Text(100), fwcompress::EfiFormat::Tiano), 0);
  VOID* out = nullptr;
  UINTN size = 0;
  EXPECT_EQ(DecompressSection(f.Services(), AsSection(s), &out, &size), EFI_OUT_OF_RESOURCES);
}

TEST(DecompressPpi, FreeMemoryBeyondAddressableSpaceIsNotBorrowed) {
  Fake f;
  // The range is 0x101000 bytes long, ample by its length alone, but only its first 4096 bytes lie
  // below 4 GiB. Nothing in the Fake backs these addresses, so the call has to refuse before any
  // scratch is written.
  f.handoff.EfiFreeMemoryBottom = 0xFFFFF000;
  f.handoff.EfiFreeMemoryTop = 0x100100000ull;
  std::vector<uint8_t> s = Section(1, fwcompress::EfiCompress(corpus::Text(100), fwcompress::EfiFormat::Tiano), 0);
  VOID* out = nullptr;
  UINTN size = 0;
  EXPECT_EQ(DecompressSection(f.Services(), AsSection(s), &out, &size), EFI_OUT_OF_RESOURCES);
}

TEST(DecompressPpi, InstallPublishesOneConstantDescriptor) {
  Fake f;
  // A failure status shows that the service's result is passed back unchanged.
  f.installStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(InstallDecompressPpi(nullptr, f.Services()), EFI_OUT_OF_RESOURCES);
  ASSERT_NE(f.installed, nullptr);
  // In the PI definitions 0x80000000 ends the descriptor list and 0x10 marks an entry as a PPI.
  EXPECT_EQ(f.installed->Flags, 0x80000010u);
  EXPECT_TRUE(memcmp(f.installed->Guid, &gEfiPeiDecompressPpiGuid, sizeof(EFI_GUID)) == 0);
  auto* ppi = static_cast<const EFI_PEI_DECOMPRESS_PPI*>(f.installed->Ppi);
  EXPECT_EQ(ppi->Decompress, &DecompressPpiDecompress);
}

// The PPI member finds the services table in the cell below the IDT base.
TEST(DecompressPpi, MemberReadsServicesBelowIdt) {
  sim::Reset();
  Fake f;
  static UINTN cells[8];
  // cells[3] is the pointer-sized slot directly below &cells[4], the simulated IDT base. The
  // member takes no services argument, so this slot is its only way to the Fake.
  cells[3] = reinterpret_cast<UINTN>(f.Services());
  sim::M().idtr.Base = reinterpret_cast<UINTN>(&cells[4]);
  ASSERT_EQ(InstallDecompressPpi(nullptr, f.Services()), EFI_SUCCESS);
  auto* ppi = static_cast<const EFI_PEI_DECOMPRESS_PPI*>(f.installed->Ppi);
  std::vector<uint8_t> data = corpus::Text(3000);
  std::vector<uint8_t> s = Section(2, *fwcompress::LzmaCompress(data), 0);
  VOID* out = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ppi->Decompress(ppi, AsSection(s), &out, &size), EFI_SUCCESS);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(0, memcmp(out, data.data(), data.size()));
  EXPECT_EQ(ppi->Decompress(ppi, AsSection(s), nullptr, &size), EFI_INVALID_PARAMETER);
}

// Sections laid out by other toolchains (hand-built fixtures): the extended 32-bit size form, and an
// LZMA stream whose header gives no size, which must decode to exactly UncompressedLength bytes and end
// there with its end marker.
TEST(DecompressPpi, StandardLayoutsExpand) {
  const stdfix::Bytes payload = stdfix::LzmaFixturePayload();  // 36 bytes
  const stdfix::Bytes efi = fwcompress::EfiCompress(payload, fwcompress::EfiFormat::Tiano);
  // With an unknown size the output is UncompressedLength bytes: 36 matches the payload, 37 meets
  // the end marker one byte early, and 35 is full before the marker. With a known size the stream
  // header decides, so a claimed length of 1 still yields 36 bytes.
  struct Case {
    const char* name;
    stdfix::Bytes section;
    EFI_STATUS status;
  } cases[] = {
      {"extended form, EFI", stdfix::ExtendedCompressionSection(1, 36, efi), EFI_SUCCESS},
      {"extended form, stored", stdfix::ExtendedCompressionSection(0, 36, payload), EFI_SUCCESS},
      {"extended form, LZMA of unknown size", stdfix::ExtendedCompressionSection(2, 36, stdfix::LzmaFixtureStream(false)),
       EFI_SUCCESS},
      {"LZMA of unknown size", stdfix::LzmaCompressionSectionUnknownSize(), EFI_SUCCESS},
      {"LZMA of unknown size, UncompressedLength one more", stdfix::CompressionSection(2, 37, stdfix::LzmaFixtureStream(false)),
       EFI_INVALID_PARAMETER},
      {"LZMA of unknown size, UncompressedLength one less", stdfix::CompressionSection(2, 35, stdfix::LzmaFixtureStream(false)),
       EFI_INVALID_PARAMETER},
      {"LZMA of known size, UncompressedLength ignored", stdfix::CompressionSection(2, 1, stdfix::LzmaFixtureStream(true)),
       EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    Fake f;
    VOID* out = nullptr;
    UINTN size = 0;
    // ASSERT rather than EXPECT, because the lines below read through `out`, which stays null if a
    // call expected to succeed fails.
    ASSERT_EQ(DecompressSection(f.Services(), AsSection(c.section), &out, &size), c.status) << c.name;
    if (c.status != EFI_SUCCESS) continue;
    ASSERT_EQ(size, 36u) << c.name;
    EXPECT_EQ(stdfix::Bytes(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + 36), payload) << c.name;
  }
}

}  // namespace
