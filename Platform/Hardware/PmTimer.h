// The ACPI PM timer (PM1_TMR at PMBASE + 8): a 24-bit up-counter at 3.579545 MHz, computed
// exactly from the virtual clock (ticks = ps * 3579545 / 10^12, rounded down). The LPC bridge's
// ACPI I/O range decodes it only while ACPI_EN is set; otherwise the port floats.
// A board can stop the counter (it then holds its value) and choose its value at time 0. Every
// read of PM1_TMR consults the hardware fault points: "pmtimer.Stopped" (the counter stops
// there, as a timer that dies during boot would), "pmtimer.Backwards" (it jumps back
// kBackwardsJump ticks and runs on), "pmtimer.Alternating" (from there on reads give two values
// in turn) and "lpc.AcpiDecode" (the ACPI range stops decoding: reads float).
#pragma once
#include <algorithm>
#include <cstdint>
#include <set>

#include "Hardware/Bus.h"
#include "Hardware/HardwareConfig.h"
#include "IndustryStandard/PchRegisters.h"

namespace sim {

class LpcBridge;

class PmTimer {
 public:
  static constexpr uint64_t kHz = 3'579'545;
  static constexpr uint32_t kMask = 0x00FFFFFF;
  static constexpr uint64_t kTmrOffset = PCH_ACPI_PM1_TMR;
  static constexpr uint32_t kBackwardsJump = 0x100000;
  static constexpr uint64_t kPsPerSecond = 1'000'000'000'000ull;

  PmTimer(Context &ctx, Bus &bus, const LpcBridge &lpc, const PmTimerConfig &config);
  PmTimer(const PmTimer &) = delete;
  PmTimer &operator=(const PmTimer &) = delete;

  uint32_t Counter() const { return CounterAt(ctx_.clock.Now()); }
  uint32_t CounterAt(uint64_t time_ps) const {
    if (stopped_ || time_ps <= origin_ps_) return origin_value_;
    return CounterAfter(TicksAt(time_ps));
  }
  bool Stopped() const { return stopped_; }
  // A scenario can stop or restart the counter; it resumes from the value it held.
  void SetStopped(bool stopped);
  // floor(time_ps * kHz / 1e12) without a 128-bit division (it is on every PM1_TMR read). In
  // the first 5 s of a boot the product fits in 64 bits; later, whole seconds give whole ticks,
  // and the remainder times kHz stays below 2^64.
  static constexpr uint64_t kShortTicksUntilPs = UINT64_MAX / kHz;
  static uint64_t TicksAt(uint64_t time_ps) {
    if (time_ps <= kShortTicksUntilPs) [[likely]] return time_ps * kHz / kPsPerSecond;
    static_assert((kPsPerSecond - 1) <= kShortTicksUntilPs);
    return time_ps / kPsPerSecond * kHz + time_ps % kPsPerSecond * kHz / kPsPerSecond;
  }

  // The bus's inline dword read with the timer as the likely device (Bus::ReadDwordQuietly):
  // the target the port must decode to; whether a dword at an offset there is PM1_TMR; whether
  // a read of it is quiet; and that read at time then, as Read makes it.
  const BusTarget &LikelyTarget() const { return target_; }
  static bool DwordIsTmr(uint64_t offset) { return offset == kTmrOffset; }
  bool DwordReadQuiet() const { return TmrQuiet(); }
  uint32_t ReadDwordQuietlyAt(uint64_t then) { return ReadCounterQuietlyAt(then); }

  // The ACPI I/O range of the PCH; PM1_TMR is the register modelled in it, read-only. Other
  // registers of the range (PM1_STS/EN/CNT, GPE0, ...) are not modelled: such an access is
  // reported and floats. Final, with its read inline: the bus calls it directly when it is
  // the target decoded.
  class AcpiIoTarget final : public BusTarget {
   public:
    explicit AcpiIoTarget(PmTimer &timer) : timer_(timer) {}
    bool Read(uint64_t offset, unsigned width, uint64_t &value) override {
      if (!InTmr(offset, width)) [[unlikely]] return ReadUnmodelled(offset, width);
      return timer_.ReadTmr(offset, width, value);
    }
    bool Write(uint64_t offset, unsigned width, uint64_t value) override;

   private:
    static bool InTmr(uint64_t offset, unsigned width) { return offset >= kTmrOffset && offset + width <= kTmrOffset + 4; }
    bool ReadUnmodelled(uint64_t offset, unsigned width);
    void Unmodelled(uint64_t offset, unsigned width, bool write);
    PmTimer &timer_;
    std::set<uint64_t> reported_;
  };

 private:
  // The fault points every PM1_TMR read reaches, in the order their effects are taken; side by
  // side in the catalogue from kFirstTmrPoint on: the points Faults counts together.
  static constexpr FaultPointId kTmrPoints[] = {FaultPoint("lpc.AcpiDecode"), FaultPoint("pmtimer.Stopped"),
                                                FaultPoint("pmtimer.Backwards"), FaultPoint("pmtimer.Alternating")};
  static constexpr FaultPointId kFirstTmrPoint = Faults::kTogetherFirst;
  static_assert(Faults::kTogetherCount == std::size(kTmrPoints));
  static_assert(std::ranges::all_of(kTmrPoints, [](FaultPointId p) { return p >= kFirstTmrPoint && p < kFirstTmrPoint + 4; }));
  // A read of PM1_TMR (offset and width inside it): false when the range no longer decodes.
  // While no rule fails its points at this read and the decode holds, the read only counts them
  // and answers the counter; otherwise ReadTmrMisbehaving takes the effects.
  bool ReadTmr(uint64_t offset, unsigned width, uint64_t &value) {
    if (!TmrQuiet()) [[unlikely]] return ReadTmrMisbehaving(offset, width, value);
    value = TmrBytes(ReadCounterQuietlyAt(ctx_.clock.Now()), offset, width);
    return true;
  }
  // The running counter, ticks after time 0.
  uint32_t CounterAfter(uint64_t ticks) const { return static_cast<uint32_t>((counter_base_ + ticks) & kMask); }
  // The counter holds value at time now, and counts on from there while it runs.
  void SetOrigin(uint32_t value, uint64_t now) {
    origin_value_ = value & kMask;
    origin_ps_ = now;
    counter_base_ = origin_value_ - TicksAt(now);
  }
  bool TmrQuiet() const { return ctx_.faults.TogetherQuiet() && !floating_; }
  // The counter a quiet read at time then answers, its points counted together: the next of two
  // alternating values, or the counter (held while stopped).
  [[gnu::always_inline]] uint32_t ReadCounterQuietlyAt(uint64_t then) {
    ctx_.faults.ReachTogether();
    if (alternating_) [[unlikely]] return Alternate(then);
    return CounterAt(then);
  }
  bool ReadTmrMisbehaving(uint64_t offset, unsigned width, uint64_t &value);
  // The bytes of PM1_TMR an access at offset reads; TMR_VAL_EXT is 0, so bits 31:24 read 0.
  static uint64_t TmrBytes(uint32_t counter, uint64_t offset, unsigned width) {
    return (counter >> (8 * (offset - kTmrOffset))) & (0xFFFFFFFFu >> (32 - 8 * width));
  }
  // The points of a read that fired, as bits.
  static constexpr unsigned kDecodeDrops = 1, kStops = 2, kJumpsBack = 4, kAlternates = 8;
  bool MisbehaveAsInjected(unsigned fired);
  // The next of the two values an alternating counter gives in turn, whatever the clock says,
  // held from time now on.
  uint32_t Alternate(uint64_t now) {
    alternate_phase_ = !alternate_phase_;
    SetOrigin(alternate_base_ + (alternate_phase_ ? 0 : 1), now);
    stopped_ = true;
    return origin_value_;
  }

  Context &ctx_;
  AcpiIoTarget target_;
  bool stopped_;
  bool floating_ = false;     // the decode dropped: reads float
  bool alternating_ = false;  // reads give two values in turn (and the counter holds between them)
  uint32_t origin_value_;   // counter value at origin_ps_
  uint64_t origin_ps_ = 0;
  uint64_t counter_base_;   // origin_value_ less TicksAt(origin_ps_), modulo 2^64
  bool alternate_phase_ = false;
  uint32_t alternate_base_ = 0;
};

}  // namespace sim
