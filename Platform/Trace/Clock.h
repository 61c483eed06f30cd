// The one virtual clock, in picoseconds. Every modelled access advances it by its cost from the
// board's timing table, so polling loops run as often as on the board.
#pragma once
#include <cstdint>

namespace sim {

class Clock {
 public:
  uint64_t Now() const { return now_ps_; }
  // One compare per advance: without a handler the bound is never passed.
  void Advance(uint64_t ps) {
    now_ps_ += ps;
    if (now_ps_ > limit_ps_) [[unlikely]] on_limit_(limit_arg_);
  }
  // Whether an advance to time then stays within the bound (its handler would not be called),
  // and that advance, for a caller that has asked.
  bool WithinLimitAt(uint64_t then) const { return then <= limit_ps_; }
  void AdvanceWithinLimitTo(uint64_t then) { now_ps_ = then; }
  void Reset() { now_ps_ = 0; }
  // A bound for runs that must end: once time passes it, every advance calls the handler, which
  // stops the run (dxesim throws out of a boot that hangs).
  void SetLimit(uint64_t limit_ps, void (*on_limit)(void *), void *arg) {
    limit_ps_ = on_limit != nullptr ? limit_ps : UINT64_MAX;
    on_limit_ = on_limit;
    limit_arg_ = arg;
  }

 private:
  uint64_t now_ps_ = 0;
  uint64_t limit_ps_ = UINT64_MAX;
  void (*on_limit_)(void *) = nullptr;
  void *limit_arg_ = nullptr;
};

}  // namespace sim
