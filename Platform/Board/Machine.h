// One simulated machine built from a board description: the firmware models, the hardware
// models and the board's scenario. A machine boots the driver once; a new boot is a new Machine.
// Only one machine exists at a time (the firmware tables and the host bus back end reach it
// through Machine::Current()).
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/EdidBoard.h"
#include "Board/PlatformTimers.h"
#include "Firmware/BootServices.h"
#include "Firmware/DxeServices.h"
#include "Firmware/HiiInstances.h"
#include "Firmware/HobList.h"
#include "Firmware/PcdDatabase.h"
#include "Firmware/RuntimeServices.h"
#include "Firmware/SmmBoard.h"
#include "Hardware/FlashBoard.h"
#include "Hardware/Hardware.h"
#include "Trace/Context.h"
#include "Uefi/UefiSystemTable.h"

namespace sim {

namespace image {
struct DriverImageFile;
class ImageInstance;
class TrapGate;
}  // namespace image

// Where the image is in its lifecycle, as the report shows it.
enum class Lifecycle { NotLoaded, Refused, Resident, TornDown };
const char *LifecycleName(Lifecycle state);
Lifecycle LifecycleAfterEntry(EFI_STATUS status);

class Machine {
 public:
  // Takes its own copy of the board (a caller done with its copy moves it in).
  explicit Machine(BoardConfig board);
  // Borrows the board, which outlives the machine (a boot of a parsed board copies nothing),
  // with further fault rules armed beside the board's own. With keep_when_off the trace is
  // off from the start, the firmware's own setup included, and keeps only those records;
  // with keep_every_record as well it stays on, and still finds those records by their list
  // (Trace::ForEachKeptWhenOff).
  Machine(const BoardConfig &board, std::span<const FaultRule> extra_faults,
          const std::vector<TraceEvent> *keep_when_off = nullptr, bool keep_every_record = false);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  static Machine *Current();

  // Load the driver: module state back to its load-time values, then the image entry point
  // called with the image handle and the system table, inside a "load" span.
  EFI_STATUS Load(EFI_IMAGE_ENTRY_POINT entry);
  // Image mode: place the PE32+ image in the image slot, run its entry point natively with its
  // hardware accesses trapped. Throws image::PeError (nothing ran) for an image the loader
  // refuses; guest::GuestStopped when the image hung or took a fatal trap.
  EFI_STATUS LoadImage(const image::DriverImageFile &file);
  // A further instance of the image on the running platform (the load-image step): a handle
  // of its own with EFI_LOADED_IMAGE_PROTOCOL, its own slot and fresh module state. Returns the
  // entry point's status.
  EFI_STATUS LoadAnotherImage(std::string name);
  // The images loaded in image mode, first the boot's own (empty in host mode).
  const std::vector<std::unique_ptr<image::ImageInstance>> &Images() const { return images_; }
  // A further instance and what its load did, counted from the trace records of its load.
  struct ExtraImage {
    std::string name;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS entry_status = EFI_SUCCESS;
    uint64_t port_reads = 0;            // hardware it touched: IN of any port (the PM timer)
    uint64_t flash_trials = 0;          // flash candidates it tried
    std::optional<uint64_t> hint_read;  // the flash hint it found
    uint64_t registrations = 0;         // pointers it registered with the runtime address registry
    uint64_t notify_registrations = 0;  // protocol notifies it registered (boot script: ready-to-lock)
    std::string edid_protocol_handle;   // where its EFI_EDID_OVERRIDE_PROTOCOL went
  };
  const std::vector<ExtraImage> &ExtraImages() const { return extra_images_; }
  // Run the board's scenario steps after load, in order.
  void RunScenario();

  const BoardConfig &Board() const { return board_; }
  Context &Ctx() { return ctx_; }
  BootServicesModel &BootServices() { return *boot_services_; }
  RuntimeServicesModel &RuntimeServices() { return *runtime_services_; }
  // The video output children and the board EDID source's record.
  EdidBoard &Edid() { return *edid_board_; }
  // Firmware data: the PCD database, the DXE services table with the GCD map, the HOB list, the
  // HII protocols.
  PcdDatabase &Pcd() { return *pcd_; }
  DxeServicesModel &DxeServices() { return *dxe_services_; }
  HobListModel &HobList() { return *hob_list_; }
  HiiInstances &Hii() { return *hii_; }
  // Bus, processor, PCI host and bridges, PM timer, post codes, CMOS.
  Hardware &Hw() { return *hardware_; }
  // SPI controller, SPI and parallel flash parts, flash window.
  FlashHardware &Flash() { return *flash_; }
  // SMM Base2 and SMST, SMM communication and the lock box handler, the runtime address
  // registry, the boot script presets.
  SmmBoard &Smm() { return *smm_board_; }
  // The board's [[timer]] events of other firmware modules.
  PlatformTimers &Timers() { return *timers_; }
  Lifecycle State() const { return state_; }
  EFI_STATUS EntryStatus() const { return entry_status_; }
  // Handles that scenario steps created, by the name the board gave them.
  std::map<std::string, EFI_HANDLE> &ScenarioHandles() { return scenario_handles_; }

 private:
  void InstallTscFrequencyEntry();
  void ConnectProcessor();
  void Release();
  image::ImageInstance &PlaceImage(uint64_t base, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, std::string label = {});
  void WatchBoardEdidSource(image::ImageInstance &instance);

  void Build(std::span<const FaultRule> extra_faults, const std::vector<TraceEvent> *keep_when_off,
             bool keep_every_record);

  std::optional<BoardConfig> owned_board_;
  const BoardConfig &board_;
  PcdConfig pcd_config_;  // the board's PCDs and those the SMM board declares
  Context ctx_;
  // The models live in the machine itself, built in place in Build and ended in Release: no
  // allocation of their own at every boot.
  std::optional<BootServicesModel> boot_services_;
  std::optional<RuntimeServicesModel> runtime_services_;  // its table lives in boot_services_'s arena
  std::optional<EdidBoard> edid_board_;
  std::optional<PcdDatabase> pcd_;
  std::optional<DxeServicesModel> dxe_services_;
  std::optional<HobListModel> hob_list_;
  std::optional<HiiInstances> hii_;
  std::optional<Hardware> hardware_;
  std::optional<FlashHardware> flash_;      // decodes on hardware_'s bus
  std::optional<HostBusBinding> host_bus_;  // the host build's primitives reach hardware_
  std::optional<SmmBoard> smm_board_;
  std::optional<PlatformTimers> timers_;
  Lifecycle state_ = Lifecycle::NotLoaded;
  EFI_STATUS entry_status_ = EFI_SUCCESS;
  std::map<std::string, EFI_HANDLE> scenario_handles_;
  // Image mode.
  const image::DriverImageFile *image_file_ = nullptr;
  std::unique_ptr<image::TrapGate> gate_;
  std::vector<std::unique_ptr<image::ImageInstance>> images_;
  std::vector<ExtraImage> extra_images_;
};

}  // namespace sim
