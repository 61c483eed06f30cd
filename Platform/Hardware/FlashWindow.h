// The memory-mapped flash window below 4 GiB. The flash's top byte sits at 0xFFFFFFFF: a
// parallel part answers its own bus cycles (and runs its command state machine); a SPI flash
// shows its array through the PCH (read-only here: writes are dropped). With a valid descriptor
// the PCH maps the BIOS region only, its last byte at 0xFFFFFFFF; without one, the whole flash.
// Addresses of the window below what is mapped read 0xFF. Every access is kept, in order, for
// tests and the report.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Hardware/Bus.h"
#include "Hardware/ParallelFlash.h"
#include "Hardware/SpiFlashChip.h"

namespace sim {

inline constexpr uint64_t kFourGiB = 1ull << 32;

struct FlashWindowAccess {
  bool write = false;
  uint64_t address = 0;
  unsigned width = 0;
  uint64_t value = 0;
  uint64_t time_ps = 0;
  uint64_t seq = 0;  // the trace's next sequence number then: where the access sits among the records
};

class FlashWindow : public BusTarget {
 public:
  // parallel, when given, is what the window holds; otherwise the SPI parts, component 1 lowest,
  // or of them the linear range bios_region (base and limit, inclusive) when the descriptor
  // names a BIOS region.
  FlashWindow(Context &ctx, uint64_t base, ParallelFlash *parallel, std::vector<SpiFlashChip *> spi,
              std::optional<std::pair<uint64_t, uint64_t>> bios_region = std::nullopt);
  // The linear flash range the window shows, base and limit inclusive (nullopt: nothing fitted).
  std::optional<std::pair<uint64_t, uint64_t>> Mapped() const;
  bool MapsBiosRegion() const { return bios_region_.has_value(); }

  Window Where() const { return {base_, kFourGiB - base_}; }
  bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
  bool Write(uint64_t offset, unsigned width, uint64_t value) override;

  const std::vector<FlashWindowAccess> &Accesses() const { return accesses_; }
  // Byte at a processor address, as a read would see it now (no trace, no state change).
  uint8_t PeekByte(uint64_t address) const;

 private:
  uint64_t FlashBytes() const;
  uint8_t LinearByte(uint64_t linear) const;

  Context &ctx_;
  uint64_t base_;
  ParallelFlash *parallel_;
  std::vector<SpiFlashChip *> spi_;
  std::optional<std::pair<uint64_t, uint64_t>> bios_region_;
  std::vector<FlashWindowAccess> accesses_;
};

}  // namespace sim
