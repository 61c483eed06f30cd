// What a boot and a GetEdid call cost on the simulator. A boot is what dxesim does after reading
// the board: build the machine, load the driver, run the scenario, the end-of-boot checks and
// the report. Boot/<board>/trace_on keeps every record; trace_off keeps only what the report
// reads. items_per_second is boots per second; virtual_us and trace_records are per boot.
#include <benchmark/benchmark.h>

#include <string>

#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "Boot.h"
#include "ShippedBoards.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

void BootBench(benchmark::State &state, const sim::BoardConfig *board, bool keep_trace) {
  sim::dxesim::BootOptions options;
  options.keep_trace = keep_trace;
  uint64_t virtual_ps = 0;
  size_t records = 0;
  for (auto _ : state) {
    sim::dxesim::BootResult result = sim::dxesim::BootBoard(*board, options);
    virtual_ps = result.end_time_ps;
    records = result.trace.Records().size();
    benchmark::DoNotOptimize(result.state);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["virtual_us"] = static_cast<double>(virtual_ps) / 1e6;
  state.counters["trace_records"] = static_cast<double>(records);
}

// One GetEdid call that matches a record, as a graphics driver makes it after load.
void GetEdidMatch(benchmark::State &state) {
  const sim::BoardConfig board = sim::ReadBoardFile(std::string(EDID_BOARDS_DIR) + "/edid-override.toml");
  sim::Machine machine(board);
  machine.Load(_ModuleEntryPoint);
  machine.Ctx().trace.Enable(false);
  const uint64_t pool_before = machine.BootServices().PoolBytesInUse();
  for (auto _ : state) {
    sim::GetEdidResult r = sim::PlatformGetEdid(machine, "panel");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["pool_growth_bytes"] =
      static_cast<double>(machine.BootServices().PoolBytesInUse() - pool_before);
}

}  // namespace

namespace bench {

void RegisterBootBenchmarks() {
  for (const auto &b : ShippedBoards()) {
    for (bool keep : {true, false})
      benchmark::RegisterBenchmark(("Boot/" + b.name + (keep ? "/trace_on" : "/trace_off")).c_str(), BootBench,
                                   &b.config, keep)
          ->Unit(benchmark::kMicrosecond);
    // Image mode adds Boot/<board>/image here.
  }
  benchmark::RegisterBenchmark("GetEdid/match", GetEdidMatch);
}

}  // namespace bench
