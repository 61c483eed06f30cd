// `dxesim faults`: boot once to learn which fault points the boot reaches and how often, then
// boot again once for every occurrence of every point with just that call failing. The driver
// must end Resident, with no diagnostics and no hang, in every run; only a diagnostic that the
// failed call causes by itself (the block a failed FreePool leaves allocated) is not held
// against it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Boot.h"

namespace sim::dxesim {

struct FaultRunOutcome {
  std::string point;
  uint64_t occurrence = 0;
  Lifecycle state = Lifecycle::NotLoaded;
  size_t diagnostics = 0;
  size_t caused_by_fault = 0;         // diagnostics the failed call causes by itself (not the driver's)
  bool hung = false;
  std::vector<std::string> problems;  // empty: the run is sound
  bool Sound() const { return problems.empty(); }
};

struct FaultWalk {
  BootResult baseline;
  std::vector<FaultRunOutcome> runs;
  bool Sound() const;
};

// on_baseline is called after the boot without faults, on_run after each run (progress output).
FaultWalk WalkFaults(const BoardConfig &board, const BootOptions &options = {},
                     const std::function<void(const BootResult &)> &on_baseline = {},
                     const std::function<void(const FaultRunOutcome &)> &on_run = {});

// The command: prints one line per run and a summary; returns the exit status (0 or 1).
int RunFaultsCommand(const BoardConfig &board, std::ostream &out, const BootOptions &options = {});

}  // namespace sim::dxesim
