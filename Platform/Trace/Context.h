// What every model of a simulated machine records into and reads time from.
#pragma once
#include "Trace/Clock.h"
#include "Trace/Diagnostics.h"
#include "Trace/Faults.h"
#include "Trace/Trace.h"

namespace sim {

struct Context {
  Clock clock;
  Trace trace;
  Diagnostics diags;
  Faults faults;

  Context() { trace.SetClock(&clock); }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  void Diagnose(std::string_view code, std::string message) {
    diags.Report(code, std::move(message), clock.Now());
  }
  void Warn(std::string_view code, std::string message) { diags.Warn(code, std::move(message), clock.Now()); }
};

}  // namespace sim
