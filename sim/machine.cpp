// SPDX-License-Identifier: MIT
// Device models of the simulated platform and the machine that routes accesses to them.
#include "sim/machine.h"

#include <sys/mman.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

// ---------------------------------------------------------------------------------------------------
// Capture ports

void BytePort::Write(uint16_t, int width, uint32_t value) {
  // A wider write lands its low byte on the port; the debug ports are byte ports.
  (void)width;
  bytes.push_back(uint8_t(value));
}

namespace {

// The fatal signal as runs of equal bytes, adjacent equal runs merged: one cycle is two groups of three
// bursts (0x00 once, 0x03 x 500000, 0x00 x 500000) each followed by 800000 zeros, then 1200000 zeros.
void AppendRun(std::vector<FatalSignalPort::Run>& runs, uint8_t v, uint64_t n) {
  // Merging gives a byte sequence exactly one run list, so the captured runs and the expected ones
  // can be compared entry by entry.
  if (!runs.empty() && runs.back().value == v)
    runs.back().count += n;
  else
    runs.push_back({v, n});
}

// One cycle comes to 13 runs: a single 0x00, then six pairs of 0x03 and 0x00. Zeros merge across
// the boundaries, giving 500001 between bursts, 1300001 between the groups and 2500000 at the end.
// Each further cycle adds 12 runs, because its first 0x00 joins the run before it.
std::vector<FatalSignalPort::Run> ExpectedFatalRuns(int cycles) {
  std::vector<FatalSignalPort::Run> r;
  for (int c = 0; c < cycles; ++c) {
    for (int g = 0; g < 2; ++g) {
      for (int b = 0; b < 3; ++b) {
        AppendRun(r, 0x00, 1);
        AppendRun(r, 0x03, 500000);
        AppendRun(r, 0x00, 500000);
      }
      AppendRun(r, 0x00, 800000);
    }
    AppendRun(r, 0x00, 1200000);
  }
  return r;
}

// This is 8800006 writes. It must stay in step with ExpectedFatalRuns, since Write uses it to find
// the cycle boundaries.
constexpr uint64_t kFatalCycleWrites = 2 * (3 * (1 + 500000 + 500000) + 800000) + 1200000;

}  // namespace

void FatalSignalPort::Write(uint16_t, int, uint32_t value) {
  // Only the first 0x00 starts the signal; from then on every byte counts towards it, whatever its
  // value.
  if (!Started() && uint8_t(value) != 0) {
    prelude.push_back(uint8_t(value));
    return;
  }
  AppendRun(runs, uint8_t(value), 1);
  ++total_;
  // WholeCycles rebuilds the pattern on each call, so it is asked only where a cycle could just
  // have ended. If enough writes for the wanted cycles have passed without a match, the run halts
  // with the mismatch reason instead of continuing.
  if (stopAfterCycles > 0 && total_ % kFatalCycleWrites == 0) {
    if (WholeCycles() >= stopAfterCycles) Halt("fatal signal");
    if (total_ / kFatalCycleWrites >= uint64_t(stopAfterCycles))
      Halt("fatal signal: pattern mismatch on port 0xA65");
  }
}

// Tries one cycle, then two, up to 64, and keeps the last count that fitted. A misfit ends the
// search, because longer patterns begin with the same runs.
int FatalSignalPort::WholeCycles() const {
  int whole = 0;
  for (int k = 1; k <= 64; ++k) {
    auto want = ExpectedFatalRuns(k);
    if (runs.size() < want.size()) break;
    bool ok = true;
    for (size_t i = 0; i < want.size() && ok; ++i) {
      // The last run may be longer than wanted: the next cycle opens with a 0x00 that merges into
      // it. Every earlier run must have the exact count.
      bool last = i + 1 == want.size();
      ok = runs[i].value == want[i].value &&
           (last ? runs[i].count >= want[i].count : runs[i].count == want[i].count);
    }
    if (!ok) break;
    whole = k;
  }
  return whole;
}

// ---------------------------------------------------------------------------------------------------
// 16550 UART

uint32_t Uart16550::Read(uint16_t port, int) {
  int reg = port - base_;
  // Bit 7 of the line control register (offset 3) turns offsets 0 and 1 into the divisor latch, so
  // divisor bytes never reach tx.
  bool dlab = regs[3] & 0x80;
  switch (reg) {
    case 0:
      return dlab ? dll : 0;
    case 1:
      return dlab ? dlm : regs[1];
    case 2:
      return 0x01;  // no interrupt pending
    case 5:
      ++lineStatusReads;
      // With busyReadsPerByte at 2, the two status reads after a byte return 0x00 and the third
      // returns 0x60, unless stuckBusy is set.
      if (busyLeft_ > 0) {
        --busyLeft_;
        return 0x00;
      }
      return stuckBusy ? 0x00 : 0x60;  // THR empty, transmitter empty
    case 6:
      return 0xB0;  // DCD, DSR, CTS
    default:
      return regs[reg];
  }
}

void Uart16550::Write(uint16_t port, int, uint32_t value) {
  int reg = port - base_;
  bool dlab = regs[3] & 0x80;
  if (reg == 0 && dlab)
    dll = uint8_t(value);
  else if (reg == 1 && dlab)
    dlm = uint8_t(value);
  else if (reg == 0) {
    tx.push_back(char(value));
    busyLeft_ = busyReadsPerByte;
  }
  else
    regs[reg] = uint8_t(value);
}

// ---------------------------------------------------------------------------------------------------
// CMOS / RTC

Cmos::Cmos() {
  // RTC: a fixed time (BCD, 24-hour), status registers as after a good power-up.
  uint8_t* b = bank[0];
  b[0x00] = 0x00;  // seconds
  b[0x02] = 0x30;  // minutes
  b[0x04] = 0x12;  // hours
  b[0x06] = 0x05;  // day of week
  b[0x07] = 0x18;  // day of month
  b[0x08] = 0x12;  // month
  b[0x09] = 0x26;  // year
  b[0x0A] = 0x26;  // divider on, rate 1024 Hz, no update in progress
  b[0x0B] = 0x02;  // 24-hour, BCD
  b[0x0D] = 0x80;  // battery good
  b[0x32] = 0x20;  // century
}

namespace {

bool TimeRegister(uint8_t reg) { return reg <= 0x09 || reg == 0x32; }

// One BCD digit pair up by one; true when it wrapped from `last` to `first`.
bool BcdStep(uint8_t* v, uint8_t first, uint8_t last) {
  // BCD bytes sort like the numbers they encode, so they can be compared raw. A value already past
  // the limit wraps too, such as day 0x31 in a month that ends at 0x30.
  if (*v >= last) {
    *v = first;
    return true;
  }
  // Going through binary carries between the digits: 0x39 becomes 40 and is stored as 0x40.
  uint8_t n = uint8_t((*v >> 4) * 10 + (*v & 0x0F) + 1);
  *v = uint8_t(((n / 10) << 4) | (n % 10));
  return false;
}

uint8_t BcdDaysInMonth(uint8_t month, unsigned year) {
  static const uint8_t kDays[] = {0x31, 0x28, 0x31, 0x30, 0x31, 0x30, 0x31, 0x31, 0x30, 0x31, 0x30, 0x31};
  unsigned m = (month >> 4) * 10 + (month & 0x0F);
  // A month outside 1 to 12 counts as 31 days, which also keeps the table subscript in range.
  if (m < 1 || m > 12) return 0x31;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return m == 2 && leap ? 0x29 : kDays[m - 1];
}

}  // namespace

// The carry ripples upwards: the first field that does not wrap ends the tick. From 23:59:59 the
// seconds, minutes and hours all wrap, and only then do the weekday and date move.
void Cmos::Tick() {
  uint8_t* b = bank[0];
  if (b[0x0B] & 0x80) return;  // updates halted
  auto dec = [](uint8_t v) { return unsigned((v >> 4) * 10 + (v & 0x0F)); };
  if (!BcdStep(&b[0x00], 0x00, 0x59)) return;
  if (!BcdStep(&b[0x02], 0x00, 0x59)) return;
  if (!BcdStep(&b[0x04], 0x00, 0x23)) return;
  // The weekday runs from 1 to 7: 7 % 7 + 1 gives 1 again.
  b[0x06] = uint8_t(b[0x06] % 7 + 1);
  // Century and year registers combine into a binary year for the leap rule: 0x20 and 0x00 give
  // 2000, so February has 29 days.
  unsigned year = dec(b[0x32]) * 100 + dec(b[0x09]);
  if (!BcdStep(&b[0x07], 0x01, BcdDaysInMonth(b[0x08], year))) return;
  if (!BcdStep(&b[0x08], 0x01, 0x12)) return;
  if (!BcdStep(&b[0x09], 0x00, 0x99)) return;
  BcdStep(&b[0x32], 0x00, 0x99);
}

uint32_t Cmos::Read(uint16_t port, int) {
  switch (port) {
    case 0x70:
    case 0x72:
      return 0xFF;  // index registers are write-only
    case 0x71: {
      uint8_t reg = index[0] & 0x7F;
      if (reg == 0x0A) {
        ++registerAReads;
        // Sampled before the countdown, so updateReads at 1 makes exactly this read show the
        // update bit.
        bool updating = updateStuck || updateReads > 0;
        if (updateReads > 0) --updateReads;
        return uint8_t((bank[0][0x0A] & 0x7F) | (updating ? 0x80 : 0));
      }
      if (reg == 0x0D) return batteryGood ? 0x80 : 0x00;
      if (TimeRegister(reg)) {
        ++timeReads;
        // Taken before any tick, so this read returns the old time and the next one the new: at
        // 0x59 seconds it gives 0x59, then 0x00 with the minute already advanced.
        uint8_t v = bank[0][reg];
        // The countdown fires once and then rests at 0, which means off. While tickEveryRead is
        // set, the countdown is not touched.
        if (tickEveryRead || (tickAfterReads > 0 && --tickAfterReads == 0)) Tick();
        return v;
      }
      return bank[0][reg];
    }
    default:
      return extendedPresent ? bank[1][index[1] & 0x7F] : 0xFF;
  }
}

void Cmos::Write(uint16_t port, int, uint32_t value) {
  switch (port) {
    case 0x70:
      nmiMasked = value & 0x80;
      index[0] = uint8_t(value & 0x7F);
      break;
    case 0x71:
      if (index[0] == 0x0C || index[0] == 0x0D) break;  // read-only
      if (index[0] == 0x0A)
        bank[0][0x0A] = uint8_t(value & 0x7F);  // update-in-progress is the clock's own
      else
        bank[0][index[0]] = uint8_t(value);
      break;
    case 0x72:
      index[1] = uint8_t(value & 0x7F);
      break;
    default:
      if (extendedPresent) bank[1][index[1]] = uint8_t(value);
      break;
  }
}

// ---------------------------------------------------------------------------------------------------
// PCI configuration space

namespace {
// Packs the three numbers into one map key: 0:31.0 becomes 0xF8. Keys are distinct as long as dev
// is below 32 and fn below 8.
uint32_t Bdf(uint8_t bus, uint8_t dev, uint8_t fn) { return (uint32_t(bus) << 8) | (uint32_t(dev) << 3) | fn; }
}  // namespace

PciConfig::PciConfig() {
  AddFunction(0, 0, 0, 0x8086, 0x29C0);   // host bridge
  auto& lpc = AddFunction(0, 31, 0, 0x8086, 0x2918);  // LPC bridge
  lpc[0x0B] = 0x06;  // class: bridge
  lpc[0x0A] = 0x01;  // subclass: ISA
}

std::vector<uint8_t>& PciConfig::AddFunction(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor,
                                              uint16_t device) {
  // Adding a function that is already there clears its registers. Map nodes do not move, so
  // references to other functions stay valid.
  auto& f = functions_[Bdf(bus, dev, fn)];
  f.assign(4096, 0);
  f[0] = uint8_t(vendor);
  f[1] = uint8_t(vendor >> 8);
  f[2] = uint8_t(device);
  f[3] = uint8_t(device >> 8);
  return f;
}

std::vector<uint8_t>* PciConfig::Function(uint8_t bus, uint8_t dev, uint8_t fn) {
  auto it = functions_.find(Bdf(bus, dev, fn));
  return it == functions_.end() ? nullptr : &it->second;
}

uint32_t PciConfig::Access(bool write, bool mmio, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t off, int width,
                           uint32_t value) {
  // All ones at the access width: one byte shifts by 24 and leaves 0xFF. This remains the result
  // when the function is absent or the access would run past its 4 KiB.
  uint32_t result = 0xFFFFFFFFu >> (32 - 8 * width);
  auto* f = Function(bus, dev, fn);
  if (f && off + width <= 4096) {
    if (write) {
      for (int i = 0; i < width; ++i)
        if (off + i >= 4) (*f)[off + i] = uint8_t(value >> (8 * i));  // IDs are read-only
    } else {
      result = 0;
      for (int i = 0; i < width; ++i) result |= uint32_t((*f)[off + i]) << (8 * i);
    }
  }
  // Cycles to absent functions are logged as well, and a write is logged with the value asked for
  // even where ID bytes ignored it.
  cycles.push_back({write, mmio, bus, dev, fn, off, width, write ? value : result});
  return result;
}

uint32_t PciConfig::Read(uint16_t port, int width) {
  if (port >= 0xCF8 && port < 0xCFC) return port == 0xCF8 && width == 4 ? address : 0xFFFFFFFFu;
  if (!(address & 0x80000000u)) return 0xFFFFFFFFu >> (32 - 8 * width);
  // The port adds the byte offset within the selected dword. With address 0x8000F880, a read at
  // 0xCFE reaches 0:31.0 offset 0x80 + 2 = 0x82. Only the first 256 bytes of a function can be
  // reached this way.
  uint16_t off = uint16_t((address & 0xFC) + (port - 0xCFC));
  return Access(false, false, uint8_t(address >> 16), (address >> 11) & 0x1F, (address >> 8) & 7, off, width, 0);
}

void PciConfig::Write(uint16_t port, int width, uint32_t value) {
  if (port == 0xCF8 && width == 4) {
    address = value;
    return;
  }
  if (port < 0xCFC || !(address & 0x80000000u)) return;
  uint16_t off = uint16_t((address & 0xFC) + (port - 0xCFC));
  Access(true, false, uint8_t(address >> 16), (address >> 11) & 0x1F, (address >> 8) & 7, off, width, value);
}

uint32_t PciConfig::MmioRead(uint32_t a, int width) {
  if (!windowDecoded) return 0xFFFFFFFFu >> (32 - 8 * width);
  // Bus, device, function and offset sit at bits 20, 15, 12 and 0 of the window offset: 0xF80F80A4
  // is 0:31.0 register 0xA4.
  uint32_t o = a - kEcamBase;
  return Access(false, true, uint8_t(o >> 20), (o >> 15) & 0x1F, (o >> 12) & 7, o & 0xFFF, width, 0);
}

void PciConfig::MmioWrite(uint32_t a, int width, uint32_t value) {
  if (!windowDecoded) return;
  uint32_t o = a - kEcamBase;
  Access(true, true, uint8_t(o >> 20), (o >> 15) & 0x1F, (o >> 12) & 7, o & 0xFFF, width, value);
}

// ---------------------------------------------------------------------------------------------------
// Machine

namespace {

// Initial value of Machine::cpuid, which can be replaced. The subleaf is ignored, and a leaf
// without a case returns zeros.
hw::CpuidResult DefaultCpuid(uint32_t leaf, uint32_t) {
  switch (leaf) {
    case 0x0:
      return {0x0000000D, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
    case 0x1:
      // Family 6; FPU, PSE, TSC, MSR, PAE, CX8, APIC, SEP, PGE, CMOV, FXSR.
      return {0x000606A0, 0x00000800, 0x00000000, 0x0180A379};
    case 0x80000000:
      return {0x80000008, 0, 0, 0};
    case 0x80000001:
      return {0, 0, 0x00000001, 0x2C100800};  // LAHF; SYSCALL, NX, 1-GiB pages, LM
    case 0x80000008:
      // The low byte, 0x28, is the 40 that kDispatchAddressWidth repeats for the CPU HOB; change
      // both together.
      return {0x00003028, 0, 0, 0};  // 40 physical, 48 linear address bits
    default:
      return {0, 0, 0, 0};
  }
}

// Holds nothing until M() or Reset() first creates a machine.
std::unique_ptr<Machine>& Current() {
  static std::unique_ptr<Machine> m;
  return m;
}

// One active Run(). The frames live on the stack of their Run() calls and link outwards, so runs
// can nest and g_run names the innermost.
struct RunFrame {
  std::jmp_buf buf;
  RunFrame* outer;
};
RunFrame* g_run = nullptr;
std::string g_haltReason;

}  // namespace

// The port and MMIO tables hold plain pointers to member devices, and the lambdas capture this, so
// a Machine has to stay at one address.
Machine::Machine() : cpuid(DefaultCpuid) {
  MapPorts(0x80, 0x80, &port80);
  MapPorts(0xE0, 0xE3, &portE0);
  MapPorts(0x2E, 0x2F, &superIo);
  MapPorts(0xA00, 0xA08, &boardController);
  // Evaluated on each access, so the chip begins or stops answering as soon as firmware changes
  // the bridge's decode registers. Those start at zero, so neither this chip nor the mailbox
  // answers at first.
  superIo.decoded = [this] { return pci.LpcDecodes(0x2E); };
  boardController.decoded = [this] { return pci.LpcDecodes(0xA00); };
  MapPorts(0xA65, 0xA65, &portA65);
  MapPorts(0x3F8, 0x3FF, &com1);
  MapPorts(0x70, 0x73, &cmos);
  MapPorts(0x40, 0x43, &pit);
  MapPorts(0x61, 0x61, &pit);
  MapPorts(FwCfg::kSelectorPort, FwCfg::kDataPort, &fwCfg);
  MapPorts(0xCF8, 0xCFF, &pci);
  MapMmio(PciConfig::kEcamBase, PciConfig::kEcamBase + PciConfig::kEcamSize - 1, &pci);
  msrs[0x1B] = 0xFEE00900;  // local APIC base, enabled, boot processor
}

// Both ends are inclusive. The device is not owned and must outlive the mapping.
void Machine::MapPorts(uint16_t first, uint16_t last, PortDevice* dev) {
  ports_.insert(ports_.begin(), PortRange{first, last, dev});  // newest mapping wins
}

void Machine::MapMmio(uint32_t first, uint32_t last, MmioDevice* dev) {
  mmio_.insert(mmio_.begin(), MmioRange{first, last, dev});
}

uint32_t Machine::PortRead(uint16_t port, int width) {
  // Each port access advances the counter, so time moves on even in a loop that only polls a port.
  ++tsc;
  uint32_t v = 0xFFFFFFFFu >> (32 - 8 * width);
  bool claimed = false;
  for (auto& r : ports_) {
    if (port >= r.first && port <= r.last) {
      v = r.dev->Read(port, width);
      claimed = true;
      break;
    }
  }
  IoAccess a{false, port, width, v, clockUs};
  // Unclaimed accesses go to both logs, but ioLogLimit bounds only ioLog, which keeps the earliest
  // entries.
  if (!claimed) unclaimed.push_back(a);
  if (ioLog.size() < ioLogLimit) ioLog.push_back(a);
  return v;
}

void Machine::PortWrite(uint16_t port, int width, uint32_t value) {
  ++tsc;
  // Recorded before the device runs, because a device can halt the run from its Write and never
  // return here. Started() is likewise tested beforehand, so the signal's first 0x00 is still
  // logged and later signal writes are not.
  IoAccess a{true, port, width, value, clockUs};
  // The fatal signal is millions of writes; what comes before it is logged like any other port.
  if ((port != 0xA65 || !portA65.Started()) && ioLog.size() < ioLogLimit) ioLog.push_back(a);
  for (auto& r : ports_) {
    if (port >= r.first && port <= r.last) {
      r.dev->Write(port, width, value);
      return;
    }
  }
  unclaimed.push_back(a);
}

// False means no device claims the address, and the caller in hw_sim.cpp then accesses real memory
// there. Only the address of the first byte selects the device.
bool Machine::MmioRead(uint32_t address, int width, uint32_t* value) {
  for (auto& r : mmio_) {
    if (address >= r.first && address <= r.last) {
      *value = r.dev->MmioRead(address, width);
      return true;
    }
  }
  return false;
}

bool Machine::MmioWrite(uint32_t address, int width, uint32_t value) {
  for (auto& r : mmio_) {
    if (address >= r.first && address <= r.last) {
      r.dev->MmioWrite(address, width, value);
      return true;
    }
  }
  return false;
}

void Machine::SetRtcPowerLoss(bool lost) {
  // Function 0:31.0 must exist here. The byte is changed directly, so no configuration cycle is
  // logged.
  auto& lpc = *pci.Function(0, 31, 0);
  lpc[0xA4] = uint8_t(lost ? lpc[0xA4] | 0x04 : lpc[0xA4] & ~0x04);
}

Machine& M() {
  auto& m = Current();
  if (!m) m = std::make_unique<Machine>();
  return *m;
}

const void* FlashPart::Map(uint32_t address, uint32_t length) {
  // The part ends at 4 GiB, so address + length could overflow 32 bits; subtracting avoids that.
  // At 0xFFFFFFF0 the offset is 0x5FFFF0, leaving room for 0x10 bytes, and a length of 0x11
  // returns nullptr.
  if (address < kBase || address - kBase > kSize || length > kSize - (address - kBase)) return nullptr;
  if (bytes.empty()) bytes.assign(kSize, 0xFF);
  return bytes.data() + (address - kBase);
}

void FlashPart::Program(uint32_t address, const void* data, size_t length) {
  // A range outside the part aborts the process, unlike Map, which reports it to the caller.
  if (address < kBase || address - kBase > kSize || length > kSize - (address - kBase)) {
    std::fprintf(stderr, "sim: flash write outside the part at 0x%x+0x%zx\n", address, length);
    std::abort();
  }
  if (bytes.empty()) bytes.assign(kSize, 0xFF);
  // Bytes are simply replaced, with no erase needed first. Pointers already obtained from Map see
  // the new contents.
  std::memcpy(bytes.data() + (address - kBase), data, length);
}

// The new machine is built before the old one is destroyed. References from M() and pointers from
// FlashPart::Map end with the old one.
void Reset() { Current() = std::make_unique<Machine>(); }

void Halt(const char* reason) {
  // Copied into a string that outlives the jump, so Run() can return it once the halted frames are
  // gone.
  g_haltReason = reason;
  if (!g_run) {
    std::fprintf(stderr, "sim: halt outside a run: %s\n", reason);
    std::abort();
  }
  // The jump abandons every frame between here and Run() without C++ unwinding, so code under test
  // cannot count on destructors to clean up after a halt.
  std::longjmp(g_run->buf, 1);
}

std::string Run(const std::function<void()>& fn) {
  RunFrame frame;
  // Set before setjmp and left alone afterwards, so its value is still defined when longjmp comes
  // back.
  frame.outer = g_run;
  g_run = &frame;
  if (setjmp(frame.buf) == 0) {
    fn();
    g_run = frame.outer;
    return "";
  }
  // Reached only through Halt(). The outer run becomes current again, so a later halt ends that
  // one.
  g_run = frame.outer;
  return g_haltReason;
}

void* MapFixed(uintptr_t address, size_t len) {
  // MAP_FIXED_NOREPLACE fails if the range is taken instead of replacing what is there. Kernels
  // that do not know the flag treat the address as a hint, which is why the result is compared
  // with it below.
  void* p = mmap(reinterpret_cast<void*>(address), len, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) != address) {
    std::fprintf(stderr, "sim: cannot map %zu bytes at 0x%08lx\n", len, static_cast<unsigned long>(address));
    std::abort();
  }
  return p;
}

void Unmap(void* address, size_t len) { munmap(address, len); }

}  // namespace sim
