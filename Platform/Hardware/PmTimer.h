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

  PmTimer(Context &ctx, Bus &bus, const LpcBridge &lpc, const PmTimerConfig &config);
  PmTimer(const PmTimer &) = delete;
  PmTimer &operator=(const PmTimer &) = delete;

  uint32_t Counter() const { return CounterAt(ctx_.clock.Now()); }
  uint32_t CounterAt(uint64_t time_ps) const {
    if (stopped_ || time_ps <= origin_ps_) return origin_value_;
    const uint64_t ticks = TicksAt(time_ps) - origin_ticks_;
    return static_cast<uint32_t>((origin_value_ + ticks) & kMask);
  }
  bool Stopped() const { return stopped_; }
  // A scenario can stop or restart the counter; it resumes from the value it held.
  void SetStopped(bool stopped);
  // floor(time_ps * kHz / 1e12) without a 128-bit division (it is on every PM1_TMR read). In
  // the first 5 s of a boot the product fits in 64 bits; later, whole seconds give whole ticks,
  // and the remainder times kHz stays below 2^64.
  static uint64_t TicksAt(uint64_t time_ps) {
    constexpr uint64_t kPsPerSecond = 1'000'000'000'000ull;
    if (time_ps <= UINT64_MAX / kHz) [[likely]] return time_ps * kHz / kPsPerSecond;
    static_assert((kPsPerSecond - 1) <= UINT64_MAX / kHz);
    return time_ps / kPsPerSecond * kHz + time_ps % kPsPerSecond * kHz / kPsPerSecond;
  }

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
    // A read that Read would answer with the counter, reporting nothing and taking no effect
    // of a fault point: the bus asks before the access, and then reads it so.
    bool ReadsQuietly(uint64_t offset, unsigned width) const { return InTmr(offset, width) && timer_.TmrQuiet(); }
    [[gnu::always_inline]] uint64_t ReadQuietly(uint64_t offset, unsigned width) { return timer_.ReadTmrQuietly(offset, width); }
    bool Write(uint64_t offset, unsigned width, uint64_t value) override;

   private:
    static bool InTmr(uint64_t offset, unsigned width) { return offset >= kTmrOffset && offset + width <= kTmrOffset + 4; }
    bool ReadUnmodelled(uint64_t offset, unsigned width);
    void Unmodelled(uint64_t offset, unsigned width, bool write);
    PmTimer &timer_;
    std::set<uint64_t> reported_;
  };
  AcpiIoTarget &AcpiIo() { return target_; }

 private:
  // The fault points every PM1_TMR read reaches, in the order their effects are taken; side by
  // side in the catalogue from kFirstTmrPoint on, so whether a rule names one is one compare.
  static constexpr FaultPointId kTmrPoints[] = {FaultPoint("lpc.AcpiDecode"), FaultPoint("pmtimer.Stopped"),
                                                FaultPoint("pmtimer.Backwards"), FaultPoint("pmtimer.Alternating")};
  static constexpr FaultPointId kFirstTmrPoint = FaultPoint("pmtimer.Stopped");
  static_assert(std::ranges::all_of(kTmrPoints, [](FaultPointId p) { return p >= kFirstTmrPoint && p < kFirstTmrPoint + 4; }));
  // A read of PM1_TMR (offset and width inside it): false when the range no longer decodes.
  // While no rule names its points and no earlier fault left its mark, the read only counts
  // them and answers the counter; otherwise ReadTmrMisbehaving asks each point and takes effects.
  bool ReadTmr(uint64_t offset, unsigned width, uint64_t &value) {
    if (!TmrQuiet()) [[unlikely]] return ReadTmrMisbehaving(offset, width, value);
    value = ReadTmrQuietly(offset, width);
    return true;
  }
  bool TmrQuiet() const { return !ctx_.faults.AnyArmed<4>(kFirstTmrPoint) && !floating_ && !alternating_; }
  [[gnu::always_inline]] uint64_t ReadTmrQuietly(uint64_t offset, unsigned width) {
    Faults &faults = ctx_.faults;
    faults.Reach(kTmrPoints[0]);
    faults.Reach(kTmrPoints[1]);
    faults.Reach(kTmrPoints[2]);
    faults.Reach(kTmrPoints[3]);
    return TmrBytes(Counter(), offset, width);
  }
  bool ReadTmrMisbehaving(uint64_t offset, unsigned width, uint64_t &value);
  // The bytes of PM1_TMR an access at offset reads; TMR_VAL_EXT is 0, so bits 31:24 read 0.
  static uint64_t TmrBytes(uint32_t counter, uint64_t offset, unsigned width) {
    return (counter >> (8 * (offset - kTmrOffset))) & (0xFFFFFFFFu >> (32 - 8 * width));
  }
  // The points of a read that fired, as bits.
  static constexpr unsigned kDecodeDrops = 1, kStops = 2, kJumpsBack = 4, kAlternates = 8;
  bool MisbehaveAsInjected(unsigned fired);

  Context &ctx_;
  AcpiIoTarget target_;
  bool stopped_;
  uint32_t origin_value_;   // counter value at origin_ps_
  uint64_t origin_ps_ = 0;
  uint64_t origin_ticks_ = 0;  // TicksAt(origin_ps_)
  bool floating_ = false;
  bool alternating_ = false;
  bool alternate_phase_ = false;
  uint32_t alternate_base_ = 0;
};

}  // namespace sim
