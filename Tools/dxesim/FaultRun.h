// `dxesim faults`: boot once to learn which fault points (Trace/FaultPoints.h) the boot reaches
// and how often, then boot again with faults injected, in one of three modes:
//
//   once   each walked occurrence of each point fails once (the default);
//   from   the walked occurrence and every later one fail (a fault that persists);
//   pairs  two walked occurrences fail in one run: every pair, or every k-th pair when there
//          are more than FaultWalkOptions::max_pairs.
//
// Occurrences walked: all of a point reached at most 16 times; of one reached more often (the
// PM timer is read about a thousand times a boot) the first 4, the last 4 and 8 spread evenly
// between. The closure: a point that a single-fault run reaches but no earlier run did is walked
// too, with that run's fault kept in place, until no new point appears (found with single
// faults in every mode, before the mode's runs).
//
// What passes, per run: the image ends Resident (no other ending is given for any point in this
// configuration), no diagnostic (only one that the failed call causes by itself is excused), no
// pool or pages left allocated beyond what the boot without faults keeps (the TSC frequency block
// and the boot script state page, kept by design), and no hang.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "Boot.h"

namespace sim::dxesim {

enum class FaultMode { Once, From, Pairs };
const char *FaultModeName(FaultMode mode);

struct FaultWalkOptions {
  FaultMode mode = FaultMode::Once;
  // Occurrences walked of a point reached more than 2 * edge + spread times: the first and the
  // last `edge`, and `spread` evenly between.
  uint64_t edge = 8;
  uint64_t spread = 16;
  size_t max_pairs = 2000;
  // --shard I/N: run only the runs whose index in the run list is I-1 modulo N.
  size_t shard_index = 0;
  size_t shard_count = 1;
};

struct FaultWalk;

// One point as the walk sees it: the faults in place when it was first reached (empty for the
// points of the boot without faults), how often it was reached then, and what was walked.
struct WalkedPoint {
  std::string point;
  std::vector<FaultRule> context;
  uint64_t reached = 0;
  std::vector<uint64_t> walked;
};

struct FaultRunOutcome {
  size_t index = 0;            // in the run list
  std::vector<FaultRule> faults;
  std::string name;            // "boot.AllocatePool#2", "spi.Cycle#3..", "a#1 + b#2"
  Lifecycle state = Lifecycle::NotLoaded;
  size_t diagnostics = 0;
  size_t caused_by_fault = 0;  // diagnostics the failed call causes by itself (not the driver's)
  bool hung = false;
  std::vector<std::string> problems;  // empty: the run is sound
  bool Sound() const { return problems.empty(); }
};

struct FaultWalk {
  BootResult baseline;
  std::vector<WalkedPoint> points;   // the baseline's points, then the closure's
  size_t closure_points = 0;
  size_t list_size = 0;              // runs in the whole run list (all shards)
  uint64_t pairs_total = 0;          // pairs mode: pairs there are, and the stride of the sample
  uint64_t pairs_stride = 1;
  std::vector<FaultRunOutcome> runs;  // the runs this shard made, in list order
  std::vector<FaultRunOutcome> single_faults;  // the closure's single-fault runs, all of them
  bool Sound() const;
  size_t Failed() const;
  size_t Hangs() const;
};

// The occurrences of a point reached `count` times that the walk fails (1-based, ascending).
std::vector<uint64_t> WalkedOccurrences(uint64_t count, uint64_t edge = 8, uint64_t spread = 16);

// on_planned is called once the run list is known, on_run after each run of this shard.
// `found`: an earlier walk of the same board and options, whose baseline, closure and single-fault
// runs are taken instead of being made again.
FaultWalk WalkFaults(const BoardConfig &board, const FaultWalkOptions &walk_options = {},
                     const BootOptions &options = {},
                     const std::function<void(const FaultWalk &)> &on_planned = {},
                     const std::function<void(const FaultRunOutcome &)> &on_run = {},
                     const FaultWalk *found = nullptr);

// The command: prints one line per run and a summary; returns the exit status (0 or 1).
int RunFaultsCommand(const BoardConfig &board, const FaultWalkOptions &walk_options, const BootOptions &options,
                     std::ostream &out);

// The line a run prints (shards print the same line for the same run).
std::string FaultRunLine(const FaultRunOutcome &outcome);

}  // namespace sim::dxesim
