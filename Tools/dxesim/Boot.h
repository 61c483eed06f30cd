// One boot of the driver on a board, as dxesim runs it: a fresh machine, the image entry point,
// the scenario, the end-of-boot checks and the report. Tests and the fault walk reuse it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/Expect.h"
#include "Board/Machine.h"
#include "Board/Report.h"
#include "Trace/Diagnostics.h"
#include "Trace/Faults.h"
#include "Image/ImageInstance.h"
#include "Trace/Trace.h"

namespace sim::dxesim {

struct BootOptions {
  // Virtual time a boot may take before it counts as hung. The driver's longest wait (TSC
  // calibration) is milliseconds; a boot still running after this is stuck in a loop.
  uint64_t time_limit_ps = 2'000'000'000'000ull;  // 2 s
  // Platform calls in a row while no virtual time passes before the boot counts as hung: a
  // boot never makes more than a few thousand calls between two hardware accesses.
  uint64_t calls_without_time_limit = 1'000'000;
  // Fault rules added to the board's own (the fault walk adds one per run).
  std::vector<FaultRule> extra_faults;
  // Image mode: run this PE32+ image natively instead of the host build of the driver.
  const image::DriverImageFile *image = nullptr;
  // Keep every trace record (for --trace, --timeline, --trace-text and the tests). Without it
  // the boot keeps only the records its report reads and gives the same report and verdict.
  bool keep_trace = true;
};

struct BootResult {
  Lifecycle state = Lifecycle::NotLoaded;
  EFI_STATUS entry_status = EFI_SUCCESS;
  bool hung = false;           // ran past the time limit, or called without end at one time
  std::string hang_what;       // which bound stopped it
  std::string hang_where;      // what the boot was doing then
  std::string image_fault;     // image mode: the fatal trap that stopped the boot
  uint64_t end_time_ps = 0;
  Report report;
  std::vector<Diagnostic> diagnostics;
  std::vector<Diagnostic> warnings;  // shown in the report; they do not fail the boot
  std::vector<ExpectOutcome> expectations;
  FaultCounts fault_counts;    // fault points reached
  std::vector<std::string> live_allocations;  // pool and pages left allocated (BootServicesModel)
  Trace trace;                 // every record and span of the boot (see BootOptions::keep_trace)

  // Resident, no diagnostics (warnings allowed), no hang, every expectation holds.
  bool Passed() const { return Reasons().empty(); }
  // Why the boot did not pass, one line each.
  std::vector<std::string> Reasons() const;
};

BootResult BootBoard(const BoardConfig &board, const BootOptions &options = {});

}  // namespace sim::dxesim
