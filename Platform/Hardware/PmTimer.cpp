/*
 * Answers the timer's less common accesses: stopping and restarting, reads that meet injected
 * faults, and accesses outside PM1_TMR. Nothing ticks; the value is derived from an origin (a
 * value and the time it held), so each change of behaviour sets a new origin. Quiet reads finish
 * inline in the header, and the rest reach ReadTmrMisbehaving, which applies the faults before it
 * takes the value.
 */
#include "Hardware/PmTimer.h"

#include <fmt/format.h>

#include "Hardware/LpcBridge.h"

namespace sim {

PmTimer::PmTimer(Context &ctx, Bus &bus, const LpcBridge &lpc, const PmTimerConfig &config)
    : ctx_(ctx), target_(*this), stopped_(config.stopped) {
  // Fills origin_value_ and counter_base_, which have no initialisers, before the bus is given
  // target_.
  SetOrigin(config.start, 0);
  bus.ClaimPorts("acpi-io", [&lpc] { return lpc.AcpiWindow(); }, target_, AccessCost::PortIo);
}

void PmTimer::SetStopped(bool stopped) {
  if (stopped == stopped_) return;
  uint64_t now = ctx_.clock.Now();
  // Must run while stopped_ still has its old value, since CounterAt depends on it. Stopped at 1 s
  // with 3579545 and restarted at 3 s, the counter reads 7159090 at 4 s, not 14318180.
  SetOrigin(CounterAt(now), now);
  stopped_ = stopped;
  ctx_.trace.Record(stopped ? event::kPmTimerStop : event::kPmTimerStart,
                    {{"counter", uint64_t{origin_value_}}});
}

// The fault points of a PM1_TMR read, each asked in turn (counted together when no rule fails
// one at this read); then what those that fired, and earlier ones, do.
[[gnu::noinline]] bool PmTimer::ReadTmrMisbehaving(uint64_t offset, unsigned width, uint64_t &value) {
  Faults &faults = ctx_.faults;
  unsigned fired = 0;
  if (faults.TogetherQuiet()) {
    faults.ReachTogether();
  } else {
    fired |= faults.ShouldFail(kTmrPoints[0]) ? kDecodeDrops : 0;
    fired |= faults.ShouldFail(kTmrPoints[1]) ? kStops : 0;
    fired |= faults.ShouldFail(kTmrPoints[2]) ? kJumpsBack : 0;
    fired |= faults.ShouldFail(kTmrPoints[3]) ? kAlternates : 0;
  }
  if (!MisbehaveAsInjected(fired)) return false;  // the decode dropped: the port floats
  value = TmrBytes(Counter(), offset, width);
  return true;
}

bool PmTimer::AcpiIoTarget::ReadUnmodelled(uint64_t offset, unsigned width) {
  Unmodelled(offset, width, false);
  return false;
}

// What the points that fired do, in the order above, and what an earlier one left.
bool PmTimer::MisbehaveAsInjected(unsigned fired) {
  auto injected = [&](const char *what) {
    ctx_.trace.Record(event::kPmTimerFault, {{"fault", std::string(what)}});
  };
  if ((fired & kDecodeDrops) != 0 && !floating_) {
    injected("decode dropped");
    floating_ = true;
  }
  if ((fired & kStops) != 0 && !stopped_) {
    injected("injected");
    SetStopped(true);
  }
  if ((fired & kJumpsBack) != 0) {
    injected("backwards");
    const uint64_t now = ctx_.clock.Now();
    // Below the jump size the subtraction wraps and SetOrigin masks it to 24 bits: 0x000010
    // becomes 0xF00010.
    SetOrigin(CounterAt(now) - kBackwardsJump, now);
  }
  if ((fired & kAlternates) != 0 && !alternating_) {
    injected("alternating");
    alternating_ = true;
    // Taken after any stop or jump of this same read; the reads then give base, base + 1, base and
    // so on.
    alternate_base_ = Counter();
  }
  // Leaves before Alternate, so a floating read does not use up a turn.
  if (floating_) return false;
  if (alternating_) Alternate(ctx_.clock.Now());
  return true;
}

bool PmTimer::AcpiIoTarget::Write(uint64_t offset, unsigned width, uint64_t value) {
  (void)value;
  if (offset >= kTmrOffset && offset + width <= kTmrOffset + 4) return true;  // read-only
  Unmodelled(offset, width, true);
  return false;
}

void PmTimer::AcpiIoTarget::Unmodelled(uint64_t offset, unsigned width, bool write) {
  // Keyed by offset alone: after a read is reported, a write there stays silent.
  if (!reported_.insert(offset).second) return;
  timer_.ctx_.Diagnose("unmodelled-register",
                       fmt::format("{}-bit {} of ACPI I/O register PMBASE + 0x{:X}: only PM1_TMR "
                                   "(PMBASE + 8) is modelled",
                                   8 * width, write ? "write" : "read", offset));
}

}  // namespace sim
