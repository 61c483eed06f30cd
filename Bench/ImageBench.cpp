// Image mode against host mode on the default board, in one run: boots per second of each and
// what one trap costs (the extra time of an image boot over a host boot, per trap taken).
#include <benchmark/benchmark.h>

#include <string>

#include "Board/BoardFile.h"
#include "Boot.h"
#include "DefaultBoard.h"
#include "Image/ImageInstance.h"
#include "Image/TrapEngine.h"

namespace {

const sim::BoardConfig &DefaultBoard() {
  static const sim::BoardConfig board = sim::ReadBoardText(sim::dxesim::DefaultBoardText(), "<built-in default>");
  return board;
}

void BootLoop(benchmark::State &state, const sim::image::DriverImageFile *image) {
  sim::dxesim::BootOptions options;
  options.image = image;
  uint64_t virtual_ps = 0, traps = 0;
  for (auto _ : state) {
    sim::dxesim::BootResult result = sim::dxesim::BootBoard(DefaultBoard(), options);
    virtual_ps = result.end_time_ps;
    if (image != nullptr) traps = sim::image::TrapEngine::Counts().Total();
    benchmark::DoNotOptimize(result.state);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["virtual_us"] = static_cast<double>(virtual_ps) / 1e6;
  if (image != nullptr) state.counters["traps"] = static_cast<double>(traps);
}

void BM_BootDefaultHost(benchmark::State &state) { BootLoop(state, nullptr); }

void BM_BootDefaultImage(benchmark::State &state) {
  if (const std::string why = sim::image::TrapEngine::Unsupported(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  static const sim::image::DriverImageFile image = sim::image::ReadDriverImage(EDID_IMAGE_FILE);
  BootLoop(state, &image);
}

}  // namespace

BENCHMARK(BM_BootDefaultHost)->Name("ImageMode/default/host")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BootDefaultImage)->Name("Boot/default/image")->Unit(benchmark::kMicrosecond);
