#include "Hardware/PmTimer.h"

#include <fmt/format.h>

#include "Hardware/LpcBridge.h"

namespace sim {

PmTimer::PmTimer(Context &ctx, Bus &bus, const LpcBridge &lpc, const PmTimerConfig &config)
    : ctx_(ctx), target_(*this), stopped_(config.stopped), origin_value_(config.start & kMask) {
  bus.ClaimPorts("acpi-io", [&lpc] { return lpc.AcpiWindow(); }, target_, AccessCost::PortIo);
}

// floor(time_ps * kHz / 1e12) without a 128-bit division (it is on every PM1_TMR read): whole
// seconds give whole ticks, and the remainder times kHz stays below 2^64.
uint64_t PmTimer::TicksAt(uint64_t time_ps) {
  constexpr uint64_t kPsPerSecond = 1'000'000'000'000ull;
  static_assert((kPsPerSecond - 1) <= UINT64_MAX / kHz);
  return time_ps / kPsPerSecond * kHz + time_ps % kPsPerSecond * kHz / kPsPerSecond;
}

uint32_t PmTimer::CounterAt(uint64_t time_ps) const {
  if (stopped_ || time_ps <= origin_ps_) return origin_value_;
  uint64_t ticks = TicksAt(time_ps) - origin_ticks_;
  return static_cast<uint32_t>((origin_value_ + ticks) & kMask);
}

void PmTimer::SetStopped(bool stopped) {
  if (stopped == stopped_) return;
  uint64_t now = ctx_.clock.Now();
  origin_value_ = CounterAt(now);
  origin_ps_ = now;
  origin_ticks_ = TicksAt(now);
  stopped_ = stopped;
  ctx_.trace.Record(stopped ? event::kPmTimerStop : event::kPmTimerStart,
                    {{"counter", uint64_t{origin_value_}}});
}

// The hardware fault points of a PM1_TMR read, all consulted at every read. Answers false when
// the range no longer decodes.
[[gnu::always_inline]] inline bool PmTimer::Misbehave() {
  Faults &faults = ctx_.faults;
  unsigned fired = faults.ShouldFail(FaultPoint("lpc.AcpiDecode")) ? kDecodeDrops : 0;
  fired |= faults.ShouldFail(FaultPoint("pmtimer.Stopped")) ? kStops : 0;
  fired |= faults.ShouldFail(FaultPoint("pmtimer.Backwards")) ? kJumpsBack : 0;
  fired |= faults.ShouldFail(FaultPoint("pmtimer.Alternating")) ? kAlternates : 0;
  if (fired == 0 && !floating_ && !alternating_) return true;
  return MisbehaveAsInjected(fired);
}

// PM1_TMR is read-only; TMR_VAL_EXT is 0, so bits 31:24 read 0. Other registers of the range
// (PM1_STS/EN/CNT, GPE0, ...) are not modelled: such an access is reported and floats.
bool PmTimer::AcpiIoTarget::Read(uint64_t offset, unsigned width, uint64_t &value) {
  if (offset >= kTmrOffset && offset + width <= kTmrOffset + 4) {
    if (!timer_.Misbehave()) return false;  // the decode dropped: the port floats
    uint64_t counter = timer_.Counter();
    value = (counter >> (8 * (offset - kTmrOffset))) & Bus::AllOnes(width);
    return true;
  }
  Unmodelled(offset, width, false);
  return false;
}

// What the points that fired do, in the order above, and what an earlier one left.
[[gnu::noinline]] bool PmTimer::MisbehaveAsInjected(unsigned fired) {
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
    origin_value_ = (CounterAt(now) - kBackwardsJump) & kMask;
    origin_ps_ = now;
    origin_ticks_ = TicksAt(now);
  }
  if ((fired & kAlternates) != 0 && !alternating_) {
    injected("alternating");
    alternating_ = true;
    alternate_base_ = Counter();
  }
  if (floating_) return false;
  if (alternating_) {
    // Two values in turn, whatever the clock says.
    alternate_phase_ = !alternate_phase_;
    const uint32_t v = alternate_base_ + (alternate_phase_ ? 0 : 1);
    origin_value_ = v & kMask;
    origin_ps_ = ctx_.clock.Now();
    origin_ticks_ = TicksAt(origin_ps_);
    stopped_ = true;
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
