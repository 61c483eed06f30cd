// What one modelled access of the host build costs, from the driver's primitive to the device and
// back, with the trace off as in a boot that keeps no trace: a PM1_TMR read (the TSC calibration
// polls it), a PAUSE, and an MMIO read nobody decodes. A bare machine's hardware, bound to the
// primitives; per_access is the time of one access.
#include <benchmark/benchmark.h>

#include "Hardware/Hardware.h"
#include "Library/HardwareAccessLib.h"
#include "Trace/Context.h"

namespace {

constexpr uint64_t kAccesses = 1000;

struct BareHardware {
  sim::Context ctx;
  sim::Hardware hw;
  sim::HostBusBinding binding;
  BareHardware() : hw(ctx, Config()), binding(hw) { ctx.trace.Enable(false); }
  static sim::HardwareConfig Config() {
    sim::HardwareConfig config;
    config.lpc.acpi_cntl = 0x80;  // ACPI_EN: PM1_TMR decoded at PMBASE + 8
    return config;
  }
};

template <typename Access>
void RunAccesses(benchmark::State &state, Access access) {
  BareHardware machine;
  for (auto _ : state)
    for (uint64_t i = 0; i < kAccesses; ++i) access();
  state.counters["per_access"] = benchmark::Counter(static_cast<double>(kAccesses),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_PmTimerRead(benchmark::State &state) {
  const UINTN pm1_tmr = 0x408;  // the default PMBASE 0x400 + 8
  RunAccesses(state, [=] { benchmark::DoNotOptimize(PortIn32(pm1_tmr)); });
}
BENCHMARK(BM_PmTimerRead)->Unit(benchmark::kMicrosecond);

void BM_SpinPause(benchmark::State &state) { RunAccesses(state, [] { SpinPause(); }); }
BENCHMARK(BM_SpinPause)->Unit(benchmark::kMicrosecond);

void BM_FloatingMmioRead(benchmark::State &state) {
  RunAccesses(state, [] { benchmark::DoNotOptimize(MmioLoad32(0x10000000)); });
}
BENCHMARK(BM_FloatingMmioRead)->Unit(benchmark::kMicrosecond);

}  // namespace
