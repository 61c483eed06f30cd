// `dxesim faults` on each shipped board: the walk's runs per second (items_per_second), the
// baseline boot included in the time.
#include <benchmark/benchmark.h>

#include "FaultRun.h"
#include "ShippedBoards.h"

namespace {

void FaultWalkBench(benchmark::State &state, const sim::BoardConfig *board) {
  size_t runs = 0, total = 0;
  for (auto _ : state) {
    const sim::dxesim::FaultWalk walk = sim::dxesim::WalkFaults(*board);
    runs = walk.runs.size();
    total += runs;
    benchmark::DoNotOptimize(walk.runs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["runs"] = static_cast<double>(runs);
}

}  // namespace

namespace bench {

void RegisterFaultBenchmarks() {
  for (const auto &b : ShippedBoards())
    benchmark::RegisterBenchmark(("Faults/" + b.name).c_str(), FaultWalkBench, &b.config)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
