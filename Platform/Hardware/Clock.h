// The one virtual clock, in picoseconds. Every modelled access advances it by its cost from the
// board's timing table, so polling loops run as often as on the board.
#pragma once
#include <cstdint>

namespace sim {

class Clock {
 public:
  uint64_t Now() const { return now_ps_; }
  void Advance(uint64_t ps) { now_ps_ += ps; }
  void Reset() { now_ps_ = 0; }

 private:
  uint64_t now_ps_ = 0;
};

}  // namespace sim
