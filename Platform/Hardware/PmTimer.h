// The ACPI PM timer (PM1_TMR at PMBASE + 8): a 24-bit up-counter at 3.579545 MHz, computed
// exactly from the virtual clock (ticks = ps * 3579545 / 10^12, rounded down). The LPC bridge's
// ACPI I/O range decodes it only while ACPI_EN is set; otherwise the port floats.
// A board can stop the counter (it then holds its value) and choose its value at time 0. Every
// read of PM1_TMR consults the hardware fault points: "pmtimer.Stopped" (the counter stops
// there, as a timer that dies during boot would), "pmtimer.Backwards" (it jumps back
// kBackwardsJump ticks and runs on), "pmtimer.Alternating" (from there on reads give two values
// in turn) and "lpc.AcpiDecode" (the ACPI range stops decoding: reads float).
#pragma once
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
  uint32_t CounterAt(uint64_t time_ps) const;
  bool Stopped() const { return stopped_; }
  // A scenario can stop or restart the counter; it resumes from the value it held.
  void SetStopped(bool stopped);
  static uint64_t TicksAt(uint64_t time_ps);

 private:
  // The ACPI I/O range of the PCH; PM1_TMR is the register modelled in it.
  class AcpiIoTarget : public BusTarget {
   public:
    explicit AcpiIoTarget(PmTimer &timer) : timer_(timer) {}
    bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
    bool Write(uint64_t offset, unsigned width, uint64_t value) override;

   private:
    void Unmodelled(uint64_t offset, unsigned width, bool write);
    PmTimer &timer_;
    std::set<uint64_t> reported_;
  };
  bool Misbehave();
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
