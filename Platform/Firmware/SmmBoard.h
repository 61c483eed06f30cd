// The board's SMM side, runtime address registry and boot script presets, as one machine
// component, with the board keys that describe them (the scenario steps that drive them are in
// Board/SmmSteps.h).
//
// Board keys:
//   [smm]
//     base2 = true              EFI_SMM_BASE2_PROTOCOL installed in the DXE database
//     in_smm = false            what InSmm answers: the image is loaded into SMRAM (needs base2)
//     communication = true      EFI_SMM_COMMUNICATION_PROTOCOL installed
//     lock_box_handler = true   the SMM lock box handler answers lock box messages
//     smram_size = 0x100000     bytes of SMRAM (page multiple, 4 KiB to 64 MiB)
//     protocols = ["SPI_SMM_PROTOCOL"]   SMM protocols other modules installed before load
//   [runtime]
//     registry = "present"      RUNTIME_ADDRESS_REGISTRY_PROTOCOL at load; "absent"; or "late":
//                               installed by an "install-registry" scenario step
//     virtual_offset = "0xFFFF800000000000"  virtual = physical + offset (page aligned; an
//                               integer, or a string for values a TOML integer cannot hold)
//   [[runtime.range]]           more ranges the virtual map covers (MMIO used at runtime)
//     name = "spi", base = 0xFED1F000, size = 0x5000 (page aligned), virtual = (optional)
//   [boot_script]
//     pcds = true               declare the state address PCDs 0x30000 / 0x30001 (u64, in
//                               gBootScriptPcdTokenSpaceGuid) unless [[pcd]] declares them
//   [boot_script.state]         the boot-time block an earlier module left (its address in 0x30000)
//   [boot_script.smm_state]     the SMRAM copy an earlier SMM module left (its address in 0x30001)
//     table = "..." / table_file = "script.bin"   the table's bytes (absent: TableAddress 0)
//     table_space = 0x100       bytes reserved for the table (default: script_length + 3, at
//                               least the table's size, rounded up to 16)
//     script_length = 0x20      ScriptLength (default: the table's size)
//     sealed = 0, smm_owned = 0
//
// With SMM Base2 (a board with SMM), the SMM foundation watches EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL
// from the start of the platform, before any driver: its notify (TPL_CALLBACK, so it runs first
// of the notifies at that TPL) installs EFI_SMM_READY_TO_LOCK_PROTOCOL in SMM once, which runs the
// SMM notifies (the lock box handler locks; an SMM image's own notify runs) before any driver's
// DXE notify for the same installation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/BootServices.h"
#include "Firmware/LockBoxHandler.h"
#include "Firmware/RuntimeRegistry.h"
#include "Firmware/Smm.h"
#include "Firmware/SmmCommunication.h"
#include "Firmware/SmmConfig.h"
#include "Library/BootScriptLib.h"
#include "Trace/Context.h"

namespace sim {

class TomlSection;
class DxeServicesModel;
class RuntimeServicesModel;
struct LoadedImageConfig;
struct PcdConfig;

// The seal writes a UINT32 at table offset 5: a table shorter than that has no header.
inline constexpr uint64_t kMinBootScriptTableSpace = BOOT_SCRIPT_TABLE_LENGTH_OFFSET + sizeof(UINT32);

// Reads [smm], [runtime] and [boot_script] into `smm`. Runs after the firmware data: it checks
// the state address PCDs against the board's [[pcd]] entries in `pcd`. Throws BoardError.
void ParseSmmBoard(TomlSection &root, SmmBoardConfig &smm, const PcdConfig &pcd);

class SmmBoard {
 public:
  // Builds the models and the presets, and declares the state address PCDs in `pcd` (so this
  // runs before the PCD database is built). Borrows the configuration, which outlives it.
  SmmBoard(Context &ctx, BootServicesModel &boot, const SmmBoardConfig &config, const LoadedImageConfig &image,
           PcdConfig &pcd);
  SmmBoard(Context &, BootServicesModel &, SmmBoardConfig &&, const LoadedImageConfig &, PcdConfig &) = delete;
  ~SmmBoard();
  SmmBoard(const SmmBoard &) = delete;
  SmmBoard &operator=(const SmmBoard &) = delete;

  // At machine start: SMM Base2, the board's SMM protocols, SMM communication and the registry,
  // as the board has them.
  void Install();
  // Takes over the runtime services' SetVirtualAddressMap and ConvertPointer; the map must cover
  // the GCD ranges `dxe` marks for runtime use.
  void Attach(RuntimeServicesModel &runtime, const DxeServicesModel &dxe);

  SmmModel &Smm() { return *smm_; }
  SmmCommunicationModel &Communication() { return *communication_; }
  LockBoxHandler *LockBoxes() { return lock_boxes_ ? &*lock_boxes_ : nullptr; }  // NULL: the board has no handler
  RuntimeRegistryModel &Registry() { return *registry_; }
  const SmmBoardConfig &Config() const { return config_; }

  // Where the presets are (0 when the board has none).
  uint64_t PresetStateAddress() const { return preset_state_; }
  uint64_t PresetSmmStateAddress() const { return preset_smm_state_; }
  uint64_t PresetTableAddress() const { return preset_table_; }

  // The regions the virtual map must cover now (see RuntimeRegistryModel::Regions), with the
  // GCD ranges the firmware marked for runtime use.
  std::vector<RuntimeRegion> RuntimeRegions(const DxeServicesModel &dxe, uint64_t offset) const;
  // What an OS does at the switch: builds the map from RuntimeRegions and calls the runtime
  // services' SetVirtualAddressMap.
  EFI_STATUS SwitchToVirtual(const DxeServicesModel &dxe, std::optional<uint64_t> offset);
  // S3 resume: optionally overwrite every restore-in-place lock box's memory with `clobber`
  // (what the OS left there), then restore in place. Returns how many were restored.
  size_t S3Resume(std::optional<uint8_t> clobber);
  uint64_t Resumes() const { return resumes_; }
  // The SMM foundation installed SMM ready-to-lock (at DXE SMM ready-to-lock).
  bool SmmLockedByFoundation() const { return smm_locked_; }

 private:
  uint64_t PresetBlock(const BootScriptBlockConfig &cfg, bool smram);
  void WatchDxeSmmReadyToLock();

  Context &ctx_;
  BootServicesModel &boot_;
  const SmmBoardConfig &config_;  // the board's, which outlives the machine
  // Held in place: built once with the board, ended with it in the reverse order.
  std::optional<SmmModel> smm_;
  std::optional<SmmCommunicationModel> communication_;
  std::optional<LockBoxHandler> lock_boxes_;
  std::optional<RuntimeRegistryModel> registry_;
  RuntimeServicesModel *runtime_ = nullptr;
  uint64_t preset_state_ = 0;
  uint64_t preset_smm_state_ = 0;
  uint64_t preset_table_ = 0;
  uint64_t resumes_ = 0;
  bool smm_locked_ = false;
};

}  // namespace sim
