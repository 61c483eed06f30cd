// The PCI host: configuration mechanism #1 (CONFIG_ADDRESS at 0xCF8, CONFIG_DATA at 0xCFC-0xCFF)
// and the memory-mapped configuration window (ECAM), both reaching the functions attached to it.
//
// Port mechanism: CONFIG_ADDRESS is claimed by dword accesses only (bits 31 and 23:2 hold;
// the rest read 0). CONFIG_DATA is decoded only while the enable bit 31 is set; an access at
// 0xCFC + n reaches the register (latched dword | n), so only register bits 7:2 come from the
// latch and bits 11:8 of a register offset cannot be reached this way.
// ECAM: the offset inside a window is bus << 20 | device << 15 | function << 12 | register,
// with all 12 register bits. A function nobody attached reads all ones.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Hardware/Bus.h"
#include "IndustryStandard/PchRegisters.h"

namespace sim {

// One PCI function's configuration space: 4 KiB of registers, each bit read-only, writable, or
// writable once to 1 (R/WLO: it then stays 1 until reset). Every register these functions have
// lies in the PCI-compatible first 256 bytes, the only bytes held: the extended space reads 0
// and ignores writes, as a function without extended capabilities does.
class PciFunction {
 public:
  virtual ~PciFunction() = default;
  virtual std::string_view Name() const = 0;

  static constexpr uint16_t kHeldBytes = 0x100;
  uint8_t ReadByte(uint16_t reg) const {
    reg &= 0xFFF;
    return reg < kHeldBytes ? value_[reg] : 0;
  }
  void WriteByte(uint16_t reg, uint8_t value);
  // Little-endian, byte by byte; no time, no trace (the host records the access).
  uint64_t Read(uint16_t reg, unsigned width) const;
  void Write(uint16_t reg, unsigned width, uint64_t value);

 protected:
  // A register's value at reset (or as the board left it), its writable bits, and which of
  // those lock once set.
  void Define(uint16_t reg, unsigned width, uint64_t value, uint64_t writable = 0,
              uint64_t lock_once = 0);
  // Called after each byte written, for registers whose read-only bits depend on their value.
  virtual void Written(uint16_t reg) { (void)reg; }
  // Sets a byte of a defined register as the hardware does, whatever its writable bits.
  void Store(uint16_t reg, uint8_t value) {
    value_.at(reg) = value;
    Bus::WindowsMayHaveMoved();
  }

 private:
  std::array<uint8_t, kHeldBytes> value_{};
  std::array<uint8_t, kHeldBytes> writable_{};
  std::array<uint8_t, kHeldBytes> lock_once_{};
};

class PciHost {
 public:
  static constexpr uint16_t kConfigAddressPort = PCI_CONFIG_ADDRESS_PORT;
  static constexpr uint16_t kConfigDataPort = PCI_CONFIG_DATA_PORT;
  static constexpr uint32_t kConfigAddressMask = 0x80FFFFFC;
  static constexpr uint64_t kEcamSize = 256ull << 20;  // 256 buses of 1 MiB, the largest window

  explicit PciHost(Bus &bus);
  PciHost(const PciHost &) = delete;
  PciHost &operator=(const PciHost &) = delete;

  void Attach(uint8_t bus, uint8_t device, uint8_t function, PciFunction &fn);
  // Adds a memory window decoding ECAM; `where` is asked at each access.
  void AddEcamWindow(std::string name, Bus::WindowFn where);

  uint32_t ConfigAddress() const { return config_address_; }
  // Simulator-side access by ECAM offset: no time, no trace.
  uint64_t PeekConfig(uint32_t ecam_offset, unsigned width) const;

 private:
  class PortTarget : public BusTarget {
   public:
    explicit PortTarget(PciHost &host) : host_(host) {}
    bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
    bool Write(uint64_t offset, unsigned width, uint64_t value) override;

   private:
    PciHost &host_;
  };
  class EcamTarget : public BusTarget {
   public:
    explicit EcamTarget(PciHost &host) : host_(host) {}
    bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
    bool Write(uint64_t offset, unsigned width, uint64_t value) override;

   private:
    PciHost &host_;
  };

  PciFunction *FunctionAt(uint32_t ecam_offset) const;
  uint8_t ReadConfigByte(uint32_t ecam_offset) const;
  void WriteConfigByte(uint32_t ecam_offset, uint8_t value);

  Bus &bus_;
  PortTarget ports_;
  EcamTarget ecam_;
  uint32_t config_address_ = 0;
  std::map<uint32_t, PciFunction *> functions_;  // key: bus << 8 | device << 3 | function
};

}  // namespace sim
