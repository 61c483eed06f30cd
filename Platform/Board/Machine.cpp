#include "Board/Machine.h"

#include <fmt/format.h>

#include <utility>

#include "Board/EdidBoard.h"
#include "Board/PlatformTimers.h"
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
#include "Firmware/LowMemory.h"
#include "DriverLink/GuestCall.h"
#include "Image/ImageInstance.h"
#include "DriverLink/ModuleState.h"
#include "Image/TrapGate.h"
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

Machine::Machine(BoardConfig board) : owned_board_(std::move(board)), board_(*owned_board_) { Build({}, nullptr, true); }

Machine::Machine(const BoardConfig &board, std::span<const FaultRule> extra_faults,
                 const std::vector<TraceEvent> *keep_when_off, bool keep_every_record)
    : board_(board) {
  Build(extra_faults, keep_when_off, keep_every_record);
}

void Machine::Build(std::span<const FaultRule> extra_faults, const std::vector<TraceEvent> *keep_when_off,
                    bool keep_every_record) {
  if (g_current != nullptr) throw std::logic_error("only one simulated machine may exist at a time");
  g_current = this;
  if (keep_when_off != nullptr) {
    ctx_.trace.Enable(keep_every_record);
    ctx_.trace.KeepWhenOff(*keep_when_off);
  }
  for (const auto &rule : board_.faults) ctx_.faults.Add(rule);
  for (const auto &rule : extra_faults) ctx_.faults.Add(rule);
  try {
    boot_services_.emplace(ctx_, board_.image);
    runtime_services_.emplace(ctx_, *boot_services_);
    boot_services_->SetRuntimeServices(runtime_services_->Table());
    edid_board_.emplace(ctx_, *boot_services_, board_.children, board_.edid);
    hardware_.emplace(ctx_, board_.hardware);
    flash_.emplace(ctx_, board_.flash, hardware_->bus, hardware_->lpc,
                                             board_.hardware.timing);
    hardware_->spi = &flash_->Spi();
    host_bus_.emplace(*hardware_);
    ConnectProcessor();
    // Before the PCD database: it declares the boot script state PCDs the board leaves out.
    // Room for the two boot script state PCDs the SMM board may add, so adding them moves nothing.
    pcd_config_ = board_.firmware_data.pcd;
    pcd_config_.tokens.reserve(pcd_config_.tokens.size() + 2);
    smm_board_.emplace(ctx_, *boot_services_, board_.smm, board_.image, pcd_config_);
    // Firmware data, in place before the driver loads; the DXE core publishes its tables first.
    const FirmwareDataConfig &fw = board_.firmware_data;
    pcd_.emplace(ctx_, *boot_services_, pcd_config_);
    dxe_services_.emplace(ctx_, *boot_services_, fw.dxe_services);
    hob_list_.emplace(ctx_, *boot_services_, fw.hob_list);
    hii_.emplace(ctx_, *boot_services_, fw.hii);
    dxe_services_->Install();
    hob_list_->Install();
    pcd_->Install();
    hii_->Install();
    smm_board_->Install();
    smm_board_->Attach(*runtime_services_, *dxe_services_);
    InstallTscFrequencyEntry();
    timers_.emplace(*this, board_.timers);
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
  // Images first: their memory goes back to read+write before the arena does.
  images_.clear();
  gate_.reset();
  if (boot_services_) boot_services_->AttachProcessor({});
  timers_.reset();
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

// RaiseTPL and RestoreTPL set the processor's IF; the processor takes the firmware's timer
// interrupts at its preemption points.
void Machine::ConnectProcessor() {
  Cpu &cpu = hardware_->cpu;
  BootServicesModel &boot = *boot_services_;
  boot.AttachProcessor({[&cpu](bool on) { cpu.SetInterruptsEnabled(on); },
                        [&cpu] {
                          if (cpu.TimerInterruptDeliverable()) cpu.DeliverTimerInterrupt();
                        }});
  cpu.AttachTimerInterrupts(boot.NextTimerDue(), [&boot] { return boot.TimerTickDue(); },
                            [&boot] { boot.TimerTick(); });
}

// What the entry point's status makes of the image.
Lifecycle LifecycleAfterEntry(EFI_STATUS status) {
  if (status == EFI_INCOMPATIBLE_VERSION) return Lifecycle::Refused;
  return EFI_ERROR(status) ? Lifecycle::TornDown : Lifecycle::Resident;
}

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
  state_ = LifecycleAfterEntry(entry_status_);
  return entry_status_;
}

image::ImageInstance &Machine::PlaceImage(uint64_t base, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, std::string label) {
  if (!gate_) {
    if (const std::string why = image::TrapEngine::Unsupported(); !why.empty())
      throw std::runtime_error("image mode is not available on this machine: " + why);
    const LowMemory &arena = boot_services_->Memory();
    image::TrapEngine::ReserveMmioHoles({{arena.Base(), arena.Limit()}});
    gate_ = std::make_unique<image::TrapGate>(ctx_.trace);
    // A timer interrupt that falls due at a trapped access enters the image as a CPU enters an
    // interrupt: the trapped context is redirected, and the tick runs as ordinary code, never
    // inside the signal handler.
    hardware_->cpu.SetTimerInterruptDeliverer([this] {
      if (!guest::InImage()) {
        hardware_->cpu.DeliverTimerInterrupt();
        return;
      }
      image::TrapEngine::RequestInterrupt(
          [](void *machine) { static_cast<Machine *>(machine)->Hw().cpu.DeliverTimerInterrupt(); }, this);
    });
  }
  auto instance = std::make_unique<image::ImageInstance>(*image_file_, base, std::move(label));
  if (loaded_image != nullptr) {
    loaded_image->ImageBase = reinterpret_cast<VOID *>(instance->Base());
    loaded_image->ImageSize = instance->Size();
  }
  WatchBoardEdidSource(*instance);
  images_.push_back(std::move(instance));
  return *images_.back();
}

// The image's own board EDID source is watched at its entry and return, so the trace shows its
// answers as the host build's link-time seam records them, and the fault walk can fail it.
void Machine::WatchBoardEdidSource(image::ImageInstance &instance) {
  const auto at = instance.Symbol("BoardGetEdidOverride");
  if (!at) return;
  EdidBoard *edid = &*edid_board_;
  image::TrapEngine::AddBreakpoint(
      *at,
      [edid](image::GuestRegs &regs) {
        if (!edid->SourceCallEntered()) return true;
        edid->NoteSourceAnswer(EFI_NOT_FOUND, nullptr, true);
        regs.rax = EFI_NOT_FOUND;
        return false;
      },
      [edid](image::GuestRegs &ret, const image::GuestRegs &entry) {
        const EFI_STATUS status = ret.rax;
        edid->NoteSourceAnswer(status, EFI_ERROR(status) ? nullptr : reinterpret_cast<EDID_OVERRIDE_RECORD *>(entry.rcx),
                               false);
      });
}

EFI_STATUS Machine::LoadImage(const image::DriverImageFile &file) {
  image_file_ = &file;
  image::ImageInstance &instance = PlaceImage(boot_services_->ImageSlot(), boot_services_->LoadedImage());
  image::TrapEngine::ResetCounts();
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(instance.Entry());
  function_spans::Attach(&ctx_.trace);
  {
    SpanScope span(ctx_.trace, "load", "boot");
    EFI_HANDLE handle = boot_services_->ImageHandle();
    EFI_SYSTEM_TABLE *table = boot_services_->SystemTable();
    guest::Call(reinterpret_cast<const void *>(entry), [&] { entry_status_ = entry(handle, table); });
  }
  state_ = LifecycleAfterEntry(entry_status_);
  return entry_status_;
}

EFI_STATUS Machine::LoadAnotherImage(std::string name) {
  if (image_file_ == nullptr) throw std::logic_error("load-image needs image mode");
  const auto slot = boot_services_->AllocateImageSlot(board_.image.code_type);
  if (!slot) throw std::runtime_error("the low arena has no room for another image slot");
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_HANDLE handle = boot_services_->PlatformNewImageHandle(board_.image.has_loaded_image ? &loaded_image : nullptr);
  image::ImageInstance &instance = PlaceImage(*slot, loaded_image, name);
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(instance.Entry());
  ExtraImage extra;
  extra.name = std::move(name);
  extra.handle = handle;
  // What the instance did is read from the records of its load: kept even in a boot that
  // keeps no trace otherwise.
  struct KeepRecords {
    Trace &trace;
    bool was = trace.Enabled();
    explicit KeepRecords(Trace &t) : trace(t) { trace.Enable(true); }
    ~KeepRecords() { trace.Enable(was); }
  } keep(ctx_.trace);
  const size_t first_record = ctx_.trace.Records().size();
  {
    SpanScope span(ctx_.trace, "load " + extra.name, "boot");
    EFI_SYSTEM_TABLE *table = boot_services_->SystemTable();
    guest::Call(reinterpret_cast<const void *>(entry), [&] { extra.entry_status = entry(handle, table); });
  }
  const auto &records = ctx_.trace.Records();
  for (size_t i = first_record; i < records.size(); ++i) {
    const TraceRecord &r = records[i];
    if (r.channel == "port" && r.op.rfind("In", 0) == 0) ++extra.port_reads;
    if (r.channel == "pcd" && r.op == "GetSize" && r.S("guid") == "gFlashDeviceTokenSpaceGuid") ++extra.flash_trials;
    if (r.channel == "pcd" && r.op == "Get32" && r.U("token") == 40u && !extra.hint_read) extra.hint_read = r.U("value");
    if (r.channel == "registry" && r.op == "RegisterPointer" && r.U("status") == 0u) ++extra.registrations;
    if (r.channel == "boot" && r.op == "RegisterProtocolNotify") ++extra.notify_registrations;
    if (r.channel == "boot" && r.op == "InstallMultipleProtocolInterfaces" &&
        r.S("protocols").find("EFI_EDID_OVERRIDE_PROTOCOL") != std::string::npos && r.U("status") == 0u)
      extra.edid_protocol_handle = r.S("handle");
  }
  extra_images_.push_back(extra);
  return extra.entry_status;
}

void Machine::RunScenario() {
  RegisterAllScenarioActions();
  for (const ScenarioStep &step : board_.scenario) {
    const ScenarioAction *action = FindScenarioAction(step.action);
    if (action == nullptr) StepError(board_, step, "action", fmt::format("unknown action '{}'", step.action));
    SpanScope span(ctx_.trace, step.action, "scenario");
    // The step's record takes its number either way; its fields are made only when it is kept.
    std::vector<TraceField> fields;
    if (ctx_.trace.Wants("scenario", step.action)) {
      fields.reserve(step.args.size() + 1);
      for (const auto &[key, value] : step.args) fields.push_back({TraceFieldName::Keep(key), value});
      fields.push_back({"line", static_cast<uint64_t>(step.line)});
    }
    ctx_.trace.Record("scenario", step.action, std::move(fields));
    action->run(*this, step);
  }
}

}  // namespace sim
