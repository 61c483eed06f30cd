#include "Hardware/Cmos.h"

namespace sim {

Cmos::Cmos(Context &ctx, Bus &bus) : target_(*this) {
  (void)ctx;
  bus.ClaimPorts("cmos-upper", Bus::Fixed(kIndexPort, 2), target_, AccessCost::PortIo);
}

// A word access at 0x72 is the index then the data, in that order (low byte first).
bool Cmos::Target::Read(uint64_t offset, unsigned width, uint64_t &value) {
  value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint64_t port = offset + i;
    uint8_t b = port == 0 ? cmos_.index_ : port == 1 ? cmos_.bytes_[cmos_.index_] : 0xFF;
    value |= uint64_t{b} << (8 * i);
  }
  return true;
}

bool Cmos::Target::Write(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint64_t port = offset + i;
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    if (port == 0)
      cmos_.index_ = b & 0x7F;
    else if (port == 1)
      cmos_.bytes_[cmos_.index_] = b;
  }
  return true;
}

}  // namespace sim
