// The RTC's upper 128-byte CMOS bank: index port 0x72 (bits 6:0), data port 0x73.
#pragma once
#include <array>
#include <cstdint>

#include "Hardware/Bus.h"
#include "IndustryStandard/PchRegisters.h"

namespace sim {

// Sits on the bus through a nested target that works directly on index_ and bytes_.
class Cmos {
 public:
  static constexpr uint16_t kIndexPort = CMOS_UPPER_INDEX_PORT;
  static constexpr uint16_t kDataPort = CMOS_UPPER_DATA_PORT;

  Cmos(Context &ctx, Bus &bus);
  // target_ refers back to this object and the bus is given target_ itself, so a copy would still
  // act on the original.
  Cmos(const Cmos &) = delete;
  Cmos &operator=(const Cmos &) = delete;

  // The mask keeps the index inside the 128 bytes: 0x85 reads byte 5.
  uint8_t Byte(uint8_t index) const { return bytes_[index & 0x7F]; }
  uint8_t Index() const { return index_; }

 private:
  class Target : public BusTarget {
   public:
    explicit Target(Cmos &cmos) : cmos_(cmos) {}
    bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
    bool Write(uint64_t offset, unsigned width, uint64_t value) override;

   private:
    Cmos &cmos_;
  };

  Target target_;
  uint8_t index_ = 0;
  std::array<uint8_t, 128> bytes_{};
};

}  // namespace sim
