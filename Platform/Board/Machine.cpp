#include "Board/Machine.h"

#include <fmt/format.h>

#include "Image/ModuleState.h"

namespace sim {

namespace {
Machine *g_current = nullptr;
}

const char *LifecycleName(Lifecycle state) {
  switch (state) {
    case Lifecycle::NotLoaded: return "Not loaded";
    case Lifecycle::Refused: return "Refused";
    case Lifecycle::Resident: return "Resident";
    case Lifecycle::TornDown: return "Torn down";
  }
  return "?";
}

Machine::Machine(const BoardConfig &board) : board_(board) {
  if (g_current != nullptr) throw std::logic_error("only one simulated machine may exist at a time");
  g_current = this;
  for (const auto &rule : board_.faults) ctx_.faults.Add(rule);
  boot_services_ = std::make_unique<BootServicesModel>(ctx_, board_.image);
}

Machine::~Machine() {
  boot_services_.reset();
  g_current = nullptr;
}

Machine *Machine::Current() { return g_current; }

EFI_STATUS Machine::Load(EFI_IMAGE_ENTRY_POINT entry) {
  module_state::Restore();
  {
    SpanScope span(ctx_.trace, "load", "boot");
    entry_status_ = entry(boot_services_->ImageHandle(), boot_services_->SystemTable());
  }
  if (entry_status_ == EFI_INCOMPATIBLE_VERSION)
    state_ = Lifecycle::Refused;
  else if (EFI_ERROR(entry_status_))
    state_ = Lifecycle::TornDown;
  else
    state_ = Lifecycle::Resident;
  return entry_status_;
}

void Machine::RunScenario() {
  // Scenario steps are dispatched by the board layer; see Scenario.cpp.
}

}  // namespace sim
