// EFI_BOOT_SERVICES as the driver sees it: EFIAPI thunks that reach the live model, record one
// "boot" trace record per call, refuse every call after ExitBootServices, service due timers,
// and consult the fault point "boot.<Member>" before doing the work. Only members that can fail
// on valid arguments have a fault point (FreePool of a live block, SignalEvent of an open event
// and the like cannot fail on a board, so an injected failure there would model nothing).
#include <fmt/format.h>

#include "Firmware/BootServicesImpl.h"

namespace sim {

using Impl = BootServicesModel::Impl;

// The record is written on construction, before the call does its work, and just its sequence
// number is kept. Later changes look the record up again by that number, so nothing here holds a
// pointer into the trace while other calls add to it.
TraceCall::TraceCall(Trace &trace, std::string_view channel, std::string_view op, std::vector<TraceField> fields)
    : trace_(trace) {
  seq_ = trace.Record(channel, op, std::move(fields)).seq;
}

// Null means there is no record to change. Set then drops the value without complaint, so callers
// may set fields without asking first.
TraceRecord *TraceCall::Rec() { return kept_ ? trace_.Amend(seq_) : nullptr; }

// Overwrites the field of that name, or appends one if there is none. AllocatePages starts with
// "memory" holding the requested address and sets "memory" again on success, so the record ends
// with the address granted; RaiseTPL's "old_tpl" is a new name and is added at the end.
void TraceCall::Set(TraceFieldName name, TraceValue value) {
  TraceRecord *r = Rec();
  if (r == nullptr) return;
  for (TraceField &f : r->fields)
    if (f.name.View() == name.View()) {
      f.value = std::move(value);
      return;
    }
  r->fields.push_back(TraceField{std::move(name), std::move(value)});
}

namespace {

// ReadPairs stores a pair and then compares, so 64 pairs followed by the terminator are accepted,
// while a 65th pair ends the reading as unterminated.
constexpr size_t kMaxProtocolPairs = 64;

// The lambdas that build trace fields are handed over while the BootCall is still being
// constructed, so they reach the model through this and not through c.m. There is no null check: a
// model must be current before a driver calls any thunk.
Impl &M() { return *Impl::current; }

// Used both as the trace channel and as the parameter of the operation names, so a change here
// affects both.
constexpr std::string_view kBoot = "boot";
// A member's name and its fault point "boot.<Member>", resolved while compiling.
using BootOp = ServiceOp<kBoot>;

// One driver call: its trace record, and the checks every member makes before its work.
class BootCall {
 public:
  // For calls with a ready field list, in practice the empty one.
  BootCall(BootOp op, std::vector<TraceField> fields)
      : m(*Impl::current), op_(op), trace(m.ctx.trace, kBoot, op.name, std::move(fields)) {}
  // Hands the callable itself on to TraceCall instead of calling it here. The constraint limits
  // this overload to callables that yield fields, so a ready vector goes to the constructor above.
  template <class MakeFields>
    requires std::is_invocable_r_v<std::vector<TraceField>, MakeFields>
  BootCall(BootOp op, MakeFields &&make)
      : m(*Impl::current), op_(op), trace(m.ctx.trace, kBoot, op.name, std::forward<MakeFields>(make)) {}

  // nullopt: go on with the work. Otherwise the call ends with the status returned (already
  // recorded): boot services are gone, or the fault point fired.
  std::optional<EFI_STATUS> Gate(std::optional<EFI_STATUS> fault, EFI_TPL max_tpl = TPL_NOTIFY) {
    // This test comes first, so that after exit no timer is serviced and no fault point is
    // consulted.
    if (Exited()) return trace.Status(EFI_UNSUPPORTED);
    // Due timers are serviced before the TPL check, the fault point and the member's own work, so
    // the work sees whatever the notify functions changed. Code that depends on the model's state
    // must therefore read it after Gate, not before.
    if (m.ctx.clock.Now() >= m.next_timer_due) m.ServiceTimers();
    CheckTpl(max_tpl);
    // With no fault status the test stops before ShouldFail, so members that pass nullopt do not
    // consult the injector at all. The status is picked by each member, as one its callers must
    // expect.
    if (fault && m.ctx.faults.ShouldFail(op_)) {
      // Marks the record, since the status alone would look the same as a real failure.
      trace.Set("fault", std::string("injected"));
      return trace.Status(*fault);
    }
    return std::nullopt;
  }

  // The caller's TPL against the service's limit (the UEFI TPL restriction table); a call
  // above it is misuse, and the service still does its work, as firmware would.
  void CheckTpl(EFI_TPL max_tpl) {
    // A call exactly at the limit is allowed. With the default TPL_NOTIFY (16), a call at 16
    // passes and one at TPL_HIGH_LEVEL (31) is reported, then carries on.
    if (m.tpl > max_tpl)
      m.ctx.Diagnose("tpl-restriction", fmt::format("{} called at TPL {}; allowed up to {}", op_.name, m.tpl, max_tpl));
  }

  // This is more than a query: when it returns true it has also reported the misuse and marked the
  // record, so a thunk should ask once. Members that return no status call it directly and skip
  // Gate, and with it the timers, the TPL check and the fault point.
  bool Exited() {
    if (!m.exited) return false;
    m.ctx.Diagnose("boot-service-after-exit", fmt::format("{} called after ExitBootServices", op_.name));
    trace.Set("after_exit", uint64_t{1});
    return true;
  }

  // Each thunk that returns an EFI_STATUS leaves through here or with the status Gate has already
  // recorded. A bare return of a new status would leave the record without its outcome.
  EFI_STATUS Done(EFI_STATUS s) { return trace.Status(s); }

  // Members are initialized in the order declared, and trace is built from m.ctx.trace, so m has
  // to stay ahead of trace.
  Impl &m;
  BootOp op_;
  TraceCall trace;
};

using Fields = std::vector<TraceField>;

// Widens enums, sizes and booleans to one 64-bit number, so "notify_function" is traced as 1 when
// a function was given and 0 when not.
TraceField U(TraceFieldName name, uint64_t v) { return TraceField{name, v}; }
TraceField S(TraceFieldName name, TraceValue v) { return TraceField{name, std::move(v)}; }

// Does not go through Gate, so there is no timer service or fault point here. The call is still
// traced, checked against its TPL limit and reported, and the driver gets EFI_UNSUPPORTED.
EFI_STATUS Unimplemented(BootOp op, EFI_TPL max_tpl) {
  BootCall c(op, {});
  if (c.Exited()) return c.Done(EFI_UNSUPPORTED);
  c.CheckTpl(max_tpl);
  c.m.ctx.Diagnose("unimplemented-member", fmt::format("boot service {} is not modelled", op.name));
  return c.Done(EFI_UNSUPPORTED);
}

// --- TPL ---

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  BootCall c("RaiseTPL", [&] { return Fields{U("new_tpl", NewTpl)}; });
  // There is no status to carry a refusal, so after exit the caller gets the current TPL back and
  // the level is not changed.
  if (c.Exited()) return c.m.tpl;
  const EFI_TPL old = c.m.RaiseTpl(NewTpl);
  c.trace.Set("old_tpl", uint64_t{old});
  return old;
}

VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  BootCall c("RestoreTPL", [&] { return Fields{U("old_tpl", OldTpl)}; });
  if (c.Exited()) return;
  c.m.RestoreTpl(OldTpl);
}

// --- memory ---

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  BootCall c("AllocatePages", [&] {
    // Memory is an input as well: for some allocation types it carries the wanted address or the
    // upper limit. The fields are built before any argument check, so a null pointer has to be
    // handled here and is traced as 0.
    return Fields{U("alloc_type", Type), U("memory_type", MemoryType), U("pages", Pages),
                  U("memory", Memory != nullptr ? *Memory : 0)};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  const EFI_STATUS s = c.m.AllocatePages(Type, MemoryType, Pages, Memory);
  // Memory is read back on success only, because a null pointer may be the very reason for a
  // failure.
  if (!EFI_ERROR(s)) c.trace.Set("memory", uint64_t{*Memory});
  return c.Done(s);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  BootCall c("FreePages", [&] { return Fields{U("memory", Memory), U("pages", Pages)}; });
  if (auto s = c.Gate(std::nullopt)) return *s;
  return c.Done(c.m.FreePages(Memory, Pages));
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                               UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  BootCall c("GetMemoryMap", [&] { return Fields{U("size", MemoryMapSize != nullptr ? *MemoryMapSize : 0)}; });
  if (auto s = c.Gate(EFI_BUFFER_TOO_SMALL)) {
    // The map grew between the caller's two calls, as it can on a board.
    if (*s == EFI_BUFFER_TOO_SMALL && MemoryMapSize != nullptr) {
      // Scratch results, so that the caller's MapKey is left alone: a failed call must not appear
      // to hand out a key.
      UINTN need = 0, key = 0, dsize = 0;
      UINT32 ver = 0;
      // A zero size and no buffer make the model report just the size it needs. Two spare
      // descriptors are then added: with a need of 480 bytes and descriptors of 48, the caller is
      // told 576. A driver that allocates exactly this much can succeed on its next try.
      c.m.GetMemoryMap(&need, nullptr, &key, &dsize, &ver);
      *MemoryMapSize = need + 2 * dsize;
      if (DescriptorSize != nullptr) *DescriptorSize = dsize;
      if (DescriptorVersion != nullptr) *DescriptorVersion = ver;
    }
    return *s;
  }
  const EFI_STATUS s = c.m.GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
  // Traced on failure too, since after EFI_BUFFER_TOO_SMALL this holds the size the caller must
  // provide.
  if (MemoryMapSize != nullptr) c.trace.Set("size", uint64_t{*MemoryMapSize});
  // The same field name is used by ExitBootServices, so a trace shows which map an exit attempt
  // was based on.
  if (s == EFI_SUCCESS) c.trace.Set("map_key", uint64_t{*MapKey});
  return c.Done(s);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  BootCall c("AllocatePool", [&] { return Fields{U("type", PoolType), U("size", Size)}; });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) {
    // The status test separates the injected failure from the refusal after exit, which leaves the
    // caller's pointer as it was.
    if (Buffer != nullptr && *s == EFI_OUT_OF_RESOURCES) *Buffer = nullptr;
    return *s;
  }
  const EFI_STATUS s = c.m.AllocatePool(PoolType, Size, Buffer);
  // Set would ignore the value for a record that was not kept; asking first saves building the
  // pointer's description. Plain numbers are cheap and are set without asking.
  if (!EFI_ERROR(s) && c.trace.Kept()) c.trace.Set(M().PtrField("buffer", *Buffer));
  return c.Done(s);
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  BootCall c("FreePool", [&] { return Fields{M().PtrField("buffer", Buffer)}; });
  if (auto s = c.Gate(std::nullopt)) return *s;
  return c.Done(c.m.FreePool(Buffer));
}

// --- events ---

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                              EFI_EVENT *Event) {
  BootCall c("CreateEvent", [&] {
    return Fields{U("type", Type), U("notify_tpl", NotifyTpl), U("notify_function", NotifyFunction != nullptr)};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES, TPL_HIGH_LEVEL)) return *s;
  // Both create members share one model function. The last argument tells it which was called,
  // which the group cannot do, as CreateEventEx may also be given a null group.
  const EFI_STATUS s = c.m.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event, false);
  if (!EFI_ERROR(s) && c.trace.Kept()) c.trace.Set("event", M().EventText(*Event));
  return c.Done(s);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event) {
  BootCall c("CreateEventEx", [&] {
    return Fields{U("type", Type), U("notify_tpl", NotifyTpl), U("notify_function", NotifyFunction != nullptr),
                  S("group", GuidFieldValue(EventGroup))};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES, TPL_HIGH_LEVEL)) return *s;
  const EFI_STATUS s = c.m.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event, true);
  if (!EFI_ERROR(s) && c.trace.Kept()) c.trace.Set("event", M().EventText(*Event));
  return c.Done(s);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  BootCall c("SetTimer", [&] {
    return Fields{S("event", M().EventText(Event)), U("type", Type), U("trigger_time", TriggerTime)};
  });
  // Limits written with "- 1" mean "below that level": here 30 is accepted and TPL_HIGH_LEVEL, 31,
  // is reported.
  if (auto s = c.Gate(std::nullopt, TPL_HIGH_LEVEL - 1)) return *s;
  return c.Done(c.m.SetTimer(Event, Type, TriggerTime));
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  BootCall c("WaitForEvent", [&] { return Fields{U("count", NumberOfEvents)}; });
  if (auto s = c.Gate(std::nullopt, TPL_APPLICATION)) return *s;
  const EFI_STATUS s = c.m.WaitForEvent(NumberOfEvents, Event, Index);
  // Success is not required, because UEFI also sets Index when it rejects one of the events. The
  // conditions leave out the cases where Index may not have been written and could still be
  // uninitialized.
  if (Index != nullptr && s != EFI_UNSUPPORTED && NumberOfEvents != 0 && Event != nullptr) c.trace.Set("index", *Index);
  return c.Done(s);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  BootCall c("SignalEvent", [&] { return Fields{S("event", M().EventText(Event))}; });
  if (auto s = c.Gate(std::nullopt, TPL_HIGH_LEVEL)) return *s;
  return c.Done(c.m.SignalEvent(Event));
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  BootCall c("CloseEvent", [&] { return Fields{S("event", M().EventText(Event))}; });
  if (auto s = c.Gate(std::nullopt, TPL_HIGH_LEVEL)) return *s;
  return c.Done(c.m.CloseEvent(Event));
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  BootCall c("CheckEvent", [&] { return Fields{S("event", M().EventText(Event))}; });
  if (auto s = c.Gate(std::nullopt, TPL_HIGH_LEVEL - 1)) return *s;
  return c.Done(c.m.CheckEvent(Event));
}

// --- protocol handler services ---

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                           VOID *Interface) {
  BootCall c("InstallProtocolInterface", [&] {
    return Fields{S("handle", Handle == nullptr ? std::string("NULL") : M().HandleText(*Handle)),
                  S("protocol", GuidFieldValue(Protocol)), U("interface_type", InterfaceType),
                  M().PtrField("interface", Interface)};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  const EFI_STATUS s = c.m.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  // A null handle on entry asks for a new one, so the text taken at entry can be out of date. The
  // field is replaced with the handle as it now stands.
  if (Handle != nullptr && c.trace.Kept()) c.trace.Set("handle", M().HandleText(*Handle));
  return c.Done(s);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                             VOID *NewInterface) {
  BootCall c("ReinstallProtocolInterface", [&] {
    return Fields{S("handle", M().HandleText(Handle)), S("protocol", GuidFieldValue(Protocol)),
                  M().PtrField("old_interface", OldInterface), M().PtrField("new_interface", NewInterface)};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  return c.Done(c.m.ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface));
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  BootCall c("UninstallProtocolInterface", [&] {
    return Fields{S("handle", M().HandleText(Handle)), S("protocol", GuidFieldValue(Protocol)),
                  M().PtrField("interface", Interface)};
  });
  // The status UEFI gives when the interface is still in use and its users will not let go, which
  // a driver's unload path has to cope with.
  if (auto s = c.Gate(EFI_ACCESS_DENIED)) return *s;
  return c.Done(c.m.UninstallProtocolInterface(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  BootCall c("HandleProtocol", [&] {
    return Fields{S("handle", M().HandleText(Handle)), S("protocol", GuidFieldValue(Protocol))};
  });
  if (auto s = c.Gate(EFI_UNSUPPORTED)) {
    // Cleared for the injected failure and for a call after exit alike, so a caller that ignores
    // the status finds null and not an old pointer.
    if (Interface != nullptr) *Interface = nullptr;
    return *s;
  }
  const EFI_STATUS s = c.m.HandleProtocol(Handle, Protocol, Interface);
  if (!EFI_ERROR(s) && c.trace.Kept()) c.trace.Set(M().PtrField("interface", *Interface));
  return c.Done(s);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  BootCall c("RegisterProtocolNotify", [&] {
    return Fields{S("protocol", GuidFieldValue(Protocol)), S("event", M().EventText(Event))};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  const EFI_STATUS s = c.m.RegisterProtocolNotify(Protocol, Event, Registration);
  if (!EFI_ERROR(s) && c.trace.Kept()) c.trace.Set("registration", M().RegistrationText(*Registration));
  return c.Done(s);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  BootCall c("LocateHandle", [&] {
    return Fields{U("search_type", SearchType), S("protocol", GuidFieldValue(Protocol)),
                  S("search_key", M().RegistrationText(SearchKey)),
                  U("buffer_size", BufferSize != nullptr ? *BufferSize : 0)};
  });
  if (auto s = c.Gate(EFI_NOT_FOUND)) return *s;
  const EFI_STATUS s = c.m.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
  // Also traced on failure: when the buffer was too small, this is the size to retry with.
  if (BufferSize != nullptr) c.trace.Set("buffer_size", uint64_t{*BufferSize});
  return c.Done(s);
}

EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  BootCall c("LocateDevicePath", [&] { return Fields{S("protocol", GuidFieldValue(Protocol))}; });
  if (auto s = c.Gate(EFI_NOT_FOUND)) return *s;
  const EFI_STATUS s = c.m.LocateDevicePath(Protocol, DevicePath, Device);
  if (!EFI_ERROR(s) && c.trace.Kept()) c.trace.Set("device", M().HandleText(*Device));
  return c.Done(s);
}

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  BootCall c("InstallConfigurationTable", [&] {
    return Fields{S("guid", GuidFieldValue(Guid)), M().PtrField("table", Table)};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  // A null Table deletes the entry for Guid, or gives EFI_NOT_FOUND if there is none. Adding an
  // entry can move the published array, so drivers must read its address from the system table
  // again.
  return c.Done(c.m.InstallConfigurationTable(Guid, Table));
}

// --- image services ---

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  return Unimplemented("LoadImage", TPL_CALLBACK - 1);
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return Unimplemented("StartImage", TPL_CALLBACK - 1); }
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return Unimplemented("Exit", TPL_CALLBACK); }

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  BootCall c("UnloadImage", [&] { return Fields{S("image", M().HandleText(ImageHandle))}; });
  if (auto s = c.Gate(EFI_UNSUPPORTED, TPL_CALLBACK)) return *s;
  return c.Done(c.m.UnloadImage(ImageHandle));
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  BootCall c("ExitBootServices", [&] { return Fields{S("image", M().HandleText(ImageHandle)), U("map_key", MapKey)}; });
  // The injected status is the one a stale key gives, so it exercises the driver's path that
  // fetches the map again and retries.
  if (auto s = c.Gate(EFI_INVALID_PARAMETER, TPL_APPLICATION)) return *s;
  // Compared after Gate on purpose: a timer serviced there may run a notify function that
  // allocates, which makes the caller's key stale. On a mismatch ExitSequence does not run, so
  // boot services stay usable for the retry.
  if (MapKey != c.m.arena.Generation()) return c.Done(EFI_INVALID_PARAMETER);
  return c.Done(c.m.ExitSequence());
}

// --- miscellaneous ---

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  BootCall c("GetNextMonotonicCount", {});
  if (auto s = c.Gate(EFI_DEVICE_ERROR, TPL_HIGH_LEVEL)) return *s;
  // Checked after Gate, so an injected fault wins over a bad argument. Neither failure uses up a
  // count.
  if (Count == nullptr) return c.Done(EFI_INVALID_PARAMETER);
  *Count = c.m.monotonic_count++;
  // The caller gets the value from before the increment: with the counter at 5 this call yields 5
  // and the next yields 6.
  c.trace.Set("count", uint64_t{*Count});
  return c.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  BootCall c("Stall", [&] { return Fields{U("microseconds", Microseconds)}; });
  if (auto s = c.Gate(std::nullopt, TPL_HIGH_LEVEL)) return *s;
  Impl &m = c.m;
  // The clock counts picoseconds, so 50 microseconds become 50,000,000. The limit is tested by
  // division before multiplying, and a longer stall is capped instead of wrapping to a short one.
  const uint64_t ps = Microseconds > UINT64_MAX / 1'000'000 ? UINT64_MAX : Microseconds * 1'000'000;
  // Read after Gate, because notify functions run there may have advanced the clock. The stall is
  // counted from this point.
  const uint64_t now = m.ctx.clock.Now();
  const uint64_t end = ps > UINT64_MAX - now ? UINT64_MAX : now + ps;
  // Timer interrupts keep coming while the processor spins.
  while (m.next_timer_due <= end) {
    // Stops at each due time in turn, so notify functions see the time their timer was set for.
    // From time 0, with timers due at 10 and 30 microseconds, a stall of 35 steps to 10, then 30,
    // and the last 5 follow the loop. The test avoids an unsigned wrap when the due time has
    // already passed.
    if (m.next_timer_due > m.ctx.clock.Now()) m.ctx.clock.Advance(m.next_timer_due - m.ctx.clock.Now());
    m.ServiceTimers();
  }
  // Notify functions can stall too and carry the clock beyond the end; the subtraction would then
  // wrap.
  if (end > m.ctx.clock.Now()) m.ctx.clock.Advance(end - m.ctx.clock.Now());
  return c.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  (void)WatchdogData;
  BootCall c("SetWatchdogTimer", [&] {
    return Fields{U("timeout", Timeout), U("watchdog_code", WatchdogCode), U("data_size", DataSize)};
  });
  if (auto s = c.Gate(EFI_UNSUPPORTED, TPL_CALLBACK - 1)) return *s;
  // Zero turns the watchdog off. This comes before the code check, so any WatchdogCode is accepted
  // when disabling.
  if (Timeout == 0) {
    c.m.watchdog_deadline_ps.reset();
    return c.Done(EFI_SUCCESS);
  }
  // Codes up to 0xFFFF are the firmware's own.
  if (WatchdogCode <= 0xFFFF) return c.Done(EFI_INVALID_PARAMETER);
  // Timeout is in seconds, at 10^12 picoseconds each: 300 seconds become 3 * 10^14. Anything above
  // 18,446,744 seconds would not fit in 64 bits and is capped.
  const uint64_t ps = Timeout > UINT64_MAX / 1'000'000'000'000ULL ? UINT64_MAX : Timeout * 1'000'000'000'000ULL;
  const uint64_t now = c.m.ctx.clock.Now();
  // Stored as an absolute time, so another call replaces the running deadline and counts again
  // from now.
  c.m.watchdog_deadline_ps = ps > UINT64_MAX - now ? UINT64_MAX : now + ps;
  // The new deadline starts out unreported, whatever happened to the one before.
  c.m.watchdog_reported = false;
  return c.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return Unimplemented("ConnectController", TPL_CALLBACK - 1);
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return Unimplemented("DisconnectController", TPL_CALLBACK - 1);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  BootCall c("OpenProtocol", [&] {
    return Fields{S("handle", M().HandleText(Handle)), S("protocol", GuidFieldValue(Protocol)),
                  S("agent", M().HandleText(AgentHandle)), S("controller", M().HandleText(ControllerHandle)),
                  U("attributes", Attributes)};
  });
  if (auto s = c.Gate(EFI_UNSUPPORTED)) {
    // A test-only open asks just whether the protocol is there and Interface plays no part in it,
    // so the pointer is neither cleared here nor read below.
    if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return *s;
  }
  const EFI_STATUS s = c.m.OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
  if (!EFI_ERROR(s) && Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
    if (c.trace.Kept()) c.trace.Set(M().PtrField("interface", *Interface));
  return c.Done(s);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  BootCall c("CloseProtocol", [&] {
    return Fields{S("handle", M().HandleText(Handle)), S("protocol", GuidFieldValue(Protocol)),
                  S("agent", M().HandleText(AgentHandle)), S("controller", M().HandleText(ControllerHandle))};
  });
  if (auto s = c.Gate(std::nullopt)) return *s;
  return c.Done(c.m.CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle));
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  BootCall c("OpenProtocolInformation", [&] {
    return Fields{S("handle", M().HandleText(Handle)), S("protocol", GuidFieldValue(Protocol))};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  const EFI_STATUS s = c.m.OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
  if (!EFI_ERROR(s)) c.trace.Set("count", uint64_t{*EntryCount});
  return c.Done(s);
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  BootCall c("ProtocolsPerHandle", [&] { return Fields{S("handle", M().HandleText(Handle))}; });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  const EFI_STATUS s = c.m.ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
  if (!EFI_ERROR(s)) c.trace.Set("count", uint64_t{*ProtocolBufferCount});
  return c.Done(s);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  BootCall c("LocateHandleBuffer", [&] {
    return Fields{U("search_type", SearchType), S("protocol", GuidFieldValue(Protocol)),
                  S("search_key", M().RegistrationText(SearchKey))};
  });
  if (auto s = c.Gate(EFI_NOT_FOUND)) return *s;
  const EFI_STATUS s = c.m.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  // The outputs are read on success only; after a failure they may be null or unset.
  if (!EFI_ERROR(s)) {
    c.trace.Set("count", uint64_t{*NoHandles});
    if (c.trace.Kept()) c.trace.Set(M().PtrField("buffer", *Buffer));
  }
  return c.Done(s);
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  BootCall c("LocateProtocol", [&] {
    return Fields{S("protocol", GuidFieldValue(Protocol)), S("registration", M().RegistrationText(Registration))};
  });
  if (auto s = c.Gate(EFI_NOT_FOUND)) {
    if (Interface != nullptr) *Interface = nullptr;
    return *s;
  }
  const EFI_STATUS s = c.m.LocateProtocol(Protocol, Registration, Interface);
  if (!EFI_ERROR(s) && c.trace.Kept()) c.trace.Set(M().PtrField("interface", *Interface));
  return c.Done(s);
}

// Reads (GUID pointer, interface) pairs up to the NULL GUID pointer. False when the list runs
// past any sane length: the caller forgot the terminator.
bool ReadPairs(__builtin_ms_va_list &ap, std::vector<std::pair<const EFI_GUID *, void *>> &out) {
  for (;;) {
    const EFI_GUID *g = __builtin_va_arg(ap, EFI_GUID *);
    // Tested before the second read, since no interface follows the terminator and reading one
    // would run past the caller's arguments.
    if (g == nullptr) return true;
    void *iface = __builtin_va_arg(ap, void *);
    out.emplace_back(g, iface);
    if (out.size() > kMaxProtocolPairs) return false;
  }
}

std::string PairNames(const std::vector<std::pair<const EFI_GUID *, void *>> &list) {
  std::string s;
  for (const auto &[g, iface] : list) {
    // Puts commas between names only; an empty list gives an empty string.
    if (!s.empty()) s += ',';
    s += GuidName(*g);
  }
  return s;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  std::vector<std::pair<const EFI_GUID *, void *>> list;
  // EFIAPI functions follow the Microsoft calling convention, so their variable arguments need the
  // matching list type and not the plain va_list.
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, Handle);
  // Read before the BootCall is made, because the trace fields need the names and the count.
  const bool terminated = ReadPairs(ap, list);
  __builtin_ms_va_end(ap);
  BootCall c("InstallMultipleProtocolInterfaces", [&] {
    return Fields{S("handle", Handle == nullptr ? std::string("NULL") : M().HandleText(*Handle)),
                  S("protocols", PairNames(list)), U("count", list.size())};
  });
  if (auto s = c.Gate(EFI_OUT_OF_RESOURCES)) return *s;
  // Comes after Gate, so a refusal after exit or an injected fault takes precedence. An
  // unterminated list is rejected whole and none of its pairs reaches the model.
  if (!terminated) {
    c.m.ctx.Diagnose("unterminated-protocol-list",
                     "InstallMultipleProtocolInterfaces: no NULL GUID pointer ends the argument list");
    return c.Done(EFI_INVALID_PARAMETER);
  }
  // UEFI wants all of the pairs installed or none, so the model gets the whole list in one call.
  const EFI_STATUS s = c.m.InstallMultiple(Handle, list);
  if (Handle != nullptr && c.trace.Kept()) c.trace.Set("handle", M().HandleText(*Handle));
  return c.Done(s);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  std::vector<std::pair<const EFI_GUID *, void *>> list;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, Handle);
  const bool terminated = ReadPairs(ap, list);
  __builtin_ms_va_end(ap);
  BootCall c("UninstallMultipleProtocolInterfaces", [&] {
    return Fields{S("handle", M().HandleText(Handle)), S("protocols", PairNames(list)), U("count", list.size())};
  });
  // UEFI reports a failed multiple uninstall with this one status, whichever pair was at fault.
  if (auto s = c.Gate(EFI_INVALID_PARAMETER)) return *s;
  if (!terminated) {
    c.m.ctx.Diagnose("unterminated-protocol-list",
                     "UninstallMultipleProtocolInterfaces: no NULL GUID pointer ends the argument list");
    return c.Done(EFI_INVALID_PARAMETER);
  }
  return c.Done(c.m.UninstallMultiple(Handle, list));
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  BootCall c("CalculateCrc32", [&] { return Fields{U("size", DataSize)}; });
  if (auto s = c.Gate(std::nullopt, TPL_HIGH_LEVEL)) return *s;
  // An empty block is an error, not a checksum of nothing, and Crc32Out is left unwritten.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) return c.Done(EFI_INVALID_PARAMETER);
  *Crc32Out = Crc32(Data, DataSize);
  c.trace.Set("crc32", uint64_t{*Crc32Out});
  return c.Done(EFI_SUCCESS);
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  BootCall c("CopyMem", [&] { return Fields{U("length", Length)}; });
  if (c.Exited()) return;
  // UEFI lets the two buffers overlap, which memmove handles and memcpy does not. Zero lengths are
  // skipped because memmove needs valid pointers even when it copies nothing.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  BootCall c("SetMem", [&] { return Fields{U("size", Size), U("value", Value)}; });
  if (c.Exited()) return;
  // A zero size may come with a null buffer, which memset does not permit.
  if (Size != 0) std::memset(Buffer, Value, Size);
}

}  // namespace

// Assigns the members and leaves the table header alone. The header's checksum covers these
// pointers, so it has to be computed after this runs. The thunks look up the current model on each
// call, so the table is not tied to the model that was current when it was filled.
void FillBootServicesTable(EFI_BOOT_SERVICES *bs) {
  bs->RaiseTPL = RaiseTPL;
  bs->RestoreTPL = RestoreTPL;
  bs->AllocatePages = AllocatePages;
  bs->FreePages = FreePages;
  bs->GetMemoryMap = GetMemoryMap;
  bs->AllocatePool = AllocatePool;
  bs->FreePool = FreePool;
  bs->CreateEvent = CreateEvent;
  bs->SetTimer = SetTimer;
  bs->WaitForEvent = WaitForEvent;
  bs->SignalEvent = SignalEvent;
  bs->CloseEvent = CloseEvent;
  bs->CheckEvent = CheckEvent;
  bs->InstallProtocolInterface = InstallProtocolInterface;
  bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs->UninstallProtocolInterface = UninstallProtocolInterface;
  bs->HandleProtocol = HandleProtocol;
  // UEFI keeps this slot in the table but gives it no service.
  bs->Reserved = nullptr;
  bs->RegisterProtocolNotify = RegisterProtocolNotify;
  bs->LocateHandle = LocateHandle;
  bs->LocateDevicePath = LocateDevicePath;
  bs->InstallConfigurationTable = InstallConfigurationTable;
  bs->LoadImage = LoadImage;
  bs->StartImage = StartImage;
  bs->Exit = Exit;
  bs->UnloadImage = UnloadImage;
  bs->ExitBootServices = ExitBootServices;
  bs->GetNextMonotonicCount = GetNextMonotonicCount;
  bs->Stall = Stall;
  bs->SetWatchdogTimer = SetWatchdogTimer;
  bs->ConnectController = ConnectController;
  bs->DisconnectController = DisconnectController;
  bs->OpenProtocol = OpenProtocol;
  bs->CloseProtocol = CloseProtocol;
  bs->OpenProtocolInformation = OpenProtocolInformation;
  bs->ProtocolsPerHandle = ProtocolsPerHandle;
  bs->LocateHandleBuffer = LocateHandleBuffer;
  bs->LocateProtocol = LocateProtocol;
  bs->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  bs->CreateEventEx = CreateEventEx;
}

}  // namespace sim
