// System management mode as a DXE driver sees it: EFI_SMM_BASE2_PROTOCOL in the DXE protocol
// database (InSmm answers what the board says; GetSmstLocation only inside SMM), the SMM system
// table with its own protocol database and protocol notifies, SMRAM carved out of low memory
// with SMRAM pool, and the root SMI handlers that SMM communication dispatches to.
//
// Every driver-facing member records one "smm" record and can be made to fail ("smm.<member>").
// Members the model does not implement answer EFI_UNSUPPORTED and record a diagnostic.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/BootServices.h"
#include "Firmware/SmmConfig.h"
#include "Pi/Smm.h"
#include "Trace/Context.h"

namespace sim {

class LowMemory;

// A root SMI handler for one handler type (the communicate header's HeaderGuid). It sees a copy
// of the message data in SMRAM: data_size bytes on entry (the header's MessageLength); it may
// shrink data_size for its answer. comm_size is the size the caller handed to Communicate. What
// it did goes into notes, which the communication record carries.
using SmiHandlerFn =
    std::function<EFI_STATUS(uint8_t *data, uint64_t *data_size, uint64_t comm_size, std::vector<TraceField> &notes)>;

class SmmModel {
 public:
  // Takes config.smram_size bytes (rounded up to pages) of low memory for SMRAM. Throws
  // std::runtime_error when low memory cannot give it. Borrows the configuration, which
  // outlives the model (the SMM board holds it).
  SmmModel(Context &ctx, BootServicesModel &boot, LowMemory &memory, const SmmConfig &config);
  SmmModel(Context &, BootServicesModel &, LowMemory &, SmmConfig &&) = delete;
  ~SmmModel();
  SmmModel(const SmmModel &) = delete;
  SmmModel &operator=(const SmmModel &) = delete;

  EFI_SMM_BASE2_PROTOCOL *Base2();
  EFI_SMM_SYSTEM_TABLE2 *Smst();
  const SmmConfig &Config() const;
  // Platform action at machine start: EFI_SMM_BASE2_PROTOCOL into the DXE database when the
  // board has it, the board's SMM protocols into the SMM database.
  void Install();

  // SMM protocol database, platform side: an SMM driver installing a protocol. Runs the SMM
  // notifies registered for it, in registration order.
  EFI_STATUS PlatformInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface);
  void *LocateInterface(const EFI_GUID *guid) const;
  bool Installed(const EFI_GUID *guid) const;
  // SMM notifies registered for a protocol, and how often notifies ran so far.
  size_t NotifyCount(const EFI_GUID *guid) const;
  uint64_t NotifyRuns() const;
  // An SMM notify of the platform's own SMM modules (the lock box handler and the like). They
  // register when the machine starts, before any driver, so they run before every driver
  // notify for the same protocol. Each run is recorded as "platform SmmNotify" with its name.
  void AddPlatformNotify(const EFI_GUID &guid, std::string name, std::function<void()> fn);
  // True while SMM code runs: an SMM notify (the driver's or the platform's). A root SMI handler
  // asks this to learn whether the message it got was sent from inside SMM.
  bool SmmCodeRunning() const;

  // SMRAM.
  uint64_t SmramBase() const;
  uint64_t SmramSize() const;
  bool SmramContains(uint64_t address, uint64_t length = 1) const;
  bool SmramOverlaps(uint64_t address, uint64_t length) const;
  uint64_t SmramPoolBytesInUse() const;
  size_t SmramPoolAllocations() const;
  // SMRAM pool for what other SMM modules left before load (board presets); not traced.
  void *PlatformSmramAllocate(size_t bytes);

  // Root SMI handlers, by handler type.
  void RegisterRootSmiHandler(const EFI_GUID &type, std::string name, SmiHandlerFn fn);
  struct Dispatched {
    bool handled = false;  // a handler of that type took the message
    std::string handler;   // its name
    EFI_STATUS status = EFI_NOT_FOUND;
  };
  Dispatched DispatchSmi(const EFI_GUID &type, uint8_t *data, uint64_t *data_size, uint64_t comm_size,
                         std::vector<TraceField> &notes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
