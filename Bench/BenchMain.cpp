// The benchmarks are registered per shipped board, so the table covers every board there is.
#include <benchmark/benchmark.h>

namespace bench {
void RegisterBootBenchmarks();
void RegisterFaultBenchmarks();
void RegisterProcessBenchmarks();
}  // namespace bench

int main(int argc, char **argv) {
  bench::RegisterBootBenchmarks();
  bench::RegisterFaultBenchmarks();
  bench::RegisterProcessBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
