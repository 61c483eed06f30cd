#include "Hardware/PmTimer.h"

#include <fmt/format.h>

#include "Hardware/LpcBridge.h"

namespace sim {

PmTimer::PmTimer(Context &ctx, Bus &bus, const LpcBridge &lpc, const PmTimerConfig &config)
    : ctx_(ctx), target_(*this), hold_{.stopped = config.stopped} {
  SetOrigin(config.start, 0);
  bus.ClaimPorts("acpi-io", [&lpc] { return lpc.AcpiWindow(); }, target_, AccessCost::PortIo);
}

void PmTimer::SetStopped(bool stopped) {
  if (stopped == hold_.stopped) return;
  uint64_t now = ctx_.clock.Now();
  SetOrigin(CounterAt(now), now);
  hold_.stopped = stopped;
  ctx_.trace.Record(stopped ? event::kPmTimerStop : event::kPmTimerStart,
                    {{"counter", uint64_t{origin_value_}}});
}

// The fault points of a PM1_TMR read, each asked in turn; then what those that fired do.
[[gnu::noinline]] bool PmTimer::ReadTmrMisbehaving(uint64_t offset, unsigned width, uint64_t &value) {
  Faults &faults = ctx_.faults;
  unsigned fired = faults.ShouldFail(kTmrPoints[0]) ? kDecodeDrops : 0;
  fired |= faults.ShouldFail(kTmrPoints[1]) ? kStops : 0;
  fired |= faults.ShouldFail(kTmrPoints[2]) ? kJumpsBack : 0;
  fired |= faults.ShouldFail(kTmrPoints[3]) ? kAlternates : 0;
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
  if ((fired & kDecodeDrops) != 0 && !hold_.floating) {
    injected("decode dropped");
    hold_.floating = true;
  }
  if ((fired & kStops) != 0 && !hold_.stopped) {
    injected("injected");
    SetStopped(true);
  }
  if ((fired & kJumpsBack) != 0) {
    injected("backwards");
    const uint64_t now = ctx_.clock.Now();
    SetOrigin(CounterAt(now) - kBackwardsJump, now);
  }
  if ((fired & kAlternates) != 0 && !hold_.alternating) {
    injected("alternating");
    hold_.alternating = true;
    alternate_base_ = Counter();
  }
  if (hold_.floating) return false;
  if (hold_.alternating) {
    // Two values in turn, whatever the clock says.
    alternate_phase_ = !alternate_phase_;
    const uint32_t v = alternate_base_ + (alternate_phase_ ? 0 : 1);
    SetOrigin(v, ctx_.clock.Now());
    hold_.stopped = true;
  }
  return true;
}

bool PmTimer::AcpiIoTarget::Write(uint64_t offset, unsigned width, uint64_t value) {
  (void)value;
  if (offset >= kTmrOffset && offset + width <= kTmrOffset + 4) return true;  // read-only
  Unmodelled(offset, width, true);
  return false;
}

void PmTimer::AcpiIoTarget::Unmodelled(uint64_t offset, unsigned width, bool write) {
  if (!reported_.insert(offset).second) return;
  timer_.ctx_.Diagnose("unmodelled-register",
                       fmt::format("{}-bit {} of ACPI I/O register PMBASE + 0x{:X}: only PM1_TMR "
                                   "(PMBASE + 8) is modelled",
                                   8 * width, write ? "write" : "read", offset));
}

}  // namespace sim
