#include "FaultRun.h"

#include <fmt/format.h>

#include <ostream>

namespace sim::dxesim {

namespace {

// Diagnostics that the injected failure itself causes, whatever the driver does: a FreePool
// that fails leaves its block allocated, which the end-of-call checks see as leaked pool.
struct FaultConsequence {
  std::string_view point;
  std::string_view code;
};
constexpr FaultConsequence kConsequences[] = {{"boot.FreePool", "pool-leak"},
                                              {"runtime.SetVirtualAddressMap", "scenario-step-failed"}};

bool CausedByFault(std::string_view point, const Diagnostic &d) {
  for (const auto &c : kConsequences)
    if (c.point == point && c.code == d.code) return true;
  return false;
}

std::vector<std::string> Problems(const BootResult &r, std::string_view point, size_t &excused) {
  std::vector<std::string> out;
  if (r.hung) out.push_back(fmt::format("hung ({})", r.hang_where));
  if (r.state != Lifecycle::Resident) out.push_back(fmt::format("ended {}", LifecycleName(r.state)));
  for (const auto &d : r.diagnostics) {
    if (CausedByFault(point, d)) {
      ++excused;
      continue;
    }
    out.push_back(fmt::format("diagnostic {}: {}", d.code, d.message));
  }
  return out;
}

}  // namespace

bool FaultWalk::Sound() const {
  if (!baseline.Passed()) return false;
  for (const auto &r : runs)
    if (!r.Sound()) return false;
  return true;
}

FaultWalk WalkFaults(const BoardConfig &board, const BootOptions &options,
                     const std::function<void(const BootResult &)> &on_baseline,
                     const std::function<void(const FaultRunOutcome &)> &on_run) {
  FaultWalk walk;
  // The walk reads outcomes, not traces.
  BootOptions untraced = options;
  untraced.keep_trace = false;
  walk.baseline = BootBoard(board, untraced);
  if (on_baseline) on_baseline(walk.baseline);
  for (const auto &[point, count] : walk.baseline.fault_counts) {
    for (uint64_t n = 1; n <= count; ++n) {
      BootOptions run_options = untraced;
      run_options.extra_faults.push_back({point, n});
      const BootResult r = BootBoard(board, run_options);
      FaultRunOutcome o;
      o.point = point;
      o.occurrence = n;
      o.state = r.state;
      o.diagnostics = r.diagnostics.size();
      o.hung = r.hung;
      o.problems = Problems(r, point, o.caused_by_fault);
      if (on_run) on_run(o);
      walk.runs.push_back(std::move(o));
    }
  }
  return walk;
}

int RunFaultsCommand(const BoardConfig &board, std::ostream &out, const BootOptions &options) {
  out << fmt::format("Fault walk on board {} ({})\n", board.name, board.source);
  auto line = [&](const FaultRunOutcome &o) {
    const std::string name = fmt::format("{}#{}", o.point, o.occurrence);
    const std::string caused =
        o.caused_by_fault == 0 ? "" : fmt::format(" ({} caused by the failed call itself)", o.caused_by_fault);
    out << fmt::format("  {:<40} {:<10} {} diagnostic{}{}, {}{}\n", name, LifecycleName(o.state), o.diagnostics,
                       o.diagnostics == 1 ? "" : "s", caused, o.hung ? "HUNG" : "no hang",
                       o.Sound() ? "" : "   FAIL");
    for (const auto &p : o.problems) out << "      " << p << '\n';
  };
  auto baseline = [&](const BootResult &r) {
    uint64_t calls = 0;
    for (const auto &[point, count] : r.fault_counts) calls += count;
    out << fmt::format("Without faults: {}, {} diagnostic{}; {} fault point{} reached, {} run{} to make\n",
                       LifecycleName(r.state), r.diagnostics.size(), r.diagnostics.size() == 1 ? "" : "s",
                       r.fault_counts.size(), r.fault_counts.size() == 1 ? "" : "s", calls, calls == 1 ? "" : "s");
    for (const auto &reason : r.Reasons()) out << "      " << reason << '\n';
  };
  const FaultWalk walk = WalkFaults(board, options, baseline, line);
  size_t failed = 0;
  for (const auto &r : walk.runs) failed += r.Sound() ? 0 : 1;
  if (!walk.baseline.Passed()) out << "Result: FAIL: the boot without faults does not pass (see above)\n";
  if (failed != 0)
    out << fmt::format("Result: FAIL: {} of {} runs did not end Resident with no diagnostics and no hang\n", failed,
                       walk.runs.size());
  if (walk.Sound())
    out << fmt::format("Result: PASS: {} run{}, each ended Resident with no diagnostics and no hang\n",
                       walk.runs.size(), walk.runs.size() == 1 ? "" : "s");
  return walk.Sound() ? 0 : 1;
}

}  // namespace sim::dxesim
