#include "Boot.h"

#include "DriverSpans.h"

#include <fmt/format.h>

#include "Board/EdidBoard.h"
#include "Board/Scenario.h"
#include "DriverLink/GuestCall.h"
#include "Trace/StatusNames.h"
#include "ReportSections.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace sim::dxesim {

namespace {

// Thrown from the clock once a boot runs past its time limit; unwinds out of the driver.
struct BootHang {
  bool calls = false;  // the call bound, not the time bound
};

// No C++ exception may cross a frame of image code: inside the image the gate stops it instead.
void OnTimeLimit(void *) {
  if (guest::InImage()) guest::CurrentGate()->Stop(true, "the virtual-time bound");
  throw BootHang{};
}
void OnCallLimit(void *) {
  if (guest::InImage()) guest::CurrentGate()->Stop(true, "the call bound");
  throw BootHang{true};
}

std::string LastCall(const Trace &trace) {
  if (trace.Records().empty()) return "nothing recorded";
  const TraceRecord &r = trace.Records().back();
  return fmt::format("{} {}", r.channel, r.ToString());
}

std::string Ms(uint64_t ps) { return fmt::format("{:.3f} ms", static_cast<double>(ps) / 1e9); }

}  // namespace

std::vector<std::string> BootResult::Reasons() const {
  std::vector<std::string> out;
  if (hung) out.push_back(fmt::format("the boot hung: {} ({})", hang_what, hang_where));
  if (state != Lifecycle::Resident)
    out.push_back(fmt::format("the image ended {} (entry point returned {})", LifecycleName(state),
                              StatusName(entry_status)));
  for (const auto &d : diagnostics) out.push_back(fmt::format("diagnostic {}: {}", d.code, d.message));
  for (const auto &e : expectations)
    if (!e.holds) out.push_back("expectation failed: " + DescribeOutcome(e));
  return out;
}

// The records the report reads (the flash sections reconstruct discovery from the PCD calls,
// and take the locks the SPI controller met from its ignored writes; the cycles and the
// driver's register programming they read from the controller's and the bus's own logs); a
// boot without the trace keeps only these, and a boot with it finds them by their list.
static const std::vector<TraceEvent> &ReportRecords() {
  static const std::vector<TraceEvent> kept = {{"pcd", {}}, event::kSpiWriteIgnored};
  return kept;
}

static BootResult BootOnce(const BoardConfig &board, const BootOptions &options) {
  RegisterAllScenarioActions();
  RegisterAllReportSections();
  NameDriverFunctions();

  BootResult result;
  // The board timers' report tells what each notify interrupted, read from the trace as it
  // stood then: a board with timers keeps its trace.
  const bool lean = !options.keep_trace && board.timers.empty();
  Machine machine(board, options.extra_faults, &ReportRecords(), !lean);
  const BoardConfig &config = machine.Board();
  Context &ctx = machine.Ctx();
  ctx.clock.SetLimit(options.time_limit_ps, OnTimeLimit, nullptr);
  ctx.trace.SetCallLimit(options.calls_without_time_limit, OnCallLimit, nullptr);

  // Each phase runs under the time limit; a hang ends the boot there, the report still follows.
  // In image mode a fatal trap ends it the same way.
  bool stopped_by_fault = false;
  auto phase = [&](auto &&fn) {
    if (result.hung || stopped_by_fault) return;
    try {
      fn();
    } catch (const BootHang &h) {
      result.hung = true;
      result.hang_what = h.calls ? fmt::format("more than {} platform calls in a row while no virtual time passed",
                                               options.calls_without_time_limit)
                                 : fmt::format("still running after {} of virtual time", Ms(ctx.clock.Now()));
      result.hang_where = "last call: " + LastCall(ctx.trace);
    } catch (const guest::GuestStopped &stopped) {
      if (stopped.hang) {
        result.hung = true;
        result.hang_what = stopped.message == "the call bound"
                               ? fmt::format("more than {} platform calls in a row while no virtual time passed",
                                             options.calls_without_time_limit)
                               : fmt::format("still running after {} of virtual time", Ms(ctx.clock.Now()));
        result.hang_where = "last call: " + LastCall(ctx.trace);
      } else {
        result.image_fault = stopped.message;
        result.hung = false;
        ctx.Diagnose("cpu-fault", stopped.message);
        stopped_by_fault = true;
      }
    }
  };
  phase([&] {
    if (options.image != nullptr)
      machine.LoadImage(*options.image);
    else
      machine.Load(&_ModuleEntryPoint);
  });
  phase([&] { machine.RunScenario(); });
  // The graphics driver connects every video output: each child that no scenario step asked
  // about gets one GetEdid call, so the report shows what the driver answers for it. After
  // ExitBootServices no graphics driver runs; those children show as not called.
  phase([&] {
    if (machine.BootServices().BootServicesExited()) return;
    for (const auto &child : machine.Edid().Children()) {
      bool asked = false;
      for (const auto &call : machine.Edid().Calls()) asked = asked || call.child == child.name;
      if (!asked) PlatformGetEdid(machine, child.handle);
    }
  });
  ctx.clock.SetLimit(UINT64_MAX, nullptr, nullptr);
  ctx.trace.SetCallLimit(UINT64_MAX, nullptr, nullptr);
  machine.BootServices().FinalChecks();
  machine.Flash().EndOfBootChecks(ctx.clock.Now());

  result.state = machine.State();
  result.entry_status = machine.EntryStatus();
  result.end_time_ps = ctx.clock.Now();
  for (const auto &[name, fn] : ReportSections()) fn(machine, result.report);
  result.diagnostics = ctx.diags.All();
  result.warnings = ctx.diags.Warnings();
  result.expectations = CheckExpectations(config.expect, result.report, config.source);
  result.fault_counts = ctx.faults.Reached();
  result.live_allocations = machine.BootServices().LiveAllocations();
  result.trace = std::move(ctx.trace);
  result.trace.SetClock(nullptr);
  return result;
}

BootResult BootBoard(const BoardConfig &board, const BootOptions &options) {
  BootResult result = BootOnce(board, options);
  // A hang names the last call the boot made, which a boot without the trace did not keep:
  // the same boot again with the trace tells it (hangs are rare, and the boot deterministic).
  if (result.hung && !options.keep_trace) {
    BootOptions traced = options;
    traced.keep_trace = true;
    result.hang_where = BootOnce(board, traced).hang_where;
  }
  return result;
}

}  // namespace sim::dxesim
