#include "Hardware/PmTimer.h"

#include <fmt/format.h>

#include "Hardware/LpcBridge.h"

namespace sim {

PmTimer::PmTimer(Context &ctx, Bus &bus, const LpcBridge &lpc, const PmTimerConfig &config)
    : ctx_(ctx), target_(*this), stopped_(config.stopped), origin_value_(config.start & kMask) {
  bus.ClaimPorts("acpi-io", [&lpc] { return lpc.AcpiWindow(); }, target_, AccessCost::PortIo);
}

uint64_t PmTimer::TicksAt(uint64_t time_ps) {
  unsigned __int128 t = static_cast<unsigned __int128>(time_ps) * kHz;
  return static_cast<uint64_t>(t / 1'000'000'000'000ull);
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

// PM1_TMR is read-only; TMR_VAL_EXT is 0, so bits 31:24 read 0. Other registers of the range
// (PM1_STS/EN/CNT, GPE0, ...) are not modelled: such an access is reported and floats.
bool PmTimer::AcpiIoTarget::Read(uint64_t offset, unsigned width, uint64_t &value) {
  if (offset >= kTmrOffset && offset + width <= kTmrOffset + 4) {
    if (!fault_consulted_) {
      fault_consulted_ = true;
      if (timer_.ctx_.faults.ShouldFail("pmtimer.Stopped")) {
        timer_.ctx_.trace.Record(event::kPmTimerFault, {{"fault", std::string("injected")}});
        timer_.SetStopped(true);
      }
    }
    uint64_t counter = timer_.Counter();
    value = (counter >> (8 * (offset - kTmrOffset))) & Bus::AllOnes(width);
    return true;
  }
  Unmodelled(offset, width, false);
  return false;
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
