/*
 * Serves reads and writes of two adjacent ports from a two-byte latch and logs each write with its
 * virtual time.
 */
#include "Hardware/PostCodePorts.h"

namespace sim {

PostCodePorts::PostCodePorts(Context &ctx, Bus &bus) : ctx_(ctx), target_(*this) {
  bus.ClaimPorts("post-code", Bus::Fixed(kPort, 2), target_, AccessCost::PortIo);
}

// Bytes past 0x81 are not part of these two ports and float.
bool PostCodePorts::Target::Read(uint64_t offset, unsigned width, uint64_t &value) {
  value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint8_t b = offset + i < 2 ? ports_.latch_[offset + i] : 0xFF;
    value |= uint64_t{b} << (8 * i);
  }
  return true;
}

bool PostCodePorts::Target::Write(uint64_t offset, unsigned width, uint64_t value) {
  // A 16-bit write of 0x1234 at offset 0 latches 0x34, then 0x12. Bytes past the second port are
  // not latched, though the log keeps the value's low 32 bits.
  for (unsigned i = 0; i < width && offset + i < 2; ++i)
    ports_.latch_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  ports_.writes_.push_back({ports_.ctx_.clock.Now(), static_cast<uint16_t>(kPort + offset), width,
                            static_cast<uint32_t>(value)});
  return true;
}

}  // namespace sim
