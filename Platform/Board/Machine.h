// One simulated machine built from a board description: the firmware models, the hardware
// models and the board's scenario. A machine boots the driver once; a new boot is a new Machine.
// Only one machine exists at a time (the firmware tables and the host bus back end reach it
// through Machine::Current()).
#pragma once
#include <memory>
#include <string>

#include "Board/BoardConfig.h"
#include "Firmware/BootServices.h"
#include "Trace/Context.h"
#include "Uefi/UefiSpec.h"

namespace sim {

// Where the image is in its lifecycle, as the report shows it.
enum class Lifecycle { NotLoaded, Refused, Resident, TornDown };
const char *LifecycleName(Lifecycle state);

class Machine {
 public:
  explicit Machine(const BoardConfig &board);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  static Machine *Current();

  // Load the driver: module state back to its load-time values, then the image entry point
  // called with the image handle and the system table, inside a "load" span.
  EFI_STATUS Load(EFI_IMAGE_ENTRY_POINT entry);
  // Run the board's scenario steps after load, in order.
  void RunScenario();

  const BoardConfig &Board() const { return board_; }
  Context &Ctx() { return ctx_; }
  BootServicesModel &BootServices() { return *boot_services_; }
  Lifecycle State() const { return state_; }
  EFI_STATUS EntryStatus() const { return entry_status_; }

 private:
  BoardConfig board_;
  Context ctx_;
  std::unique_ptr<BootServicesModel> boot_services_;
  Lifecycle state_ = Lifecycle::NotLoaded;
  EFI_STATUS entry_status_ = EFI_SUCCESS;
};

}  // namespace sim
