// Inside of the boot-services model, shared by its source files. Nothing outside
// Platform/Firmware/BootServices*.cpp and the files named for its parts includes this.
#pragma once
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <type_traits>
#include <vector>

#include "Firmware/BootServices.h"
#include "Guids.h"
#include "Firmware/GuidNames.h"
#include "Firmware/Crc32.h"
#include "Firmware/LowMemory.h"
#include "Firmware/RecordStore.h"
#include "Protocol/DevicePath.h"

namespace sim {

// A GUID as a hashable key.
struct GuidKey {
  uint64_t lo = 0, hi = 0;
  bool operator==(const GuidKey &o) const { return lo == o.lo && hi == o.hi; }
};
inline GuidKey KeyOf(const EFI_GUID &g) {
  GuidKey k;
  std::memcpy(&k.lo, &g, 8);
  std::memcpy(&k.hi, reinterpret_cast<const uint8_t *>(&g) + 8, 8);
  return k;
}
struct GuidKeyHash {
  size_t operator()(const GuidKey &k) const { return std::hash<uint64_t>()(k.lo * 0x9E3779B97F4A7C15ULL ^ k.hi); }
};

struct HandleRec;
struct EventRec;
struct ProtocolEntry;

struct OpenRec {
  EFI_HANDLE agent = nullptr;
  EFI_HANDLE controller = nullptr;
  uint32_t attributes = 0;
  uint32_t count = 0;
};

// One protocol interface on one handle. Records are never freed while the model lives, so a
// pending registration entry may safely point at one that has gone (alive == false).
struct InterfaceRec {
  HandleRec *handle = nullptr;
  ProtocolEntry *protocol = nullptr;
  void *iface = nullptr;
  bool alive = true;
  unsigned installs = 0;  // installed, then reinstalled in place: what InstallCount adds up
  std::vector<OpenRec> opens;
};

struct HandleRec {
  uint64_t number = 0;  // 1-based creation order: the "#n" name
  bool alive = true;
  bool pinned = false;  // stays valid without protocols (the image handle)
  InlineList<InterfaceRec *, 4> interfaces;  // install order
  InterfaceRec *Find(const GuidKey &key) const;
};

// A RegisterProtocolNotify registration: the key handed to the caller.
struct NotifyRec {
  uint64_t number = 0;
  bool platform = false;  // made for a platform event: "PR<n>"
  ProtocolEntry *protocol = nullptr;
  EventRec *event = nullptr;
  bool alive = true;
  InlineList<InterfaceRec *, 4> pending;  // installs not yet returned by LocateProtocol/LocateHandle
};

struct ProtocolEntry {
  EFI_GUID guid{};
  GuidKey key;
  InlineList<InterfaceRec *, 2> interfaces;  // install order across handles
  InlineList<NotifyRec *, 2> notifies;
};

struct EventRec {
  uint64_t number = 0;
  bool platform = false;  // another firmware module's event: "P<n>", not counted as the driver's
  std::string name;       // a platform event's name, for its notify span
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY fn = nullptr;
  void *context = nullptr;
  std::optional<EFI_GUID> group;
  bool closed = false;
  bool signaled = false;
  bool queued = false;
  bool timer_armed = false;
  uint64_t timer_due_ps = 0;
  uint64_t timer_period_ps = 0;  // 0: one-shot
};

struct PoolBlock {
  uint64_t address = 0;
  uint64_t size = 0;   // bytes asked for
  uint64_t pages = 0;  // pages of the arena range holding the block and its guard
  uint32_t type = 0;
  uint64_t serial = 0;
};

struct LeakTally {
  uint64_t calls = 0;        // calls that left pool behind
  uint64_t allocations = 0;
  uint64_t bytes = 0;
};

// Bytes after each pool block, checked on FreePool and at the end of the boot.
inline constexpr size_t kPoolGuardBytes = 16;
inline constexpr uint8_t kPoolGuardByte = 0xA5;
// Fresh driver memory is not zero on a real board; a fixed pattern keeps runs identical.
inline constexpr uint8_t kFreshMemoryByte = 0xAF;
// Model timer interrupt period: a zero TriggerTime fires on the next tick.
inline constexpr uint64_t kTimerTickPs = 10'000'000'000ULL;  // 10 ms

struct BootServicesModel::Impl {
  Impl(Context &ctx, const LoadedImageConfig &image);
  ~Impl();

  static Impl *current;

  Context &ctx;
  LoadedImageConfig image_config;
  LowMemory arena;
  uint64_t image_slot = 0;  // the driver image's pages (BootServicesModel::ImageSlot)

  // Driver-visible tables, in the arena.
  EFI_SYSTEM_TABLE *system_table = nullptr;
  EFI_BOOT_SERVICES *boot_services = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  CHAR16 *firmware_vendor = nullptr;
  EFI_HANDLE image_handle = nullptr;

  // Handle and protocol database, sized for a boot's records. A handle, event or registration
  // the driver passes is valid when it is one of the store's records.
  RecordStore<HandleRec, 32> handles;
  RecordStore<InterfaceRec, 64> interface_store;
  RecordStore<NotifyRec, 16> notify_store;
  RecordStore<ProtocolEntry, 64> protocols;  // looked up by GUID, in first-use order

  // Events and TPL.
  RecordStore<EventRec, 32> events;
  // Held in the model: an empty deque allocates, a list allocates per queued notify, and a level
  // rarely holds more than a few at once.
  std::array<InlineList<EventRec *, 4>, TPL_HIGH_LEVEL + 1> queues;
  uint32_t pending_mask = 0;  // bit n: queues[n] not empty
  EFI_TPL tpl = TPL_APPLICATION;
  size_t open_events = 0;
  uint64_t next_timer_due = UINT64_MAX;
  uint64_t driver_events = 0, platform_events = 0;                // numbering: E<n>, P<n>
  uint64_t driver_registrations = 0, platform_registrations = 0;  // numbering: R<n>, PR<n>
  RecordStore<std::function<void()>, 16> platform_notifies;             // a platform event's notify

  // Configuration table.
  std::vector<EFI_CONFIGURATION_TABLE> config;  // the model's copy; the arena array mirrors it
  EFI_CONFIGURATION_TABLE *config_array = nullptr;
  size_t config_capacity = 0;

  // Pool.
  std::unordered_map<uint64_t, PoolBlock> pool;
  uint64_t pool_bytes = 0;
  uint64_t pool_serial = 0;
  std::map<std::string, LeakTally, std::less<>> leaks;

  // Miscellaneous.
  bool exited = false;
  uint64_t monotonic_count = 0x0000000100000000ULL;  // high half: the boot count
  std::optional<uint64_t> watchdog_deadline_ps;
  bool watchdog_reported = false;

  // --- names for the trace and the report ---
  std::string HandleText(EFI_HANDLE h) const;
  std::string EventText(EFI_EVENT e) const;
  std::string RegistrationText(const void *r) const;
  TraceField PtrField(TraceFieldName name, const void *p) const;

  // --- handle database (HandleDatabase.cpp) ---
  HandleRec *LookupHandle(EFI_HANDLE h) const;
  HandleRec *NewHandle();
  ProtocolEntry &Protocol(const EFI_GUID &g);
  ProtocolEntry *FindProtocol(const EFI_GUID &g) const;
  // Installs one interface (after the checks) and queues the notifies; the caller holds TPL_NOTIFY.
  void AddInterface(HandleRec *h, const EFI_GUID &g, void *iface);
  void RemoveInterface(InterfaceRec *rec);
  void NoteInstalled(InterfaceRec *rec);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *g, EFI_INTERFACE_TYPE type, void *iface);
  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *g, void *iface);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *g, void *old_iface, void *new_iface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *g, EFI_EVENT event, void **registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, UINTN *size, EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, UINTN *count,
                                EFI_HANDLE **buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *g, void *registration, void **iface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface, EFI_HANDLE agent,
                          EFI_HANDLE controller, uint32_t attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *g, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *g,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count);
  // Handles for a search, in the order LocateHandle reports them (consumes a registration's entry).
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, std::vector<EFI_HANDLE> &out,
                    bool consume);

  // --- events and TPL (Events.cpp) ---
  EventRec *LookupEvent(EFI_EVENT e) const;
  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void *context,
                         const EFI_GUID *group, EFI_EVENT *event, bool ex);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_TPL RaiseTpl(EFI_TPL new_tpl);
  void RestoreTpl(EFI_TPL old_tpl);
  // The model's own critical sections: no diagnostics, dispatch on the way down.
  EFI_TPL RaiseInternal(EFI_TPL to);
  void RestoreInternal(EFI_TPL old_tpl);
  void QueueNotify(EventRec *ev);
  void SignalOne(EventRec *ev);
  void SignalGroup(const EFI_GUID &group);
  void DispatchQueue(EFI_TPL level);
  void ServiceTimers();
  void SignalDueTimers();  // at TPL_HIGH_LEVEL
  BootServicesModel::ProcessorLink processor;
  void RecomputeNextTimer();
  std::string NotifySpanName(const EventRec *ev) const;

  // --- pool and pages (PoolAndPages.cpp) ---
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size, UINT32 *version);
  void *AllocatePoolInternal(EFI_MEMORY_TYPE type, uint64_t size);  // for buffers the caller frees
  void *PlatformPages(uint64_t bytes, EFI_MEMORY_TYPE type);         // zero-filled, firmware-owned
  bool CheckGuard(const PoolBlock &b) const;
  static bool ValidPoolType(uint32_t type);
  static bool ValidPageType(uint32_t type);

  // --- configuration table (ConfigurationTable.cpp) ---
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *g, void *table);
  void PublishConfigTable();

  // --- system table and loaded image (LoadedImage.cpp) ---
  EFI_HANDLE NewImageHandle(EFI_LOADED_IMAGE_PROTOCOL **loaded_image);  // NULL: no loaded image
  void BuildTables();
  void UpdateCrc(EFI_TABLE_HEADER *hdr);
  EFI_STATUS UnloadImage(EFI_HANDLE handle);

  // --- exit ---
  EFI_STATUS ExitSequence();
};

// One trace record per call, made when the call begins (so a notify the call dispatches shows up
// after it, nested) and completed with its outputs and status when the call ends.
class TraceCall {
 public:
  TraceCall(Trace &trace, std::string_view channel, std::string_view op, std::vector<TraceField> fields);
  TraceCall(Trace &trace, const TraceEvent &event, std::vector<TraceField> fields)
      : TraceCall(trace, event.channel, event.op, std::move(fields)) {}
  // The fields are made only for a record that is kept: a boot without the trace formats no
  // handle, GUID or symbol names for the calls it drops.
  template <class MakeFields>
    requires std::is_invocable_r_v<std::vector<TraceField>, MakeFields>
  TraceCall(Trace &trace, std::string_view channel, std::string_view op, MakeFields &&make)
      : trace_(trace), kept_(trace.Wants(channel, op)) {
    seq_ = kept_ ? trace.Record(channel, op, make()).seq : trace.Unkept();
  }
  template <class MakeFields>
    requires std::is_invocable_r_v<std::vector<TraceField>, MakeFields>
  TraceCall(Trace &trace, const TraceEvent &event, MakeFields &&make)
      : TraceCall(trace, event.channel, event.op, std::forward<MakeFields>(make)) {}
  // Whether the record is kept (amending one that is not does nothing).
  bool Kept() const { return kept_; }
  // Replaces the field of that name, or appends it.
  void Set(TraceFieldName name, TraceValue value);
  void Set(TraceField field) { Set(std::move(field.name), std::move(field.value)); }
  EFI_STATUS Status(EFI_STATUS s) {
    Set("status", uint64_t{s});
    return s;
  }

 private:
  TraceRecord *Rec();
  Trace &trace_;
  bool kept_ = true;
  uint64_t seq_ = 0;
};


// Fills the driver-facing table with the thunks (BootServicesTable.cpp).
void FillBootServicesTable(EFI_BOOT_SERVICES *bs);

// TPL guard for the model's own critical sections.
class TplSection {
 public:
  TplSection(BootServicesModel::Impl &m, EFI_TPL to) : m_(m), old_(m.RaiseInternal(to)) {}
  ~TplSection() { m_.RestoreInternal(old_); }
  TplSection(const TplSection &) = delete;
  TplSection &operator=(const TplSection &) = delete;

 private:
  BootServicesModel::Impl &m_;
  EFI_TPL old_;
};

// Device path helpers for the database (LocateDevicePath and the duplicate-path check).
// Size of a path up to, not including, its first end node; nullopt when malformed.
std::optional<size_t> DevicePathBodySize(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace sim
