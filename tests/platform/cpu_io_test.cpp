// SPDX-License-Identifier: MIT
// The CPU I/O interface: block transfers of every width kind, single accesses, and the init entries.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/cpu_io.h"
#include "sim/machine.h"
#include "tests/support/io_trace.h"
#include "tests/support/pei_double.h"

namespace {

using peitest::In;
using peitest::Io;
using peitest::IoBetween;
using peitest::Out;

// A port device at 0x300..0x30F whose reads count up from 0x11 (one step per access, any width).
class CountingPort : public sim::PortDevice {
 public:
  // Width is in bytes and must be 1 to 4: one byte shifts the mask by 24 and leaves 0xFF, four
  // bytes shift it by 0. A width of 0 would shift by 32, which is undefined.
  uint32_t Read(uint16_t, int width) override { return (next++) & (0xFFFFFFFFu >> (32 - 8 * width)); }
  void Write(uint16_t, int, uint32_t) override {}
  uint32_t next = 0x11;
};

class CpuIoTest : public testing::Test {
 protected:
  // The reset comes before the mapping, which belongs to the fresh machine. The interface is then
  // taken from the services table, so the tests use what the entry put there.
  void SetUp() override {
    sim::Reset();
    sim::M().MapPorts(0x300, 0x30F, &port);
    ASSERT_EQ(CpuIoPreMemEntry(nullptr, pei.Services()), EFI_SUCCESS);
    io = pei.Table().CpuIo;
  }
  peitest::PeiDouble pei;
  CountingPort port;
  EFI_PEI_CPU_IO_PPI* io = nullptr;
};

TEST_F(CpuIoTest, PreMemoryEntryFillsTheSlotAndInstallsTheMarker) {
  EXPECT_EQ(io, CpuIoRecord());
  ASSERT_EQ(pei.Installed().size(), 1u);
  EXPECT_EQ(pei.Installed()[0]->Flags, 0x80000010u);
  EXPECT_EQ(std::memcmp(pei.Installed()[0]->Guid, &gEfiPeiCpuIoPpiInstalledGuid, 16), 0);
  EXPECT_EQ(pei.Installed()[0]->Ppi, nullptr);
}

TEST_F(CpuIoTest, PostMemoryEntryOnlyFillsTheSlot) {
  // A second double, because the fixture's one already carries the pre-memory entry's install and
  // could not show a count of zero.
  peitest::PeiDouble after;
  EXPECT_EQ(CpuIoPostMemEntry(nullptr, after.Services()), EFI_SUCCESS);
  EXPECT_EQ(after.Table().CpuIo, CpuIoRecord());
  EXPECT_EQ(after.installCalls, 0);
}

TEST_F(CpuIoTest, FillWriteRepeatsOneBufferElement) {
  uint8_t target[6] = {};
  uint8_t value = 0xAA;
  EXPECT_EQ(io->Mem.Write(pei.Services(), io, EfiPeiCpuIoWidthFillUint8, uintptr_t(target), 4, &value), EFI_SUCCESS);
  // The address moves on while the buffer stays at its one element. The two trailing zeros show
  // that the count of 4 is kept.
  EXPECT_EQ(std::vector<uint8_t>(target, target + 6), (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0, 0}));
}

TEST_F(CpuIoTest, FifoReadKeepsThePort) {
  uint8_t buffer[4] = {};
  EXPECT_EQ(io->Io.Read(pei.Services(), io, EfiPeiCpuIoWidthFifoUint8, 0x304, 3, buffer), EFI_SUCCESS);
  // The reverse of a fill: the port stays at 0x304 while the buffer advances, taking 0x11, 0x12
  // and 0x13 from the counter.
  EXPECT_EQ(IoBetween(0x300, 0x30F), (std::vector<Io>{In(0x304), In(0x304), In(0x304)}));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x11, 0x12, 0x13, 0}));
}

TEST_F(CpuIoTest, PlainTransfersStepAddressAndBuffer) {
  uint16_t words[2] = {0x1234, 0x5678};
  io->Io.Write(pei.Services(), io, EfiPeiCpuIoWidthUint16, 0x300, 2, words);
  uint32_t wide[2] = {0x89ABCDEF, 0x01234567};
  // One 64-bit element goes out as two 32-bit accesses, the low half at 0x308 and then the high
  // half at 0x30C.
  io->Io.Write(pei.Services(), io, EfiPeiCpuIoWidthUint64, 0x308, 1, wide);
  EXPECT_EQ(IoBetween(0x300, 0x30F), (std::vector<Io>{Out(0x300, 0x1234, 2), Out(0x302, 0x5678, 2),
                                                      Out(0x308, 0x89ABCDEF, 4), Out(0x30C, 0x01234567, 4)}));
  // Memory, through an unaligned buffer.
  uint8_t source[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t target[2] = {};
  // Starting at source + 1 leaves the buffer misaligned for 32-bit elements; bytes 1, 2, 3, 4 must
  // still arrive as 0x04030201.
  io->Mem.Write(pei.Services(), io, EfiPeiCpuIoWidthUint32, uintptr_t(target), 2, source + 1);
  EXPECT_EQ(target[0], 0x04030201u);
  EXPECT_EQ(target[1], 0x08070605u);
}

TEST_F(CpuIoTest, BadArgumentsAreRefusedAndCountZeroDoesNothing) {
  uint8_t b = 0;
  // Width 12 is the first value past the four plain, four FIFO and four fill widths.
  EXPECT_EQ(io->Io.Read(pei.Services(), io, 12, 0x300, 1, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Mem.Write(pei.Services(), io, 0xFFFFFFFF, uintptr_t(&b), 1, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Io.Read(pei.Services(), io, EfiPeiCpuIoWidthUint8, 0x300, 1, nullptr), EFI_INVALID_PARAMETER);
  // The same null buffer that was just refused is accepted with a count of zero, as nothing is
  // transferred.
  EXPECT_EQ(io->Io.Read(pei.Services(), io, EfiPeiCpuIoWidthUint8, 0x300, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IoBetween(0x300, 0x30F).empty());
}

TEST_F(CpuIoTest, SingleAccesses) {
  auto s = pei.Services();
  EXPECT_EQ(io->IoRead8(s, io, 0x10300), 0x11);  // only the low 16 bits name the port
  EXPECT_EQ(io->IoRead16(s, io, 0x302), 0x12);
  // The low half is read first and takes 0x13 from the counter; the high half takes 0x14.
  EXPECT_EQ(io->IoRead64(s, io, 0x308), 0x0000001400000013ull);
  io->IoWrite64(s, io, 0x300, 0x1122334455667788ull);
  io->IoWrite32(s, io, 0x304, 0xCAFEF00D);
  EXPECT_EQ(IoBetween(0x300, 0x30F, 0),
            (std::vector<Io>{In(0x300), In(0x302, 2), In(0x308, 4), In(0x30C, 4), Out(0x300, 0x55667788, 4),
                             Out(0x304, 0x11223344, 4), Out(0x304, 0xCAFEF00D, 4)}));
  uint64_t cell = 0;
  io->MemWrite64(s, io, uintptr_t(&cell), 0x0102030405060708ull);
  EXPECT_EQ(io->MemRead64(s, io, uintptr_t(&cell)), 0x0102030405060708ull);
  // In memory the cell is 08 07 06 05 04 03 02 01. Writing 0xBEEF at offset 2 replaces 06 05, so
  // the low dword reads 0xBEEF0708 and byte 7 is still 0x01.
  io->MemWrite16(s, io, uintptr_t(&cell) + 2, 0xBEEF);
  EXPECT_EQ(io->MemRead32(s, io, uintptr_t(&cell)), 0xBEEF0708u);
  EXPECT_EQ(io->MemRead8(s, io, uintptr_t(&cell) + 7), 0x01);
}

}  // namespace
