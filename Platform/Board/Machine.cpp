#include "Board/Machine.h"

#include <fmt/format.h>

#include "Board/EdidBoard.h"
#include "Board/Scenario.h"
#include "Firmware/DxeServices.h"
#include "Firmware/HiiInstances.h"
#include "Firmware/HobList.h"
#include "Firmware/PcdDatabase.h"
#include "Firmware/SmmBoard.h"
#include "Firmware/RuntimeServices.h"
#include "Guids.h"
#include "Hardware/FlashBoard.h"
#include "Hardware/Hardware.h"
#include "Image/ModuleState.h"
#include "Trace/FunctionSpans.h"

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
  try {
    boot_services_ = std::make_unique<BootServicesModel>(ctx_, board_.image);
    runtime_services_ = std::make_unique<RuntimeServicesModel>(ctx_, *boot_services_);
    boot_services_->SetRuntimeServices(runtime_services_->Table());
    edid_board_ = std::make_unique<EdidBoard>(ctx_, *boot_services_, board_.children, board_.edid);
    hardware_ = std::make_unique<Hardware>(ctx_, board_.hardware);
    flash_ = std::make_unique<FlashHardware>(ctx_, board_.flash, hardware_->bus, hardware_->lpc,
                                             board_.hardware.timing);
    host_bus_ = std::make_unique<HostBusBinding>(*hardware_);
    // Before the PCD database: it declares the boot script state PCDs the board leaves out.
    smm_board_ = std::make_unique<SmmBoard>(ctx_, *boot_services_, board_.smm, board_.image, board_.firmware_data.pcd);
    // Firmware data, in place before the driver loads; the DXE core publishes its tables first.
    const FirmwareDataConfig &fw = board_.firmware_data;
    pcd_ = std::make_unique<PcdDatabase>(ctx_, *boot_services_, fw.pcd);
    dxe_services_ = std::make_unique<DxeServicesModel>(ctx_, *boot_services_, fw.dxe_services);
    hob_list_ = std::make_unique<HobListModel>(ctx_, *boot_services_, fw.hob_list);
    hii_ = std::make_unique<HiiInstances>(ctx_, *boot_services_, fw.hii);
    dxe_services_->Install();
    hob_list_->Install();
    pcd_->Install();
    hii_->Install();
    smm_board_->Install();
    smm_board_->Attach(*runtime_services_, *dxe_services_);
    InstallTscFrequencyEntry();
  } catch (...) {
    Release();  // a machine that could not be built does not stay current
    throw;
  }
}

Machine::~Machine() {
  function_spans::Attach(nullptr);
  Release();
}

// The models go before the ones they were built on, and the machine stops being current.
void Machine::Release() {
  hii_.reset();
  hob_list_.reset();
  dxe_services_.reset();
  pcd_.reset();
  smm_board_.reset();
  host_bus_.reset();
  flash_.reset();
  hardware_.reset();
  edid_board_.reset();
  runtime_services_.reset();
  boot_services_.reset();
  g_current = nullptr;
}

Machine *Machine::Current() { return g_current; }

// The TSC frequency entry an earlier module published, when the board says there is one.
void Machine::InstallTscFrequencyEntry() {
  if (!board_.hardware.tsc.table_entry_hz) return;
  auto *block = static_cast<uint64_t *>(boot_services_->PlatformAllocate(sizeof(uint64_t)));
  *block = *board_.hardware.tsc.table_entry_hz;
  boot_services_->PlatformInstallConfigurationTable(&gTscFrequencyTableGuid, block);
}

EFI_STATUS Machine::Load(EFI_IMAGE_ENTRY_POINT entry) {
  module_state::Restore();
  function_spans::Attach(&ctx_.trace);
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
  RegisterAllScenarioActions();
  for (const ScenarioStep &step : board_.scenario) {
    const ScenarioAction *action = FindScenarioAction(step.action);
    if (action == nullptr) StepError(board_, step, "action", fmt::format("unknown action '{}'", step.action));
    SpanScope span(ctx_.trace, step.action, "scenario");
    std::vector<TraceField> fields;
    for (const auto &[key, value] : step.args) fields.push_back({key, value});
    fields.push_back({"line", static_cast<uint64_t>(step.line)});
    ctx_.trace.Record("scenario", step.action, std::move(fields));
    action->run(*this, step);
  }
}

}  // namespace sim
