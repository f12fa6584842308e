// SPDX-License-Identifier: MIT
// The simulated platform of the hosted build: device models behind the platform interface, with logs
// that tests read to see what the firmware did to the hardware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pi/base.h"
#include "pi/pei_services.h"
#include "platform/hw/hw.h"

namespace sim {

// One device on the I/O port bus. Width is 1, 2 or 4 bytes.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint32_t Read(uint16_t port, int width) = 0;
  virtual void Write(uint16_t port, int width, uint32_t value) = 0;
};

// One device in the MMIO space.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint32_t MmioRead(uint32_t address, int width) = 0;
  virtual void MmioWrite(uint32_t address, int width, uint32_t value) = 0;
};

// One access of the port bus, kept in global order.
struct IoAccess {
  bool write;
  uint16_t port;
  int width;
  uint32_t value;
  uint64_t atUs = 0;  // the simulated clock (Machine::clockUs) when it happened
};

// A byte-wide capture port (0x80, 0xE0): every byte written, in order.
class BytePort : public PortDevice {
 public:
  uint32_t Read(uint16_t, int) override { return 0xFF; }
  void Write(uint16_t, int width, uint32_t value) override;
  std::vector<uint8_t> bytes;
};

// Port 0xA65: the fatal signal. Kept run-length encoded (a cycle is about nine million writes), with a
// recogniser for whole cycles of the signal pattern. When `stopAfterCycles` is non-zero, the model halts
// the simulation once it has seen that many whole cycles.
class FatalSignalPort : public PortDevice {
 public:
  struct Run {
    uint8_t value;
    uint64_t count;
  };
  uint32_t Read(uint16_t, int) override { return 0xFF; }
  void Write(uint16_t, int width, uint32_t value) override;
  // Whole cycles found from the first write, matched exactly against the pattern.
  int WholeCycles() const;
  uint64_t TotalWrites() const { return total_; }
  // The signal starts with its first 0x00; writes before it (board set-up writes 0x0F to this port)
  // are kept here and are not part of the signal.
  bool Started() const { return total_ != 0; }
  std::vector<uint8_t> prelude;
  std::vector<Run> runs;
  int stopAfterCycles = 0;

 private:
  uint64_t total_ = 0;
};

// The tag port at 0xE0..0xE3: a 32-bit write at 0xE0 is one four-character tag (first character in the
// most significant byte, so the last one lands at 0xE0). `bytes` holds every byte lane written, in
// address order; `writes` every access as made.
class TagPort : public PortDevice {
 public:
  uint32_t Read(uint16_t, int width) override { return 0xFFFFFFFFu >> (32 - 8 * width); }
  void Write(uint16_t port, int width, uint32_t value) override;
  // The 32-bit values written at 0xE0, in order.
  std::vector<uint32_t> Tags() const;
  std::vector<uint8_t> bytes;
  std::vector<IoAccess> writes;
};

// A 16550 UART at 0x3F8..0x3FF. It captures transmitted bytes; the line status register reports the
// transmitter empty unless `stuckBusy` is set, which models a UART that never becomes ready.
class Uart16550 : public PortDevice {
 public:
  explicit Uart16550(uint16_t base) : base_(base) {}
  uint32_t Read(uint16_t port, int width) override;
  void Write(uint16_t port, int width, uint32_t value) override;
  std::string tx;
  bool stuckBusy = false;
  // After each transmitted byte, this many line-status reads report the transmitter busy.
  uint32_t busyReadsPerByte = 0;
  uint64_t lineStatusReads = 0;
  uint8_t regs[8] = {};
  uint8_t dll = 0, dlm = 0;

 private:
  uint16_t base_;
  uint32_t busyLeft_ = 0;
};

// CMOS and RTC at 0x70..0x73: two banks of 128 bytes. Bit 7 of the index written to 0x70 is the NMI
// mask and does not select a register. The clock keeps BCD time in registers 0x00-0x09 and the century
// in 0x32; register C and D are read-only.
class Cmos : public PortDevice {
 public:
  Cmos();
  uint32_t Read(uint16_t port, int width) override;
  void Write(uint16_t port, int width, uint32_t value) override;
  // Advances the clock by one second (BCD, with the carry through to the century), as an update
  // cycle does; nothing happens while register B halts updates.
  void Tick();
  uint8_t bank[2][128] = {};
  uint8_t index[2] = {};
  bool nmiMasked = false;
  bool extendedPresent = true;  // q35 answers 0xFF on 0x72/0x73; tests can model that
  // Register D bit 7, valid RAM and time: clear models a dead battery.
  bool batteryGood = true;
  // Register A shows update-in-progress for the next `updateReads` reads of it, or on every read
  // while `updateStuck` (a clock that never finishes, or reads 0xFF).
  uint32_t updateReads = 0;
  bool updateStuck = false;
  uint64_t registerAReads = 0;
  // When non-zero, the clock ticks once after this many more reads of the time registers (0x00-0x09
  // and the century), so that a reading can straddle the tick.
  uint32_t tickAfterReads = 0;
  bool tickEveryRead = false;  // a clock that never holds still long enough to be read
  uint64_t timeReads = 0;
};

// The 8254 programmable interval timer (ports 0x40-0x43) and system control port B (0x61), whose
// bits 0 (timer 2 gate) and 1 (speaker data) let counter 2's square wave reach the PC speaker. The
// model keeps every tone the speaker made: its divisor and when it started and stopped.
class PitSpeaker : public PortDevice {
 public:
  // The input clock of the timer, Hz.
  static constexpr uint32_t kInputHz = 1193182;

  // One counter as programmed: mode and access from the last control word, the reload value once
  // all of its bytes were written.
  struct Counter {
    uint8_t mode = 0;
    uint8_t access = 0;  // 1 low byte, 2 high byte, 3 low then high
    bool bcd = false;
    uint16_t reload = 0;
    bool loaded = false;
    bool highNext = false;
    uint8_t low = 0;
  };
  // A time the speaker sounded; offUs is UINT64_MAX while it still sounds.
  struct Tone {
    uint16_t divisor;
    uint64_t onUs;
    uint64_t offUs;
    bool operator==(const Tone&) const = default;
  };

  explicit PitSpeaker(const uint64_t* clockUs) : clockUs_(clockUs) {}
  uint32_t Read(uint16_t port, int width) override;
  void Write(uint16_t port, int width, uint32_t value) override;

  Counter counter[3];
  uint8_t portB = 0;  // bits 0-3 as last written to 0x61
  std::vector<Tone> tones;
  // Every control word written to 0x43 and every byte written to a counter, in order.
  struct PitWrite {
    uint16_t port;
    uint8_t value;
    bool operator==(const PitWrite&) const = default;
  };
  std::vector<PitWrite> writes;

  bool Sounding() const;

 private:
  void Update();
  const uint64_t* clockUs_;
};

// One PCI configuration cycle, through CF8/CFC or through the MMIO window.
struct PciCycle {
  bool write;
  bool mmio;
  uint8_t bus, dev, fn;
  uint16_t offset;
  int width;
  uint32_t value;
};

// PCI configuration space: mechanism #1 at 0xCF8/0xCFC and the enhanced window at 0xF8000000.
// Present functions hold 4 KiB of registers; absent ones read all ones.
class PciConfig : public PortDevice, public MmioDevice {
 public:
  static constexpr uint32_t kEcamBase = 0xF8000000;
  static constexpr uint32_t kEcamSize = 0x04000000;  // buses 0..63
  PciConfig();
  uint32_t Read(uint16_t port, int width) override;
  void Write(uint16_t port, int width, uint32_t value) override;
  uint32_t MmioRead(uint32_t address, int width) override;
  void MmioWrite(uint32_t address, int width, uint32_t value) override;
  // Adds a function with the given vendor and device IDs.
  std::vector<uint8_t>& AddFunction(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device);
  std::vector<uint8_t>* Function(uint8_t bus, uint8_t dev, uint8_t fn);
  // Whether the LPC bridge (0:31.0) forwards this I/O port: the configuration ports by register 0x82
  // bits 12/13, anything else by an enabled generic range (registers 0x84..0x90).
  bool LpcDecodes(uint16_t port);
  std::vector<PciCycle> cycles;
  uint32_t address = 0;
  // Whether the chipset decodes the enhanced window; when it does not, the window reads all ones
  // and takes no writes, and no cycle reaches a function.
  bool windowDecoded = true;

 private:
  uint32_t Access(bool write, bool mmio, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t off, int width,
                  uint32_t value);
  std::map<uint32_t, std::vector<uint8_t>> functions_;
};

// A Super I/O chip behind the LPC bridge's configuration port 0x2E/0x2F. Absent by default, as on
// q35: the ports read 0xFF and writes are lost. When present it answers only while the LPC bridge
// decodes 0x2E (enable bit 12 of 0:31.0 register 0x82). Configuration mode is entered with 0x55 and
// left with 0xAA at the index port; register 0x07 selects the logical device; registers below 0x30
// are global.
class SuperIo : public PortDevice {
 public:
  uint32_t Read(uint16_t port, int width) override;
  void Write(uint16_t port, int width, uint32_t value) override;
  // A register as the chip holds it (ldn is ignored for global registers).
  uint8_t Reg(uint8_t ldn, uint8_t reg) const;
  void SetReg(uint8_t ldn, uint8_t reg, uint8_t value);
  bool present = false;
  std::function<bool()> decoded = [] { return true; };
  bool configMode = false;
  uint8_t index = 0;
  // Register writes the chip took, in order (global registers with ldn 0xFF).
  struct ConfigWrite {
    uint8_t ldn, reg, value;
    bool operator==(const ConfigWrite&) const = default;
  };
  std::vector<ConfigWrite> configWrites;
  int modeEntries = 0, modeExits = 0;

 private:
  bool Answers() const { return present && decoded(); }
  uint8_t global_[0x30] = {};
  std::map<uint8_t, std::vector<uint8_t>> ldns_;
};

// The board controller's mailbox at 0xA00..0xA08. Absent by default, as on q35: reads 0xFF, writes are
// lost. When present it answers only while an LPC generic decode range covers 0xA00. A transaction is
// started by 0x01 at 0xA00: the byte at 0xA04 written while 0xA02 holds 0x00 is the command (bit 0:
// write), the one written while it holds 0x04 the data; 0xA06/0xA07 name the register. Done is bit 0 of
// 0xA01 (write 1 to clear), never set when `stuck`.
class BoardController : public PortDevice {
 public:
  uint32_t Read(uint16_t port, int width) override;
  void Write(uint16_t port, int width, uint32_t value) override;
  bool present = false;
  bool stuck = false;
  std::function<bool()> decoded = [] { return true; };
  std::map<uint16_t, uint8_t> registers;
  struct Transaction {
    uint16_t reg;
    uint8_t command;
    uint8_t data;  // written, or read back
    bool operator==(const Transaction&) const = default;
  };
  std::vector<Transaction> transactions;
  uint8_t status = 0;

 private:
  bool Answers() const { return present && decoded(); }
  uint8_t setup_ = 0, command_ = 0, data_ = 0, readData_ = 0xFF;
  uint16_t register_ = 0;
  uint8_t last_[9] = {};
};

// The 6 MiB flash part at 0xFFA00000-0xFFFFFFFF, read through hw::MapFlash. Erased (0xFF) until a
// test writes into `bytes`, which is made on first use.
class FlashPart {
 public:
  static constexpr uint32_t kBase = 0xFFA00000;
  static constexpr uint32_t kSize = 0x600000;
  // The model's bytes for [address, address + length), or nullptr when that is not all flash.
  const void* Map(uint32_t address, uint32_t length);
  // Copies data into the flash at address (a test's way of programming it).
  void Program(uint32_t address, const void* data, size_t length);
  std::vector<uint8_t> bytes;
};

// QEMU's firmware configuration interface: a 16-bit item selector at 0x510 (written with any width,
// the low 16 bits count) and the selected item's bytes at 0x511, one per byte read, 0 past its end.
// Absent by default (the ports float, 0xFF); when present it always has the signature item 0x0000
// ("QEMU") and the RAM-size item 0x0003 (8 bytes, little-endian).
class FwCfg : public PortDevice {
 public:
  static constexpr uint16_t kSelectorPort = 0x510, kDataPort = 0x511;
  uint32_t Read(uint16_t port, int width) override;
  void Write(uint16_t port, int width, uint32_t value) override;
  bool present = false;
  uint64_t ramSize = 0x10000000;
  std::map<uint16_t, std::vector<uint8_t>> items;  // further items, or replacements of the two above
  uint16_t selected = 0;
  uint32_t position = 0;
  int selections = 0;
};

// The whole simulated machine. One instance exists at a time; Reset() builds a fresh one with the
// q35-like device set.
class Machine {
 public:
  Machine();
  void MapPorts(uint16_t first, uint16_t last, PortDevice* dev);
  void MapMmio(uint32_t first, uint32_t last, MmioDevice* dev);

  uint32_t PortRead(uint16_t port, int width);
  void PortWrite(uint16_t port, int width, uint32_t value);
  bool MmioRead(uint32_t address, int width, uint32_t* value);
  bool MmioWrite(uint32_t address, int width, uint32_t value);

  BytePort port80;
  TagPort portE0;
  FatalSignalPort portA65;
  Uart16550 com1{0x3F8};
  Cmos cmos;
  // The simulated wall clock in microseconds: the sim Stall PPI (sim/stall.h) advances it, and the
  // speaker times its tones by it.
  uint64_t clockUs = 0;
  std::vector<uint64_t> stalls;  // every stall of the sim Stall PPI, in microseconds
  PitSpeaker pit{&clockUs};
  // The LPC bridge's RTC power-failure status (0:31.0 register 0xA4, bit 2).
  void SetRtcPowerLoss(bool lost);
  PciConfig pci;
  SuperIo superIo;
  BoardController boardController;
  FlashPart flash;
  FwCfg fwCfg;

  // Every port access in global order (bounded), except the fatal signal itself on port 0xA65.
  std::vector<IoAccess> ioLog;
  size_t ioLogLimit = 1u << 20;
  // Ports nothing answers on; reads give 0xFF (a floating bus) and writes are only logged.
  std::vector<IoAccess> unclaimed;

  std::map<uint32_t, uint64_t> msrs;
  std::function<hw::CpuidResult(uint32_t, uint32_t)> cpuid;
  uint64_t tsc = 0;
  uint64_t tscStep = 1;
  IA32_DESCRIPTOR idtr{};
  UINTN cr0 = 0x00000033, cr3 = 0, cr4 = 0;
  uint64_t pauses = 0;
  uint64_t pauseLimit = uint64_t(1) << 30;  // a spin past this is taken as endless and halts the run
  uint64_t longModeEntry = 0;

 private:
  struct PortRange {
    uint16_t first, last;
    PortDevice* dev;
  };
  struct MmioRange {
    uint32_t first, last;
    MmioDevice* dev;
  };
  std::vector<PortRange> ports_;
  std::vector<MmioRange> mmio_;
};

Machine& M();
// Replaces the machine with a fresh one.
void Reset();

// Ends the current simulated run: control returns to the matching Run() with this reason. Device models
// use it to stop a firmware loop that never ends by itself (the fatal signal, a dead loop).
[[noreturn]] void Halt(const char* reason);

// Runs fn; returns the Halt reason, or "" when fn returned normally.
std::string Run(const std::function<void()>& fn);

// Maps len bytes of anonymous read/write/execute memory at exactly address. Aborts when the range is
// taken: the hosted build places temporary and permanent RAM at fixed 32-bit addresses.
void* MapFixed(uintptr_t address, size_t len);
void Unmap(void* address, size_t len);

}  // namespace sim
