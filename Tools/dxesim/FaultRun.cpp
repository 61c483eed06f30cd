/*
 * Boots a board repeatedly with chosen fault points made to fail and judges each boot against one
 * without added faults. The baseline comes first, because its fault counts say what to walk and
 * its live allocations say what is no leak. Single-fault runs then extend the point list, the mode
 * turns the points into a run list, and the shard settings pick the runs to report. Each boot
 * result is reduced to an outcome whose problem list decides whether it is sound. The command
 * prints through two callbacks, so the plan appears before the first run line, and derives its
 * exit status from the finished walk.
 */
#include "FaultRun.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

namespace sim::dxesim {

namespace {

// Diagnostics that the injected failure itself causes, whatever the driver does.
struct FaultConsequence {
  std::string_view point;
  std::string_view code;
};
constexpr FaultConsequence kConsequences[] = {{"runtime.SetVirtualAddressMap", "scenario-step-failed"}};

// A diagnostic is excused when one of the run's own faults matches both point and code. With the
// single entry above, "scenario-step-failed" is excused in a run that fails
// runtime.SetVirtualAddressMap, but stays a problem in a run that fails only boot.AllocatePool.
bool CausedByFault(const std::vector<FaultRule> &faults, const Diagnostic &d) {
  for (const auto &rule : faults)
    for (const auto &c : kConsequences)
      if (c.point == rule.point && c.code == d.code) return true;
  return false;
}

std::string RuleName(const FaultRule &rule) {
  return fmt::format("{}#{}{}", rule.point, rule.occurrence, rule.from ? ".." : "");
}

std::string RunName(const std::vector<FaultRule> &faults) {
  std::string out;
  for (const auto &rule : faults) out += (out.empty() ? "" : " + ") + RuleName(rule);
  return out;
}

// What the driver keeps by design, published or not: the TSC frequency block (8 bytes of
// EfiBootServicesData pool; when its configuration table installation fails the block stays, as
// the driver does not look at that status) and the boot script state page (one EfiACPIMemoryNVS
// page). A configuration table entry's block never counts (BootServicesModel::LiveAllocations).
constexpr std::string_view kKeptByDesign[] = {"pool type 4, 8 bytes", "pages type 10, 1 page(s)"};

// What the run left allocated beyond what the boot without faults keeps, and beyond what each
// loaded instance of the driver may keep by design.
std::vector<std::string> Leaked(const BootResult &r, const BootResult &baseline, size_t images) {
  // A multiset, so equal descriptions are matched one for one: if the baseline keeps two identical
  // blocks and the run leaves three, one is reported.
  std::multiset<std::string> kept(baseline.live_allocations.begin(), baseline.live_allocations.end());
  // Tops the allowance up to one block per loaded image instead of adding to it. With two images
  // and one such block already in the baseline, one more is allowed; with two there, none.
  for (auto k : kKeptByDesign)
    while (kept.count(std::string(k)) < images) kept.emplace(k);
  std::vector<std::string> out;
  for (const auto &a : r.live_allocations) {
    auto it = kept.find(a);
    // Erasing through the iterator uses up a single allowance. Erasing by value would drop all
    // equal entries, and the next permitted block would be reported as a leak.
    if (it != kept.end())
      kept.erase(it);
    else
      out.push_back(a);
  }
  return out;
}

// The driver instances a boot loads: the image, and one more per load-image step.
size_t Images(const BoardConfig &board) {
  size_t n = 1;
  for (const auto &step : board.scenario) n += step.action == "load-image" ? 1 : 0;
  return n;
}

// Collects every deviation rather than stopping at the first, so a run can list a hang, a wrong
// end state and leaks together. An empty list is what makes the run sound.
FaultRunOutcome Outcome(const BootResult &r, const BootResult &baseline, std::vector<FaultRule> faults,
                        size_t images) {
  FaultRunOutcome o;
  o.name = RunName(faults);
  o.state = r.state;
  // Counts the excused diagnostics too; caused_by_fault tells how many of them are excused.
  o.diagnostics = r.diagnostics.size();
  o.hung = r.hung;
  if (r.hung) o.problems.push_back(fmt::format("hung: {} ({})", r.hang_what, r.hang_where));
  if (r.state != Lifecycle::Resident) o.problems.push_back(fmt::format("ended {}", LifecycleName(r.state)));
  for (const auto &d : r.diagnostics) {
    if (CausedByFault(faults, d)) {
      ++o.caused_by_fault;
      continue;
    }
    o.problems.push_back(fmt::format("diagnostic {}: {}", d.code, d.message));
  }
  for (const auto &a : Leaked(r, baseline, images)) o.problems.push_back("left allocated: " + a);
  // Moved last, since the name and the check for excused diagnostics read the list first.
  o.faults = std::move(faults);
  return o;
}

BootResult BootWith(const BoardConfig &board, const BootOptions &options, const std::vector<FaultRule> &faults) {
  BootOptions run_options = options;
  // Appended to the faults the caller's options already carry. The baseline boots with those as
  // well, so a run differs from it only by the rules added here.
  run_options.extra_faults.insert(run_options.extra_faults.end(), faults.begin(), faults.end());
  return BootBoard(board, run_options);
}

// Takes the context by value, so the walked point's own list stays unchanged for its next
// occurrence.
std::vector<FaultRule> With(std::vector<FaultRule> context, FaultRule rule) {
  context.push_back(std::move(rule));
  return context;
}

}  // namespace

const char *FaultModeName(FaultMode mode) {
  switch (mode) {
    case FaultMode::Once: return "once";
    case FaultMode::From: return "from";
    case FaultMode::Pairs: return "pairs";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

std::vector<uint64_t> WalkedOccurrences(uint64_t count, uint64_t edge, uint64_t spread) {
  std::vector<uint64_t> out;
  // At least two, as the even spacing below divides by spread - 1.
  spread = std::max<uint64_t>(spread, 2);
  // Small counts are walked in full, and a count of 0 gives an empty list. Beyond this bound count
  // exceeds 2 * edge, so the subtractions below cannot wrap and head, middle and tail do not
  // overlap.
  if (count <= 2 * edge + spread) {
    for (uint64_t n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  for (uint64_t n = 1; n <= edge; ++n) out.push_back(n);
  // From the first after the head to the last before the tail, evenly.
  const uint64_t first = edge + 1, last = count - edge;
  // Both ends are included. For count 100, edge 8 and spread 16, first is 9 and last is 92: i = 0
  // gives 9, i = 1 gives 9 + 83 / 15 = 14, i = 15 gives 92. With 1 to 8 before and 93 to 100
  // after, 32 occurrences are walked. The range is at least spread wide, so no number repeats.
  for (uint64_t i = 0; i < spread; ++i) out.push_back(first + i * (last - first) / (spread - 1));
  for (uint64_t n = count - edge + 1; n <= count; ++n) out.push_back(n);
  return out;
}

// A shard that made no runs is judged by the baseline alone.
bool FaultWalk::Sound() const { return baseline.Passed() && Failed() == 0; }

size_t FaultWalk::Failed() const {
  size_t n = 0;
  for (const auto &r : runs) n += r.Sound() ? 0 : 1;
  return n;
}

size_t FaultWalk::Hangs() const {
  size_t n = 0;
  for (const auto &r : runs) n += r.hung ? 1 : 0;
  return n;
}

FaultWalk WalkFaults(const BoardConfig &board, const FaultWalkOptions &walk_options, const BootOptions &options,
                     const std::function<void(const FaultWalk &)> &on_planned,
                     const std::function<void(const FaultRunOutcome &)> &on_run, const FaultWalk *found) {
  FaultWalk walk;
  // The walk reads outcomes, not traces.
  BootOptions untraced = options;
  // Hangs can still be explained: BootBoard repeats a hung boot with the trace on to name its last
  // call.
  untraced.keep_trace = false;
  // With an earlier walk given, the walked occurrences are the ones it chose; this call's edge and
  // spread do not recompute them.
  if (found != nullptr) {
    walk.baseline = found->baseline;
    walk.points = found->points;
    walk.closure_points = found->closure_points;
    walk.single_faults = found->single_faults;
  } else {
    walk.baseline = BootBoard(board, untraced);
    std::set<std::string, std::less<>> known;
    for (const auto &[point, count] : walk.baseline.fault_counts) {
      known.emplace(point);
      // The empty context marks a point of the baseline; pairs mode and the printed plan tell
      // closure points apart by it.
      walk.points.push_back({std::string(point), {}, count, WalkedOccurrences(count, walk_options.edge, walk_options.spread)});
    }
    // The single-fault runs, and the closure they reveal: a run that reaches a point no run
    // reached before makes that point walked, with the run's faults in place.
    for (size_t i = 0; i < walk.points.size(); ++i) {
      const WalkedPoint wp = walk.points[i];  // a copy: push_back below may move the vector
      // The vector serves as a work queue that grows while it is read. If failing A#1 first
      // reveals B, B is queued with context A#1, and its runs fail A#1 and B#n together. The walk
      // ends when a pass over the queue adds no new name.
      for (uint64_t n : wp.walked) {
        std::vector<FaultRule> faults = With(wp.context, {wp.point, n});
        const BootResult r = BootWith(board, untraced, faults);
        for (const auto &[point, count] : r.fault_counts)
          if (known.emplace(point).second) {
            // The count is that of the run which revealed the point, so the occurrences chosen fit
            // a boot with these faults in place.
            walk.points.push_back({std::string(point), faults, count, WalkedOccurrences(count, walk_options.edge, walk_options.spread)});
            ++walk.closure_points;
          }
        walk.single_faults.push_back(Outcome(r, walk.baseline, std::move(faults), Images(board)));
      }
    }
  }
  const std::vector<FaultRunOutcome> &once = walk.single_faults;

  // The mode's run list.
  std::vector<std::vector<FaultRule>> list;
  switch (walk_options.mode) {
    case FaultMode::Once:
      for (const auto &o : once) list.push_back(o.faults);
      break;
    case FaultMode::From:
      // The context rules keep failing as they did when the point was found; only the added rule
      // persists.
      for (const auto &wp : walk.points)
        for (uint64_t n : wp.walked) list.push_back(With(wp.context, {wp.point, n, true}));
      break;
    case FaultMode::Pairs: {
      std::vector<FaultRule> occ;
      // Closure points are left out: they were reached with other faults in place, so pairing them
      // would take more than two faults.
      for (const auto &wp : walk.points)
        if (wp.context.empty())
          for (uint64_t n : wp.walked) occ.push_back({wp.point, n});
      const uint64_t m = occ.size();
      walk.pairs_total = m < 2 ? 0 : m * (m - 1) / 2;
      const uint64_t cap = std::max<uint64_t>(walk_options.max_pairs, 1);
      // Rounded up so that the sample stays within the cap. 200 occurrences make 19900 pairs; with
      // a cap of 2000 the stride is 21899 / 2000 = 10, and 1990 pairs are run.
      walk.pairs_stride = walk.pairs_total <= cap ? 1 : (walk.pairs_total + cap - 1) / cap;
      uint64_t k = 0;
      // Starting b at a + 1 visits each unordered pair once and never pairs an occurrence with
      // itself. k counts the skipped pairs too, which keeps the sample spread over the whole
      // sequence.
      for (uint64_t a = 0; a < m; ++a)
        for (uint64_t b = a + 1; b < m; ++b, ++k)
          if (k % walk.pairs_stride == 0) list.push_back({occ[a], occ[b]});
      break;
    }
  }
  walk.list_size = list.size();
  if (on_planned) on_planned(walk);

  const size_t shards = std::max<size_t>(walk_options.shard_count, 1);
  for (size_t i = 0; i < list.size(); ++i) {
    // The index refers to the whole list, so with the same board and options the shards split it
    // without overlap. With 3 shards, index 1 takes runs 1, 4, 7 and so on.
    if (i % shards != walk_options.shard_index) continue;
    // In once mode the list was copied from the single-fault outcomes in order, so index i names
    // the same run and nothing boots again. Sharding therefore does not reduce the boots made for
    // the closure.
    FaultRunOutcome o = walk_options.mode == FaultMode::Once
                            ? once[i]
                            : Outcome(BootWith(board, untraced, list[i]), walk.baseline, list[i], Images(board));
    o.index = i;
    if (on_run) on_run(o);
    walk.runs.push_back(std::move(o));
  }
  return walk;
}

std::string FaultRunLine(const FaultRunOutcome &o) {
  const std::string caused =
      o.caused_by_fault == 0 ? "" : fmt::format(" ({} caused by the failed call itself)", o.caused_by_fault);
  std::string line = fmt::format("  {:>5} {:<44} {:<10} {} diagnostic{}{}, {}{}\n", o.index + 1, o.name,
                                 LifecycleName(o.state), o.diagnostics, o.diagnostics == 1 ? "" : "s", caused,
                                 o.hung ? "HUNG" : "no hang", o.Sound() ? "" : "   FAIL");
  for (const auto &p : o.problems) line += "        " + p + '\n';
  return line;
}

int RunFaultsCommand(const BoardConfig &board, const FaultWalkOptions &walk_options, const BootOptions &options,
                     std::ostream &out) {
  out << fmt::format("Fault walk on board {} ({}), mode {}\n", board.name, board.source,
                     FaultModeName(walk_options.mode));
  // Called before any run is recorded, so it reads only the baseline, the points and the list
  // sizes.
  auto planned = [&](const FaultWalk &w) {
    const BootResult &r = w.baseline;
    out << fmt::format("Without faults: {}, {} diagnostic{}; {} fault point{} reached\n", LifecycleName(r.state),
                       r.diagnostics.size(), r.diagnostics.size() == 1 ? "" : "s", r.fault_counts.size(),
                       r.fault_counts.size() == 1 ? "" : "s");
    for (const auto &reason : r.Reasons()) out << "      " << reason << '\n';
    for (const auto &wp : w.points) {
      const bool closure = !wp.context.empty();
      // Baseline points walked in full are not listed: one reached 12 times with 12 walked prints
      // nothing. Closure points are listed regardless, to show the faults that lead to them.
      if (!closure && wp.walked.size() == wp.reached) continue;
      out << fmt::format("  {:<32} reached {} time{}{}, walked {}{}\n", wp.point, wp.reached, wp.reached == 1 ? "" : "s",
                         closure ? " after " + RunName(wp.context) : "", wp.walked.size(),
                         wp.walked.size() == wp.reached
                             ? ""
                             : fmt::format(" (first {}, last {}, {} spread between)", walk_options.edge,
                                           walk_options.edge, walk_options.spread));
    }
    if (walk_options.mode == FaultMode::Pairs)
      out << fmt::format("Pairs: {} of the boot's walked occurrences; {} walked{}\n", w.pairs_total, w.list_size,
                         w.pairs_stride == 1 ? " (all)" : fmt::format(" (every {}-th pair, k = {})", "k", w.pairs_stride));
    out << fmt::format("Run list: {} run{}", w.list_size, w.list_size == 1 ? "" : "s");
    if (walk_options.shard_count > 1)
      out << fmt::format(", shard {}/{}", walk_options.shard_index + 1, walk_options.shard_count);
    out << '\n';
  };
  auto line = [&](const FaultRunOutcome &o) { out << FaultRunLine(o); };
  const FaultWalk walk = WalkFaults(board, walk_options, options, planned, line);
  out << fmt::format("Summary: {} points ({} from the closure), {} runs, {} failed runs, {} hangs\n", walk.points.size(),
                     walk.closure_points, walk.runs.size(), walk.Failed(), walk.Hangs());
  // Both failure lines can appear, as a failing baseline does not stop the walk.
  if (!walk.baseline.Passed()) out << "Result: FAIL: the boot without faults does not pass (see above)\n";
  if (walk.Failed() != 0)
    out << fmt::format("Result: FAIL: {} of {} runs did not end Resident with no diagnostics, no leak and no hang\n",
                       walk.Failed(), walk.runs.size());
  if (walk.Sound())
    out << fmt::format("Result: PASS: {} run{}, each ended Resident with no diagnostics, no leak and no hang\n",
                       walk.runs.size(), walk.runs.size() == 1 ? "" : "s");
  return walk.Sound() ? 0 : 1;
}

}  // namespace sim::dxesim
