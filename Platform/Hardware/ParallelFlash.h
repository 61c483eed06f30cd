// Parallel flash parts in the memory-mapped flash window, with the command state machines of the
// identification commands:
//   JEDEC: AA at CommandAddress1, 55 at CommandAddress2, then 90 at CommandAddress1 enters ID
//          mode; F0 returns to array mode.
//   FWH:   90 at the ID address enters ID mode; FF returns to array mode.
// A broken sequence falls back to array mode. In ID mode a 16-bit read at the ID address answers
// the ID. Addresses are decoded on the part's low address lines (`address_mask`).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Hardware/FlashArray.h"
#include "Trace/Context.h"

namespace sim {

enum class ParallelFlashKind { Jedec, Fwh };
const char *ParallelFlashKindName(ParallelFlashKind kind);

struct ParallelFlashConfig {
  ParallelFlashKind kind = ParallelFlashKind::Jedec;
  uint16_t id = 0xB5BF;          // as a 16-bit read answers it: manufacturer in 7:0, device in 15:8
  uint64_t size = 1ull << 20;
  std::vector<uint8_t> image;    // contents; empty: erased
  // Offsets inside the part (compared under address_mask).
  uint32_t id_offset = 0;
  uint32_t command_offset1 = 0x5555;
  uint32_t command_offset2 = 0x2AAA;
  uint32_t address_mask = 0x7FFF;  // A14:0
};

class ParallelFlash {
 public:
  enum class Mode { Array, Unlock1, Unlock2, Id };
  static const char *ModeName(Mode mode);

  // Throws std::invalid_argument when the image is larger than the part.
  ParallelFlash(Context &ctx, ParallelFlashConfig config);

  // One bus cycle at an offset inside the part.
  uint8_t ReadByte(uint64_t offset) const;
  void WriteByte(uint64_t offset, uint8_t value);

  Mode CurrentMode() const { return mode_; }
  uint64_t Size() const { return config_.size; }
  const ParallelFlashConfig &Config() const { return config_; }
  const FlashArray &Array() const { return array_; }

 private:
  bool At(uint64_t offset, uint32_t target) const {
    return (offset & config_.address_mask) == (target & config_.address_mask);
  }
  void Enter(Mode mode, const char *why);
  void Unmodelled(uint8_t command, uint64_t offset);

  Context &ctx_;
  ParallelFlashConfig config_;
  FlashArray array_;  // sparse: an erased part costs nothing until read as 0xFF
  Mode mode_ = Mode::Array;
};

}  // namespace sim
