// What a boot and a GetEdid call cost on the simulator: wall time per operation (Google
// Benchmark) and, as counters, the virtual time and the pool the driver holds.
#include <benchmark/benchmark.h>

#include <string>

#include "Board/BoardFile.h"
#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "Boot.h"
#include "DefaultBoard.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// A whole dxesim boot of the built-in board: machine, constructors, scenario, report.
void BM_BootDefaultBoard(benchmark::State &state) {
  const sim::BoardConfig board = sim::ReadBoardText(sim::dxesim::DefaultBoardText(), "<built-in default>");
  uint64_t virtual_ps = 0;
  size_t records = 0;
  for (auto _ : state) {
    sim::dxesim::BootResult result = sim::dxesim::BootBoard(board);
    virtual_ps = result.end_time_ps;
    records = result.trace.Records().size();
    benchmark::DoNotOptimize(result.state);
  }
  state.counters["virtual_us"] = static_cast<double>(virtual_ps) / 1e6;
  state.counters["trace_records"] = static_cast<double>(records);
}
BENCHMARK(BM_BootDefaultBoard)->Unit(benchmark::kMillisecond);

// One GetEdid call that matches a record, as a graphics driver makes it after load.
void BM_GetEdidMatch(benchmark::State &state) {
  const sim::BoardConfig board = sim::ReadBoardFile(std::string(EDID_BOARDS_DIR) + "/edid-override.toml");
  sim::Machine machine(board);
  machine.Load(_ModuleEntryPoint);
  machine.Ctx().trace.Enable(false);
  const uint64_t pool_before = machine.BootServices().PoolBytesInUse();
  for (auto _ : state) {
    sim::GetEdidResult r = sim::PlatformGetEdid(machine, "panel");
    benchmark::DoNotOptimize(r);
  }
  state.counters["pool_growth_bytes"] =
      static_cast<double>(machine.BootServices().PoolBytesInUse() - pool_before);
}
BENCHMARK(BM_GetEdidMatch);

}  // namespace
