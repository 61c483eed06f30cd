// The boot-services model: handle and protocol database, events and TPL, configuration table,
// pool and pages, the loaded image, and the system table that carries them. The driver reaches
// it only through the EFI_SYSTEM_TABLE it is handed; the simulator drives it through the
// Platform* members, which are recorded on the "platform" channel and never count as driver
// calls.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/LoadedImage.h"
#include "Uefi/UefiSystemTable.h"
#include "Trace/Context.h"

// OpenProtocol attributes.
#ifndef EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL  0x00000001
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL        0x00000002
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL       0x00000004
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008
#define EFI_OPEN_PROTOCOL_BY_DRIVER           0x00000010
#define EFI_OPEN_PROTOCOL_EXCLUSIVE           0x00000020
#endif

namespace sim {

class LowMemory;

struct LoadedImageConfig {
  EFI_MEMORY_TYPE code_type = EfiBootServicesCode;  // EfiRuntimeServicesCode for a runtime image
  EFI_MEMORY_TYPE data_type = EfiBootServicesData;
  uint32_t system_table_revision = (2u << 16) | 70u;  // UEFI 2.7
  bool has_loaded_image = true;                      // the image handle carries the protocol
};

class BootServicesModel {
 public:
  BootServicesModel(Context &ctx, const LoadedImageConfig &image);
  ~BootServicesModel();
  BootServicesModel(const BootServicesModel &) = delete;
  BootServicesModel &operator=(const BootServicesModel &) = delete;

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *Table();
  EFI_HANDLE ImageHandle() const;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage();  // NULL when the board says there is none
  // A handle for a further image the platform loads, with its EFI_LOADED_IMAGE_PROTOCOL (the
  // board's memory types), as the DXE core's LoadImage would make it.
  EFI_HANDLE PlatformNewImageHandle(EFI_LOADED_IMAGE_PROTOCOL **loaded_image);

  // Runtime services table the system table points at; its members belong to RuntimeServicesModel.
  void SetRuntimeServices(EFI_RUNTIME_SERVICES *rt);

  // Platform actions: what other firmware modules would do. They follow the same rules as the
  // driver-facing members (notifies run, TPL dispatch) but are traced as "platform".
  EFI_STATUS PlatformInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface);
  EFI_STATUS PlatformUninstallProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void *iface);
  EFI_STATUS PlatformInstallConfigurationTable(const EFI_GUID *guid, void *table);
  void PlatformSignalEventGroup(const EFI_GUID *group);
  // Signals the exit-boot-services group, then turns boot services off: a later call by the
  // driver is a diagnostic.
  EFI_STATUS PlatformExitBootServices();
  bool BootServicesExited() const;

  // Queries for tests and the report.
  void *HandleInterface(EFI_HANDLE handle, const EFI_GUID *guid) const;
  void *LocateInterface(const EFI_GUID *guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID *guid) const;
  // Whether any handle carries the protocol (its interface may be NULL): HandlesWith without the list.
  bool AnyHandleWith(const EFI_GUID *guid) const;
  std::vector<EFI_HANDLE> Handles() const;
  // How many times the interface of this GUID was installed on this handle so far
  // (ReinstallProtocolInterface counts as an install; a handle that has gone still answers).
  unsigned InstallCount(EFI_HANDLE handle, const EFI_GUID *guid) const;
  std::string HandleName(EFI_HANDLE handle) const;  // "#3" style, stable within a boot
  uint64_t HandleNumber(EFI_HANDLE handle) const;    // the n of HandleName's "#n"; 0: not a handle
  EFI_TPL CurrentTpl() const;
  size_t OpenEventCount() const;
  uint64_t PoolBytesInUse() const;
  size_t PoolAllocationsInUse() const;
  // Pool blocks and page allocations still live, as "pool type 4, 8 bytes" and "pages type 10,
  // 1 page(s)" (sorted): what a boot leaves allocated, compared across fault runs. A block that
  // is the table of a configuration table entry is published, not left: it is not listed.
  std::vector<std::string> LiveAllocations() const;

  // Memory below 4 GiB for platform-side data (tables the board presets, EDID bytes, paths).
  // Zero-filled, page granular, not counted as pool; lives until the machine ends unless freed.
  void *PlatformAllocate(size_t bytes, EFI_MEMORY_TYPE type = EfiBootServicesData);
  void PlatformFree(void *p);
  // The machine's memory below 4 GiB (identity mapped). Other models carve their ranges from it
  // (LowMemory::AllocateAny with ArenaUse::Reserved, e.g. SMRAM).
  LowMemory &Memory();

  // The driver image's pages: a fixed range at the bottom of the arena, of the image's code
  // type, taken before anything else in both modes, so a loaded PE image moves no later
  // allocation and every address matches the host build's boot. A further image instance gets
  // the next slot (nullopt when the arena has none free).
  static constexpr uint64_t kImageSlotBytes = 0x40000;
  uint64_t ImageSlot() const;
  std::optional<uint64_t> AllocateImageSlot(EFI_MEMORY_TYPE code_type);

  // Events of other firmware modules (the SMM foundation's ready-to-lock notify, a platform
  // timer). They follow the driver's rules (TPL queues, FIFO within one TPL), are named "P<n>"
  // (their registrations "PR<n>"), are not counted among the driver's open events, and are set
  // up without a trace record. The notify runs at notify_tpl; its span is named `name`.
  EFI_EVENT PlatformCreateEvent(uint32_t type, EFI_TPL notify_tpl, std::string name, std::function<void()> notify);
  EFI_STATUS PlatformRegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event);
  EFI_STATUS PlatformSetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_100ns);

  // The processor, as the DXE core reaches it through the CPU architectural protocol: RaiseTPL
  // to TPL_HIGH_LEVEL turns interrupts off, a RestoreTPL below it turns them on, and then a
  // pending timer interrupt comes in (interrupt_point). Unattached: no processor to tell.
  struct ProcessorLink {
    std::function<void(bool)> set_interrupts;
    std::function<void()> interrupt_point;
  };
  void AttachProcessor(ProcessorLink link);
  // The timer interrupt, as the timer architectural protocol delivers it. Due: a timer's time
  // has come, boot services still run and the TPL is below TPL_HIGH_LEVEL (a cheap test). The
  // tick: at TPL_HIGH_LEVEL every due timer is signalled; on the way back to the interrupted
  // TPL, with interrupts on, the notifies above that TPL run (higher first, FIFO within one);
  // those at or below it wait in their queue until the TPL falls.
  bool TimerTickDue() const;
  void TimerTick();
  // The time the next timer is due (UINT64_MAX: none armed), kept current by the timer
  // services: before it, TimerTickDue is false.
  const uint64_t &NextTimerDue() const;

  // Signals one event as other firmware would (traced as "platform"); false for an unknown or
  // closed event.
  bool PlatformSignalEvent(EFI_EVENT event);
  // The table installed under this GUID, or NULL.
  void *ConfigurationTable(const EFI_GUID *guid) const;
  bool IsHandle(EFI_HANDLE handle) const;
  std::string EventName(EFI_EVENT event) const;  // "E3" style

  // Per-call pool leak check: take a mark before a driver call, and hand it back after the call
  // returns. Pool allocated in between and still in use counts as leaked by `what`; FinalChecks
  // reports one "pool-leak" diagnostic per `what`.
  uint64_t PoolMark() const;
  void NotePoolLeaks(const std::string &what, uint64_t mark);

  // Checks run at the end of a boot (open pool of GetEdid, and so on) add diagnostics here:
  // "pool-leak", "pool-overrun" (a guard after a live block was written), "tpl-not-restored",
  // "watchdog-expired". Each problem is reported once however often this runs.
  void FinalChecks();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
