// The boot processor as the driver sees it: the time-stamp counter, RFLAGS with its interrupt
// flag, CLI/STI and PAUSE. The TSC is derived from the virtual clock with exact integer
// arithmetic (ticks = ps * tsc_hz / 10^12, rounded down), so it never drifts against the PM timer.
#pragma once
#include <cstdint>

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
  void Pause();
  uint64_t ReadFlags();
  void Cli();
  void Sti();

  // No time, no trace.
  uint64_t TscAt(uint64_t time_ps) const;
  uint64_t TscHz() const { return tsc_hz_; }
  bool InterruptsEnabled() const { return if_; }
  uint64_t PauseCount() const { return pauses_; }

 private:
  Context &ctx_;
  uint64_t tsc_hz_;
  TimingTable timing_;
  bool if_;
  uint64_t pauses_ = 0;
};

}  // namespace sim
