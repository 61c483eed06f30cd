/*
 * Carries configuration accesses from the port pair and the ECAM windows to the registers of the
 * attached functions. Both routes reduce an access to an ECAM offset and go byte by byte: the
 * upper bits find the function, the low 12 the register. The port route also depends on
 * config_address_, which has to be written with its enable bit before data cycles are decoded.
 * Register changes notify the Bus, because registers such as PCIEXBAR decide where windows lie.
 */
#include "Hardware/PciHost.h"

#include <stdexcept>

namespace sim {

namespace {

// The dword CONFIG_ADDRESS selects, as an ECAM offset: bus 23:16 -> 27:20, device and function
// 15:8 -> 19:12, register 7:2 -> 7:2.
uint32_t LatchedDword(uint32_t latch) { return ((latch & 0x00FFFF00u) << 4) | (latch & 0xFCu); }

}  // namespace

void PciFunction::Define(uint16_t reg, unsigned width, uint64_t value, uint64_t writable,
                         uint64_t lock_once) {
  // Only the first 256 bytes have storage, so a definition reaching past them would overrun the
  // arrays.
  if (reg + width > kHeldBytes) throw std::logic_error("a PCI register defined past the first 256 bytes");
  for (unsigned i = 0; i < width; ++i) {
    const unsigned r = reg + i;
    value_[r] = static_cast<uint8_t>(value >> (8 * i));
    writable_[r] = static_cast<uint8_t>(writable >> (8 * i));
    lock_once_[r] = static_cast<uint8_t>(lock_once >> (8 * i));
  }
  Bus::WindowsMayHaveMoved();
}

void PciFunction::WriteByte(uint16_t reg, uint8_t value) {
  reg &= 0xFFF;
  if (reg < kHeldBytes) {
    const uint8_t old = value_[reg];
    const uint8_t w = writable_[reg];
    // Read-only bits keep their old value, writable bits take the new one, and lock-once bits
    // already at 1 are put back. With old 0x0A, writable 0x2F and lock-once 0x22, writing 0x01
    // gives 0x03: bit 1 survives, bit 3 clears.
    value_[reg] = static_cast<uint8_t>((old & ~w) | (value & w) | (old & lock_once_[reg]));
  }
  // The hook runs after the byte is stored, so it can read the new value and correct it with
  // Store.
  Written(reg);
  Bus::WindowsMayHaveMoved();
}

uint64_t PciFunction::Read(uint16_t reg, unsigned width) const {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{ReadByte(static_cast<uint16_t>(reg + i))} << (8 * i);
  return v;
}

void PciFunction::Write(uint16_t reg, unsigned width, uint64_t value) {
  // Bytes go in ascending order and Written runs after each, so an override can see a register
  // only partly updated.
  for (unsigned i = 0; i < width; ++i)
    WriteByte(static_cast<uint16_t>(reg + i), static_cast<uint8_t>(value >> (8 * i)));
}

PciHost::PciHost(Bus &bus) : bus_(bus), ports_(*this), ecam_(*this) {
  // Eight ports from 0xCF8: offsets 0-3 are CONFIG_ADDRESS, 4-7 CONFIG_DATA.
  bus_.ClaimPorts("pci-config", Bus::Fixed(kConfigAddressPort, 8), ports_, AccessCost::PciConfig);
}

void PciHost::Attach(uint8_t bus, uint8_t device, uint8_t function, PciFunction &fn) {
  if (device > 31 || function > 7) throw std::logic_error("bad PCI device or function number");
  // Only the pointer is kept, so fn must outlive its use here; attaching at the same address again
  // replaces the earlier one. 00:1F.0 gets key 0xF8.
  functions_[uint32_t{bus} << 8 | uint32_t{device} << 3 | function] = &fn;
}

void PciHost::AddEcamWindow(std::string name, Bus::WindowFn where) {
  bus_.ClaimMemory(std::move(name), std::move(where), ecam_, AccessCost::Mmio);
}

PciFunction *PciHost::FunctionAt(uint32_t ecam_offset) const {
  // Bits 27:12 have the layout of Attach's key: 0xF80DC gives 0xF8.
  auto it = functions_.find((ecam_offset >> 12) & 0xFFFF);
  return it != functions_.end() ? it->second : nullptr;
}

uint8_t PciHost::ReadConfigByte(uint32_t ecam_offset) const {
  PciFunction *fn = FunctionAt(ecam_offset);
  return fn != nullptr ? fn->ReadByte(ecam_offset & 0xFFF) : 0xFF;
}

void PciHost::WriteConfigByte(uint32_t ecam_offset, uint8_t value) {
  if (PciFunction *fn = FunctionAt(ecam_offset)) fn->WriteByte(ecam_offset & 0xFFF, value);
}

uint64_t PciHost::PeekConfig(uint32_t ecam_offset, unsigned width) const {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{ReadConfigByte(ecam_offset + i)} << (8 * i);
  return v;
}

// CONFIG_ADDRESS answers dword accesses at 0xCF8 only; byte and word accesses at 0xCF8-0xCFB
// belong to other registers of the chipset (0xCF9 is the reset control) and are not decoded
// here. CONFIG_DATA byte lanes: the access at 0xCFC + lane covers lanes lane.. of the selected
// dword; bytes past 0xCFF are not part of it and float.
bool PciHost::PortTarget::Read(uint64_t offset, unsigned width, uint64_t &value) {
  if (offset < 4) {
    if (offset != 0 || width != 4) return false;
    value = host_.config_address_;
    return true;
  }
  uint32_t latch = host_.config_address_;
  if ((latch & 0x80000000u) == 0) return false;
  uint32_t lane = static_cast<uint32_t>(offset - 4);
  // Latch 0x8000F8DC becomes 0xF80DC, and a read at 0xCFE adds lane 2.
  uint32_t dword = LatchedDword(latch);
  value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // A dword read at 0xCFE takes lanes 2 and 3, then FF twice.
    uint8_t b = lane + i < 4 ? host_.ReadConfigByte(dword + lane + i) : 0xFF;
    value |= uint64_t{b} << (8 * i);
  }
  return true;
}

bool PciHost::PortTarget::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (offset < 4) {
    if (offset != 0 || width != 4) return false;
    // Bits 1:0 are dropped: 0x8000F8DF is held as 0x8000F8DC, and the byte lane comes from the
    // data port used.
    host_.config_address_ = static_cast<uint32_t>(value) & kConfigAddressMask;
    return true;
  }
  uint32_t latch = host_.config_address_;
  if ((latch & 0x80000000u) == 0) return false;
  uint32_t lane = static_cast<uint32_t>(offset - 4);
  uint32_t dword = LatchedDword(latch);
  // Bytes beyond lane 3 are discarded, so they never spill into the next dword.
  for (unsigned i = 0; i < width && lane + i < 4; ++i)
    host_.WriteConfigByte(dword + lane + i, static_cast<uint8_t>(value >> (8 * i)));
  return true;
}

bool PciHost::EcamTarget::Read(uint64_t offset, unsigned width, uint64_t &value) {
  value = 0;
  // Each byte is looked up anew: a word at 0xF8FFF takes its second byte from function 1 of the
  // device.
  for (unsigned i = 0; i < width; ++i)
    value |= uint64_t{host_.ReadConfigByte(static_cast<uint32_t>(offset + i))} << (8 * i);
  return true;
}

bool PciHost::EcamTarget::Write(uint64_t offset, unsigned width, uint64_t value) {
  // Writes to an unattached function are dropped, yet the access still counts as claimed.
  for (unsigned i = 0; i < width; ++i)
    host_.WriteConfigByte(static_cast<uint32_t>(offset + i), static_cast<uint8_t>(value >> (8 * i)));
  return true;
}

}  // namespace sim
