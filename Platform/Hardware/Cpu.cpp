/*
 * Charges each modelled instruction to the shared clock first, then makes or skips its trace
 * record, so the record falls at the instruction's end. A preemption point passes from a cheap
 * time compare to the firmware's own due test, then to the attached deliverer or straight to
 * DeliverTimerInterrupt.
 */
#include "Hardware/Cpu.h"

namespace sim {

Cpu::Cpu(Context &ctx, const CpuConfig &config, const TimingTable &timing)
    : ctx_(ctx), tsc_hz_(config.tsc_hz), timing_(timing), if_(config.interrupts_enabled) {}

uint64_t Cpu::TscAt(uint64_t time_ps) const {
  // The product needs 128 bits: at 3 GHz, 64 bits would overflow after about 6 ms of virtual time.
  unsigned __int128 ticks = static_cast<unsigned __int128>(time_ps) * tsc_hz_;
  return static_cast<uint64_t>(ticks / 1'000'000'000'000ull);
}

uint64_t Cpu::Rdtsc() {
  ctx_.clock.Advance(timing_.tsc_read_ps);
  uint64_t tsc = TscAt(ctx_.clock.Now());
  if (ctx_.trace.Wants(Flagged(event::kRdtsc)))
    ctx_.trace.Record(event::kRdtsc, {{"value", tsc}});
  else
    ctx_.trace.Skip();
  return tsc;
}

void Cpu::PauseRecorded() {
  ctx_.clock.Advance(timing_.pause_ps);
  ++pauses_;
  if (ctx_.trace.Wants(Flagged(event::kPause)))
    ctx_.trace.Record(event::kPause);
  else
    ctx_.trace.Skip();
}

void Cpu::PauseRecordedThenPreemptionPoint() {
  PauseRecorded();
  PreemptionPoint();
}

// The caller has already checked the bounds and that the trace wants the record, so neither is
// tested again here.
void Cpu::PauseKeptThenPreemptionPointAt(uint64_t then) {
  ctx_.clock.AdvanceWithinLimitTo(then);
  ++pauses_;
  ctx_.trace.EmplaceFirstAt(Flagged(event::kPause), then);
  if (TimerMayBeDueAt(then)) PreemptionPointReached();
}

void Cpu::PreemptionPointReached() {
  if (tick_due_ && tick_due_()) Deliver();
}

uint64_t Cpu::PreemptionPointReachedAfter(uint64_t value) {
  PreemptionPointReached();
  return value;
}

uint64_t Cpu::ReadFlags() {
  ctx_.clock.Advance(timing_.cpu_op_ps);
  // Gives 0x202 with interrupts enabled, 0x2 without.
  uint64_t flags = kFlagsReserved | (if_ ? kFlagsIf : 0);
  ctx_.trace.Record(event::kReadFlags, {{"value", flags}});
  return flags;
}

void Cpu::AttachTimerInterrupts(const uint64_t &next_due_ps, std::function<bool()> tick_due,
                                std::function<void()> tick) {
  // Keeps the address, so later changes of the due time are seen; the variable must outlive its
  // use here.
  next_due_ps_ = &next_due_ps;
  tick_due_ = std::move(tick_due);
  tick_ = std::move(tick);
}

void Cpu::Deliver() {
  if (deliverer_)
    deliverer_();
  else
    DeliverTimerInterrupt();
}

void Cpu::DeliverTimerInterrupt() {
  if (!tick_) return;
  ++interrupts_;
  ctx_.trace.Record(event::kTimerInterrupt);
  const bool was = if_;
  // While clear, preemption points inside the tick deliver nothing.
  if_ = false;  // an interrupt gate
  tick_();
  if_ = was;  // IRET
}

void Cpu::Cli() {
  ctx_.clock.Advance(timing_.cpu_op_ps);
  if_ = false;
  ctx_.trace.Record(event::kCli);
}

void Cpu::Sti() {
  ctx_.clock.Advance(timing_.cpu_op_ps);
  if_ = true;
  ctx_.trace.Record(event::kSti);
}

}  // namespace sim
