// The model object: construction, the queries for tests and the report, the platform actions
// and the end-of-boot checks.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>

#include <stdexcept>

#include "Firmware/BootServicesImpl.h"
#include "Trace/TraceAddress.h"
#include "DriverLink/ModuleState.h"

namespace sim {

// Holds the one live boot-services model and gives tests, reports and platform code their way into
// it. The public members are thin: they forward to Impl, which owns the arena, the handle and
// protocol database, the events and the pool. Platform actions call the Impl functions that do the
// real work, mostly inside a TraceCall that opens before the work and closes with its status, so
// notifies run by the action nest beneath it. Construction claims the image slot and then builds
// the tables. Leak tallies gathered by NotePoolLeaks during the boot stay in Impl until
// FinalChecks reports and clears them.
BootServicesModel::Impl *BootServicesModel::Impl::current = nullptr;

BootServicesModel::Impl::Impl(Context &c, const LoadedImageConfig &image) : ctx(c), image_config(image) {
  if (current != nullptr) throw std::logic_error("only one boot-services model may exist at a time");
  current = this;
  // Reserved: the arena leaves it as it is when the machine ends, since its owner zeroes it (the
  // loader zeroes an image's range before placing it; the host build never writes the slot).
  const auto slot = arena.AllocateAt(arena.Base(), BootServicesModel::kImageSlotBytes / LowMemory::kPageSize, image.code_type,
                                     ArenaUse::Reserved);
  // The slot is requested at exactly arena.Base(), which works only while nothing else has been
  // placed there. BuildTables therefore has to come after it.
  if (!slot) throw std::runtime_error("the low arena has no room for the image slot");
  image_slot = *slot;
  BuildTables();
  // The model's copy holds as many entries as the arena array before either grows.
  config.reserve(config_capacity);
}

// Clearing the pointer is what lets the next model be constructed; until then the constructor
// throws.
BootServicesModel::Impl::~Impl() { current = nullptr; }

// A kept record names the handles, events and registrations it touches: the names are formatted
// compiled, as many records name one.
std::string BootServicesModel::Impl::HandleText(EFI_HANDLE h) const {
  if (h == nullptr) return "NULL";
  // The pointer is looked up among the store's own records before anything is read through it, so
  // a stray value is traced as "invalid" instead of being dereferenced.
  const HandleRec *rec = handles.Find(h);
  if (rec == nullptr) return "invalid";
  return fmt::format(FMT_COMPILE("#{}"), rec->number);
}

std::string BootServicesModel::Impl::EventText(EFI_EVENT e) const {
  if (e == nullptr) return "NULL";
  const EventRec *rec = events.Find(e);
  if (rec == nullptr) return "invalid";
  // Platform and driver events are numbered by separate counters, so P1 and E1 can both exist. The
  // prefix is what tells them apart.
  return fmt::format(FMT_COMPILE("{}{}"), rec->platform ? "P" : "E", rec->number);
}

std::string BootServicesModel::Impl::RegistrationText(const void *r) const {
  if (r == nullptr) return "NULL";
  const NotifyRec *rec = notify_store.Find(r);
  if (rec == nullptr) return "invalid";
  return fmt::format(FMT_COMPILE("{}{}"), rec->platform ? "PR" : "R", rec->number);
}

// Host addresses outside the arena differ from run to run; only arena addresses (and driver
// symbols) are stable enough for the trace.
TraceField BootServicesModel::Impl::PtrField(TraceFieldName name, const void *p) const {
  if (p == nullptr) return {std::move(name), uint64_t{0}};
  // Symbols are tried before the arena, so an address that is both a driver symbol and inside the
  // arena is traced by name. What matches neither becomes the fixed text "host".
  if (auto symbol = driver_image::Symbolize(reinterpret_cast<uint64_t>(p))) return {std::move(name), std::move(*symbol)};
  if (arena.Contains(p)) return {std::move(name), reinterpret_cast<uint64_t>(p)};
  return {std::move(name), std::string("host")};
}

EFI_STATUS BootServicesModel::Impl::ExitSequence() {
  {
    // The inner scope matters: the notifies are queued while the TPL is held at TPL_NOTIFY and
    // dispatched when the section's destructor lowers it. That happens before exited is set, so
    // those that run then still find boot services on.
    TplSection section(*this, TPL_NOTIFY);
    SignalGroup(gEfiEventExitBootServicesGuid);
  }
  exited = true;
  // Timers stop with boot services.
  for (auto &ev : events) ev.timer_armed = false;
  // Must agree with the cleared timer_armed flags: UINT64_MAX means no timer is armed, and a stale
  // time here would make a tick look due.
  next_timer_due = UINT64_MAX;
  return EFI_SUCCESS;
}

// --- the public face ---

BootServicesModel::BootServicesModel(Context &ctx, const LoadedImageConfig &image)
    : impl_(std::make_unique<Impl>(ctx, image)) {}

// Defined here and not in the header because destroying the unique_ptr needs the complete Impl
// type.
BootServicesModel::~BootServicesModel() = default;

uint64_t BootServicesModel::ImageSlot() const { return impl_->image_slot; }

std::optional<uint64_t> BootServicesModel::AllocateImageSlot(EFI_MEMORY_TYPE code_type) {
  LowMemory &arena = impl_->arena;
  // Tries whole-slot steps from the base: Base, Base + 0x40000, Base + 0x80000 and so on. The
  // first is normally refused, as the constructor reserved it. The bound demands that the entire
  // slot fits, so a shorter tail of the arena is not used.
  for (uint64_t at = arena.Base(); at + kImageSlotBytes <= arena.Limit(); at += kImageSlotBytes)
    if (auto slot = arena.AllocateAt(at, kImageSlotBytes / LowMemory::kPageSize, code_type, ArenaUse::Reserved))
      return slot;
  return std::nullopt;
}

EFI_SYSTEM_TABLE *BootServicesModel::SystemTable() { return impl_->system_table; }
EFI_BOOT_SERVICES *BootServicesModel::Table() { return impl_->boot_services; }
EFI_HANDLE BootServicesModel::ImageHandle() const { return impl_->image_handle; }
EFI_LOADED_IMAGE_PROTOCOL *BootServicesModel::LoadedImage() { return impl_->loaded_image; }
LowMemory &BootServicesModel::Memory() { return impl_->arena; }

void BootServicesModel::SetRuntimeServices(EFI_RUNTIME_SERVICES *rt) {
  impl_->system_table->RuntimeServices = rt;
  // The header checksum covers the RuntimeServices pointer, so it has to be recomputed after the
  // assignment.
  impl_->UpdateCrc(&impl_->system_table->Hdr);
}

EFI_STATUS BootServicesModel::PlatformInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface) {
  Impl &m = *impl_;
  TraceCall call(m.ctx.trace, event::kInstallProtocol, [&] {
    return std::vector<TraceField>{{"handle", handle == nullptr ? std::string("NULL") : m.HandleText(*handle)},
                                   {"protocol", GuidFieldValue(guid)}};
  });
  const EFI_STATUS s = m.InstallProtocolInterface(handle, guid, EFI_NATIVE_INTERFACE, iface);
  // The install may have created a handle and stored it in *handle, so the "NULL" traced at the
  // start is replaced by its new name. Testing Kept first avoids formatting a name for a dropped
  // record.
  if (handle != nullptr && call.Kept()) call.Set("handle", m.HandleText(*handle));
  return call.Status(s);
}

EFI_STATUS BootServicesModel::PlatformUninstallProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void *iface) {
  Impl &m = *impl_;
  // The handle's name is taken before the uninstall, since an unpinned handle goes away with its
  // last protocol.
  TraceCall call(m.ctx.trace, event::kUninstallProtocol, [&] {
    return std::vector<TraceField>{{"handle", m.HandleText(handle)}, {"protocol", GuidFieldValue(guid)}};
  });
  return call.Status(m.UninstallProtocolInterface(handle, guid, iface));
}

EFI_STATUS BootServicesModel::PlatformInstallConfigurationTable(const EFI_GUID *guid, void *table) {
  Impl &m = *impl_;
  TraceCall call(m.ctx.trace, event::kInstallConfigurationTable, [&] {
    return std::vector<TraceField>{{"guid", GuidFieldValue(guid)}, m.PtrField("table", table)};
  });
  return call.Status(m.InstallConfigurationTable(guid, table));
}

void BootServicesModel::PlatformSignalEventGroup(const EFI_GUID *group) {
  Impl &m = *impl_;
  m.ctx.trace.Record(event::kSignalEventGroup, {{"group", GuidFieldValue(group)}});
  if (group == nullptr) return;
  // Raising to TPL_NOTIFY lets the whole group be signalled before its notifies are dispatched as
  // the section closes.
  TplSection section(m, TPL_NOTIFY);
  m.SignalGroup(*group);
}

bool BootServicesModel::PlatformSignalEvent(EFI_EVENT event) {
  Impl &m = *impl_;
  EventRec *ev = m.LookupEvent(event);
  // Decided before signalling, because a notify may close the event. The result tells whether the
  // event could be signalled, not what SignalEvent returned.
  const bool ok = ev != nullptr && !ev->closed;
  TraceCall call(m.ctx.trace, event::kSignalEvent, [&] { return std::vector<TraceField>{{"event", m.EventText(event)}}; });
  if (ok) m.SignalEvent(event);
  call.Set("ok", uint64_t{ok});
  return ok;
}

EFI_STATUS BootServicesModel::PlatformExitBootServices() {
  Impl &m = *impl_;
  m.ctx.trace.Record(event::kExitBootServices, {{"already", uint64_t{m.exited}}});
  // A repeated exit is still traced, with "already" set to 1, but succeeds without signalling the
  // group again.
  if (m.exited) return EFI_SUCCESS;
  return m.ExitSequence();
}

bool BootServicesModel::BootServicesExited() const { return impl_->exited; }

namespace {
// The context is the address of the std::function that PlatformCreateEvent stored in
// platform_notifies.
VOID EFIAPI PlatformNotifyThunk(EFI_EVENT, VOID *context) { (*static_cast<std::function<void()> *>(context))(); }
}  // namespace

EFI_EVENT BootServicesModel::PlatformCreateEvent(uint32_t type, EFI_TPL notify_tpl, std::string name,
                                                 std::function<void()> notify) {
  Impl &m = *impl_;
  // The record's address is the EFI_EVENT handed out, so it must stay put for the model's life.
  // open_events is left alone, which keeps platform events out of OpenEventCount.
  EventRec &ev = m.events.emplace_back();
  ev.platform = true;
  ev.number = ++m.platform_events;
  ev.name = std::move(name);
  ev.type = type;
  ev.tpl = notify_tpl;
  if (notify) {
    ev.fn = PlatformNotifyThunk;
    // The callable is moved into the model's store because the context pointer has to outlive this
    // call. Without a callable, fn stays null.
    ev.context = &m.platform_notifies.emplace_back(std::move(notify));
  }
  return &ev;
}

EFI_STATUS BootServicesModel::PlatformRegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event) {
  void *registration = nullptr;
  EventRec *ev = impl_->LookupEvent(event);
  // A driver event is refused here, so this path registers platform events only. The registration
  // key is dropped; the caller learns of installs through the notify.
  if (ev == nullptr || !ev->platform) return EFI_INVALID_PARAMETER;
  return impl_->RegisterProtocolNotify(guid, event, &registration);
}

EFI_STATUS BootServicesModel::PlatformSetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_100ns) {
  EventRec *ev = impl_->LookupEvent(event);
  if (ev == nullptr || !ev->platform) return EFI_INVALID_PARAMETER;
  // The trigger counts 100 ns units: 100,000 is 10 ms, or 10,000,000,000 ps on the model's clock.
  return impl_->SetTimer(event, type, trigger_100ns);
}

void *BootServicesModel::HandleInterface(EFI_HANDLE handle, const EFI_GUID *guid) const {
  if (guid == nullptr) return nullptr;
  HandleRec *h = impl_->LookupHandle(handle);
  if (h == nullptr) return nullptr;
  InterfaceRec *r = h->Find(KeyOf(*guid));
  // NULL can also mean that the protocol is present with a NULL interface; AnyHandleWith tells
  // presence without that ambiguity.
  return r == nullptr ? nullptr : r->iface;
}

void *BootServicesModel::LocateInterface(const EFI_GUID *guid) const {
  if (guid == nullptr) return nullptr;
  ProtocolEntry *p = impl_->FindProtocol(*guid);
  // With several handles carrying the protocol, the earliest install still in the list wins.
  return p == nullptr || p->interfaces.empty() ? nullptr : p->interfaces.front()->iface;
}

std::vector<EFI_HANDLE> BootServicesModel::HandlesWith(const EFI_GUID *guid) const {
  std::vector<EFI_HANDLE> out;
  if (guid == nullptr) return out;
  ProtocolEntry *p = impl_->FindProtocol(*guid);
  if (p == nullptr) return out;
  // The order is that of the protocol's installs, whereas Handles() follows the handle store.
  for (InterfaceRec *r : p->interfaces) out.push_back(r->handle);
  return out;
}

bool BootServicesModel::AnyHandleWith(const EFI_GUID *guid) const {
  const ProtocolEntry *p = guid == nullptr ? nullptr : impl_->FindProtocol(*guid);
  return p != nullptr && !p->interfaces.empty();
}

std::vector<EFI_HANDLE> BootServicesModel::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (auto &h : impl_->handles)
    if (h.alive) out.push_back(const_cast<HandleRec *>(&h));
  return out;
}

unsigned BootServicesModel::InstallCount(EFI_HANDLE handle, const EFI_GUID *guid) const {
  if (guid == nullptr) return 0;
  // Interface records outlive their uninstall, so a handle that has gone still answers; the
  // report asks this a few times a boot, the installs ask nothing.
  const GuidKey key = KeyOf(*guid);
  unsigned n = 0;
  // Adds up all matching records instead of stopping at the first. A record installed once and
  // reinstalled twice holds 3; another for the same handle and GUID holding 1 makes the answer 4.
  for (const InterfaceRec &r : impl_->interface_store)
    if (r.handle == handle && r.protocol->key == key) n += r.installs;
  return n;
}

std::string BootServicesModel::HandleName(EFI_HANDLE handle) const { return impl_->HandleText(handle); }
uint64_t BootServicesModel::HandleNumber(EFI_HANDLE handle) const {
  const HandleRec *rec = handle == nullptr ? nullptr : impl_->handles.Find(handle);
  return rec == nullptr ? 0 : rec->number;
}
std::string BootServicesModel::EventName(EFI_EVENT event) const { return impl_->EventText(event); }
bool BootServicesModel::IsHandle(EFI_HANDLE handle) const { return impl_->LookupHandle(handle) != nullptr; }
EFI_TPL BootServicesModel::CurrentTpl() const { return impl_->tpl; }
size_t BootServicesModel::OpenEventCount() const { return impl_->open_events; }
uint64_t BootServicesModel::PoolBytesInUse() const { return impl_->pool_bytes; }
size_t BootServicesModel::PoolAllocationsInUse() const { return impl_->pool.size(); }

std::vector<std::string> BootServicesModel::LiveAllocations() const {
  std::vector<std::string> out;
  for (const auto &[addr, b] : impl_->pool) {
    bool published = false;  // a configuration table entry's table: kept for other modules
    for (const auto &e : impl_->config) published = published || reinterpret_cast<uint64_t>(e.VendorTable) == addr;
    if (!published) out.push_back(fmt::format("pool type {}, {} bytes", b.type, b.size));
  }
  // Only driver page allocations are listed; platform and reserved ranges are skipped, and pool
  // was covered above by block.
  for (const ArenaRange &r : impl_->arena.Allocations())
    if (r.use == ArenaUse::Pages) out.push_back(fmt::format("pages type {}, {} page(s)", r.type, r.pages));
  // The pool map has no fixed order, so sorting makes two boots comparable. It sorts as text:
  // "pool type 4, 16 bytes" comes before "pool type 4, 8 bytes". Equal blocks stay as separate
  // lines.
  std::sort(out.begin(), out.end());
  return out;
}

void *BootServicesModel::ConfigurationTable(const EFI_GUID *guid) const {
  if (guid == nullptr) return nullptr;
  for (const auto &e : impl_->config)
    if (GuidEquals(e.VendorGuid, *guid)) return e.VendorTable;
  return nullptr;
}

void *BootServicesModel::PlatformAllocate(size_t bytes, EFI_MEMORY_TYPE type) {
  return impl_->PlatformPages(bytes, type);
}

void BootServicesModel::PlatformFree(void *p) {
  if (p == nullptr) return;
  // Only the start address of a Platform range is accepted. Pool, driver pages or a pointer into
  // the middle of a range throws, while NULL is ignored above.
  const ArenaRange *r = impl_->arena.Find(reinterpret_cast<uint64_t>(p));
  if (r == nullptr || r->use != ArenaUse::Platform || r->base != reinterpret_cast<uint64_t>(p))
    throw std::logic_error("PlatformFree of memory PlatformAllocate did not hand out");
  impl_->arena.Free(r->base, r->pages, ArenaUse::Platform);
}

// Serials grow with each allocation, so the current one separates blocks made before a call from
// those made after it.
uint64_t BootServicesModel::PoolMark() const { return impl_->pool_serial; }

void BootServicesModel::NotePoolLeaks(const std::string &what, uint64_t mark) {
  LeakTally found;
  // With a mark of 7, live blocks with serials 8 and 9 count and block 7 does not. Blocks already
  // freed have left the map.
  for (const auto &[addr, b] : impl_->pool)
    if (b.serial > mark) {
      ++found.allocations;
      found.bytes += b.size;
    }
  // Returning before leaks[what] is touched matters: indexing would create an empty tally, which
  // FinalChecks would report as a leak.
  if (found.allocations == 0) return;
  LeakTally &t = impl_->leaks[what];
  // Counts once per leaking call, however many blocks it left. A later free does not lower the
  // tally.
  ++t.calls;
  t.allocations += found.allocations;
  t.bytes += found.bytes;
}

void BootServicesModel::FinalChecks() {
  Impl &m = *impl_;
  for (const auto &[what, t] : m.leaks)
    m.ctx.Diagnose("pool-leak", fmt::format("{} left pool behind in {} call(s): {} allocation(s), {} byte(s)", what,
                                            t.calls, t.allocations, t.bytes));
  // Emptied once reported, so another run reports only leaks noted since.
  m.leaks.clear();
  for (auto &[addr, b] : m.pool)
    if (!m.CheckGuard(b)) {
      // The guard starts right after the requested size, not at a rounded end: for a 20-byte block
      // it is bytes 20 to 35, so a one-byte overrun is seen.
      m.ctx.Diagnose("pool-overrun",
                     fmt::format("the {} byte(s) after pool block 0x{:X} (size {}) were written", kPoolGuardBytes,
                                 b.address, b.size));
      // Re-arm, so the same overrun is reported once.
      std::memset(LowMemory::Host(b.address + b.size), kPoolGuardByte, kPoolGuardBytes);
    }
  if (m.tpl != TPL_APPLICATION)
    m.ctx.Diagnose("tpl-not-restored", fmt::format("the boot ended at TPL {} instead of TPL_APPLICATION", m.tpl));
  // An empty deadline means no watchdog is armed, and reaching the deadline exactly counts as
  // expired. The flag is set before reporting and keeps later runs quiet.
  if (m.watchdog_deadline_ps && !m.watchdog_reported && m.ctx.clock.Now() >= *m.watchdog_deadline_ps) {
    m.watchdog_reported = true;
    m.ctx.Diagnose("watchdog-expired", "the watchdog timer armed with SetWatchdogTimer expired: the board resets");
  }
}

}  // namespace sim
