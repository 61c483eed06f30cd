// The boot processor as the driver sees it: the time-stamp counter, RFLAGS with its interrupt
// flag, CLI/STI and PAUSE. The TSC is derived from the virtual clock with exact integer
// arithmetic (ticks = ps * tsc_hz / 10^12, rounded down), so it never drifts against the PM timer.
#pragma once
#include <cstdint>
#include <functional>

#include "Hardware/HardwareConfig.h"
#include "Trace/Context.h"

namespace sim {

class Cpu {
 public:
  static constexpr uint64_t kFlagsReserved = 0x2;  // RFLAGS bit 1 always reads 1
  static constexpr uint64_t kFlagsIf = 0x200;

  Cpu(Context &ctx, const CpuConfig &config, const TimingTable &timing);

  // The processor's instructions: each costs time and is recorded on channel "cpu".
  uint64_t Rdtsc();
  // Inline: the TSC calibration pauses at every turn of its loop. Its common case records
  // nothing and meets no bound of the run; anything else takes the whole path out of line.
  void Pause() {
    const uint64_t then = ctx_.clock.Now() + timing_.pause_ps;
    if (!PausesQuietlyTo(then)) return PauseRecorded();
    PauseQuietlyTo(then);
  }
  // PAUSE and the preemption point after it, as the driver's hook makes them: the out-of-line
  // case does both, so the common one saves no register.
  // A kept record of the pause (the first at its time) is made out of line, with the point.
  void PauseThenPreemptionPoint() {
    const uint64_t then = ctx_.clock.Now() + timing_.pause_ps;
    if (!PausesWithinBoundsTo(then)) return PauseRecordedThenPreemptionPoint();
    if (ctx_.trace.Wants(Flagged(event::kPause))) [[unlikely]] return PauseKeptThenPreemptionPointAt(then);
    PauseQuietlyTo(then);
    if (TimerMayBeDueAt(then)) PreemptionPointReached();
  }
  uint64_t ReadFlags();
  void Cli();
  void Sti();

  // No time, no trace.
  uint64_t TscAt(uint64_t time_ps) const;
  uint64_t TscHz() const { return tsc_hz_; }
  bool InterruptsEnabled() const { return if_; }
  // IF as firmware sets it outside the driver's CLI/STI: RaiseTPL(TPL_HIGH_LEVEL) clears it,
  // a RestoreTPL below that level sets it.
  void SetInterruptsEnabled(bool enabled) { if_ = enabled; }

  // Timer interrupts. The firmware's timer services say whether a tick is due (a timer's time
  // has come and the TPL lets the tick in) and run it; the machine attaches them, with the
  // firmware's next timer due time, before which no tick is due.
  void AttachTimerInterrupts(const uint64_t &next_due_ps, std::function<bool()> tick_due,
                             std::function<void()> tick);
  // Called after every hardware access, once the access is recorded: when a timer interrupt is
  // deliverable, the deliverer runs. Until the next due time, one compare.
  void PreemptionPoint() {
    if (TimerMayBeDue()) PreemptionPointReached();
  }
  // The same point after an access that answers value, handed back: a hook ends in it.
  uint64_t PreemptionPointAfter(uint64_t value) {
    if (TimerMayBeDue()) return PreemptionPointReachedAfter(value);
    return value;
  }
  // The same, for a caller that knows the clock reads now.
  uint64_t PreemptionPointAfter(uint64_t value, uint64_t now) {
    if (TimerMayBeDueAt(now)) return PreemptionPointReachedAfter(value);
    return value;
  }
  bool TimerInterruptDeliverable() const { return if_ && tick_due_ && tick_due_(); }
  // What the processor does on a timer interrupt: IF cleared on entry, the firmware's tick
  // (which raises the TPL, signals the due timers and runs their notifies on the way back
  // down), IF as it was on return. Recorded as "cpu TimerInterrupt", wherever it is delivered.
  void DeliverTimerInterrupt();
  // How a deliverable interrupt reaches the processor at a preemption point. Empty (the
  // default): DeliverTimerInterrupt right there. Image mode sets one that redirects the trapped
  // guest context and calls DeliverTimerInterrupt from ordinary code.
  void SetTimerInterruptDeliverer(std::function<void()> deliverer) { deliverer_ = std::move(deliverer); }
  uint64_t TimerInterrupts() const { return interrupts_; }
  uint64_t PauseCount() const { return pauses_; }

 private:
  Context &ctx_;
  uint64_t tsc_hz_;
  TimingTable timing_;
  void Deliver();
  // A pause, ending at time then, that records nothing and meets no bound of the run (time,
  // calls: the first record at its time), and that pause.
  bool PausesQuietlyTo(uint64_t then) const {
    return !ctx_.trace.Wants(Flagged(event::kPause)) && PausesWithinBoundsTo(then);
  }
  // A pause, ending at time then, that meets no bound of the run, recorded or not.
  bool PausesWithinBoundsTo(uint64_t then) const {
    return ctx_.clock.WithinLimitAt(then) && ctx_.trace.FirstAt(then);
  }
  void PauseQuietlyTo(uint64_t then) {
    ctx_.clock.AdvanceWithinLimitTo(then);
    ++pauses_;
    ctx_.trace.SkipFirstAt(then);
  }
  [[gnu::cold]] void PauseRecorded();  // out of line: a trace-off boot keeps none
  [[gnu::cold]] void PauseRecordedThenPreemptionPoint();
  // A pause within the bounds, ending at time then, with its record; the point.
  [[gnu::noinline]] void PauseKeptThenPreemptionPointAt(uint64_t then);
  bool TimerMayBeDue() const { return TimerMayBeDueAt(ctx_.clock.Now()); }
  bool TimerMayBeDueAt(uint64_t now) const { return if_ && now >= *next_due_ps_; }
  // Out of line: the firmware's own test of a due tick, and the delivery.
  [[gnu::cold]] void PreemptionPointReached();
  [[gnu::cold]] uint64_t PreemptionPointReachedAfter(uint64_t value);

  bool if_;
  uint64_t pauses_ = 0;
  uint64_t interrupts_ = 0;
  static constexpr uint64_t kNeverDue = UINT64_MAX;
  const uint64_t *next_due_ps_ = &kNeverDue;
  std::function<bool()> tick_due_;
  std::function<void()> tick_;
  std::function<void()> deliverer_;
};

}  // namespace sim
