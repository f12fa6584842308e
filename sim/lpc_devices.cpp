// SPDX-License-Identifier: MIT
// Devices behind the LPC bridge and the debug ports: the tag port, the Super I/O chip, the board
// controller mailbox, and the bridge's decode of their I/O ranges.
#include "sim/machine.h"

namespace sim {

// ---------------------------------------------------------------------------------------------------
// Tag port

void TagPort::Write(uint16_t port, int width, uint32_t value) {
  writes.push_back({true, port, width, value});
  // The low byte belongs to the lowest port, so the lanes come out in address order: a 32-bit
  // write of 0x11223344 at 0xE0 appends 0x44, 0x33, 0x22, 0x11.
  for (int i = 0; i < width; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

std::vector<uint32_t> TagPort::Tags() const {
  std::vector<uint32_t> tags;
  for (const auto& w : writes)
    if (w.port == 0xE0 && w.width == 4) tags.push_back(w.value);
  return tags;
}

// ---------------------------------------------------------------------------------------------------
// LPC decode of the bridge at 0:31.0

bool PciConfig::LpcDecodes(uint16_t port) {
  auto* f = Function(0, 31, 0);
  if (!f) return false;
  // These helpers read the function's bytes directly, so a decode check adds nothing to the cycles
  // log.
  auto u16 = [&](int o) { return uint16_t((*f)[o] | ((*f)[o + 1] << 8)); };
  auto u32 = [&](int o) { return uint32_t(u16(o)) | (uint32_t(u16(o + 2)) << 16); };
  uint16_t enables = u16(0x82);
  if (port == 0x2E || port == 0x2F) return enables & (1u << 12);
  if (port == 0x4E || port == 0x4F) return enables & (1u << 13);
  // Each range is one dword: bit 0 enables it, bits 15:2 are the base, bits 23:18 name the address
  // bits 7:2 to ignore. With 0x000C0A01 the mask is 0x0F and the base 0xA00, so ports 0xA00 to
  // 0xA0F match.
  for (int r = 0; r < 4; ++r) {
    uint32_t v = u32(0x84 + 4 * r);
    if (!(v & 1)) continue;
    uint32_t mask = ((v >> 16) & 0xFC) | 3;  // address bits 7:2 the range ignores, and 1:0
    if ((port & ~mask & 0xFFFF) == (v & 0xFFFC & ~mask)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Super I/O

uint8_t SuperIo::Reg(uint8_t ldn, uint8_t reg) const {
  if (reg < 0x30) return global_[reg];
  auto it = ldns_.find(ldn);
  return it == ldns_.end() ? 0 : it->second[reg];
}

void SuperIo::SetReg(uint8_t ldn, uint8_t reg, uint8_t value) {
  if (reg < 0x30) {
    global_[reg] = value;
    return;
  }
  auto& d = ldns_[ldn];
  // Sized on first use to cover every 8-bit register number; until then Reg finds no entry and
  // answers 0.
  if (d.empty()) d.assign(256, 0);
  d[reg] = value;
}

uint32_t SuperIo::Read(uint16_t port, int) {
  if (!Answers() || !configMode) return 0xFF;
  return port == 0x2E ? index : Reg(global_[0x07], index);
}

void SuperIo::Write(uint16_t port, int, uint32_t value) {
  if (!Answers()) return;
  uint8_t v = uint8_t(value);
  if (port == 0x2E) {
    // 0x55 is a key only outside configuration mode and 0xAA only inside it; inside, 0x55 is an
    // ordinary index.
    if (!configMode && v == 0x55) {
      configMode = true;
      ++modeEntries;
    } else if (configMode && v == 0xAA) {
      configMode = false;
      ++modeExits;
    } else if (configMode) {
      index = v;
    }
    return;
  }
  if (!configMode) return;
  uint8_t ldn = index < 0x30 ? 0xFF : global_[0x07];
  // Selecting a device is itself such a write: index 0x07 lands in global_[0x07] and steers the
  // data writes that follow.
  SetReg(global_[0x07], index, v);
  configWrites.push_back({ldn, index, v});
}

// ---------------------------------------------------------------------------------------------------
// Board controller mailbox

uint32_t BoardController::Read(uint16_t port, int) {
  if (!Answers()) return 0xFF;
  switch (port) {
    case 0xA01:
      return status;
    case 0xA04:
      return readData_;
    default:
      return last_[port - 0xA00];
  }
}

void BoardController::Write(uint16_t port, int, uint32_t value) {
  if (!Answers()) return;
  uint8_t v = uint8_t(value);
  // The subscript stays within last_ because the machine maps only 0xA00 to 0xA08 here.
  last_[port - 0xA00] = v;
  switch (port) {
    case 0xA00:
      if (v == 0x01) {
        // The transaction completes within this write, from the command, data and register number
        // latched before it, so those must be written first.
        bool write = command_ & 1;
        if (write)
          registers[register_] = data_;
        else
          readData_ = registers.count(register_) ? registers[register_] : 0;
        transactions.push_back({register_, command_, write ? data_ : readData_});
        // A stuck controller still carries out and logs the transaction; only the done bit stays
        // clear.
        if (!stuck) status |= 0x01;
      }
      break;
    case 0xA01:
      status &= uint8_t(~v);  // write 1 to clear
      break;
    case 0xA02:
      setup_ = v;
      break;
    case 0xA04:
      // 0xA02 must be set before this port is written: zero latches the byte as the command, any
      // other value as data.
      if (setup_ == 0x00)
        command_ = v;
      else
        data_ = v;
      break;
    case 0xA06:
      register_ = uint16_t((register_ & 0xFF00) | v);
      break;
    case 0xA07:
      register_ = uint16_t((register_ & 0x00FF) | (v << 8));
      break;
    default:
      break;
  }
}

}  // namespace sim
