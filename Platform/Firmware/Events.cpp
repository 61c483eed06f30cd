// Events, event groups, timers and the TPL with its notification queues. A signalled
// EVT_NOTIFY_SIGNAL event waits in the queue of its notify TPL and runs as soon as the TPL falls
// below that level: higher TPL first, FIFO within one TPL, the TPL raised to the notify's own
// while it runs.
#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "Firmware/BootServicesImpl.h"
#include "DriverLink/GuestCall.h"

namespace sim {

using Impl = BootServicesModel::Impl;

namespace {

// The type bits a caller may combine freely, apart from the two notify bits, which exclude each
// other.
constexpr uint32_t kModeBits = EVT_TIMER | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
// UEFI timer triggers count 100 ns units and the model's clock counts picoseconds, so a trigger of
// 10,000 (1 ms) becomes 1,000,000,000 ps.
constexpr uint64_t kPsPer100ns = 100'000;
// A wait on events nothing can signal would never end on a board; after this many timer
// expiries without progress the model reports it instead of spinning.
constexpr unsigned kWaitExpiryLimit = 100'000;

// The two legacy types carry low bits outside kModeBits, so they must be accepted before the mask
// test. Type 0, an event with neither timer nor notify, is valid.
bool ValidEventType(uint32_t type) {
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return true;
  const uint32_t mode = type & ~EVT_RUNTIME;
  if (mode & ~kModeBits) return false;
  return (mode & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
}

// Saturates instead of wrapping, since a wrapped product would make a very long delay expire
// early.
uint64_t Ticks100nsToPs(uint64_t t) { return t > UINT64_MAX / kPsPer100ns ? UINT64_MAX : t * kPsPer100ns; }

}  // namespace

// CloseEvent only marks a record, so a closed event is still found here and callers must test
// closed themselves.
EventRec *Impl::LookupEvent(EFI_EVENT e) const {
  if (e == nullptr) return nullptr;
  return events.Find(e);
}

// Arguments are checked before a record is made, so a refused call adds no event and leaves the
// output unwritten.
EFI_STATUS Impl::CreateEvent(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY fn, const void *context,
                             const EFI_GUID *group, EFI_EVENT *event, bool ex) {
  if (event == nullptr || !ValidEventType(type)) return EFI_INVALID_PARAMETER;
  const bool legacy_group = type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  // The two legacy group types predate event groups; CreateEventEx names the group instead.
  if (ex && group != nullptr && legacy_group) return EFI_INVALID_PARAMETER;
  // An event without a notify skips these checks: its function and TPL are stored but not used.
  // Both legacy types include EVT_NOTIFY_SIGNAL and so need a function.
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (fn == nullptr) return EFI_INVALID_PARAMETER;
    // A notify runs above TPL_APPLICATION and at most at TPL_HIGH_LEVEL.
    if (notify_tpl <= TPL_APPLICATION || notify_tpl > TPL_HIGH_LEVEL) {
      ctx.Diagnose("tpl-restriction", fmt::format("{} with notify TPL {}; a notify TPL lies above {} and at most {}",
                                                  ex ? "CreateEventEx" : "CreateEvent", notify_tpl, TPL_APPLICATION,
                                                  TPL_HIGH_LEVEL));
      return EFI_INVALID_PARAMETER;
    }
  }
  // The record's address becomes the event handle, and queues and timers hold it too, so records
  // must not move.
  EventRec &ev = events.emplace_back();
  ev.number = ++driver_events;
  ev.type = type;
  ev.tpl = notify_tpl;
  ev.fn = fn;
  ev.context = const_cast<void *>(context);
  // Legacy types join the matching event group, so SignalGroup reaches them together with events
  // that name the group by GUID.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES)
    ev.group = gEfiEventExitBootServicesGuid;
  else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
    ev.group = gEfiEventVirtualAddressChangeGuid;
  else if (group != nullptr)
    ev.group = *group;
  ++open_events;
  *event = &ev;
  return EFI_SUCCESS;
}

// Only queues; the notify runs when RestoreInternal lowers the TPL. The queued flag keeps an event
// from standing in a queue twice, and bit n of pending_mask says that the queue of TPL n is not
// empty.
void Impl::QueueNotify(EventRec *ev) {
  if (ev->queued) return;
  ev->queued = true;
  queues[ev->tpl].push_back(ev);
  pending_mask |= 1u << ev->tpl;
}

// Signalling an event that is still signalled does nothing, so several signals before the notify
// runs lead to one run.
void Impl::SignalOne(EventRec *ev) {
  if (ev->closed || ev->signaled) return;
  ev->signaled = true;
  if (ev->type & EVT_NOTIFY_SIGNAL) QueueNotify(ev);
}

void Impl::SignalGroup(const EFI_GUID &group) {
  for (EventRec &ev : events)
    if (!ev.closed && ev.group && GuidEquals(*ev.group, group)) SignalOne(&ev);
}

EFI_STATUS Impl::SignalEvent(EFI_EVENT event) {
  EventRec *ev = LookupEvent(event);
  if (ev == nullptr) {
    ctx.Diagnose("invalid-event", "SignalEvent with a value CreateEvent did not return");
    return EFI_INVALID_PARAMETER;
  }
  if (ev->closed) {
    ctx.Diagnose("signal-closed-event", fmt::format("SignalEvent on closed event E{}", ev->number));
    return EFI_INVALID_PARAMETER;
  }
  // Holding TPL_NOTIFY lets the whole group be signalled before a member's notify runs.
  TplSection section(*this, TPL_NOTIFY);
  if (ev->group)
    SignalGroup(*ev->group);
  else
    SignalOne(ev);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::CloseEvent(EFI_EVENT event) {
  EventRec *ev = LookupEvent(event);
  if (ev == nullptr) {
    ctx.Diagnose("invalid-event", "CloseEvent with a value CreateEvent did not return");
    return EFI_INVALID_PARAMETER;
  }
  if (ev->closed) {
    ctx.Diagnose("event-closed-twice", fmt::format("CloseEvent on event E{}, closed before", ev->number));
    return EFI_INVALID_PARAMETER;
  }
  ev->closed = true;
  --open_events;
  // A closed event's notify must not run any more. The mask bit has to go with the last entry, or
  // RestoreInternal would pick an empty queue again and again.
  if (ev->queued) {
    auto &q = queues[ev->tpl];
    q.erase(std::find(q.begin(), q.end(), ev));
    if (q.empty()) pending_mask &= ~(1u << ev->tpl);
    ev->queued = false;
  }
  if (ev->timer_armed) {
    ev->timer_armed = false;
    // The closed timer may have been the earliest one.
    RecomputeNextTimer();
  }
  // Closing the event ends its protocol-notify registrations.
  for (NotifyRec &n : notify_store)
    if (n.alive && n.event == ev) {
      // The registration's record stays in the store, marked dead, while the protocol's list drops
      // its pointer to it.
      n.alive = false;
      auto &list = n.protocol->notifies;
      list.erase(std::find(list.begin(), list.end(), &n));
    }
  return EFI_SUCCESS;
}

EFI_STATUS Impl::CheckEvent(EFI_EVENT event) {
  EventRec *ev = LookupEvent(event);
  if (ev == nullptr) {
    ctx.Diagnose("invalid-event", "CheckEvent with a value CreateEvent did not return");
    return EFI_INVALID_PARAMETER;
  }
  if (ev->closed) {
    ctx.Diagnose("closed-event-used", fmt::format("CheckEvent on closed event E{}", ev->number));
    return EFI_INVALID_PARAMETER;
  }
  // Such an event is consumed by its notify, so it cannot be polled. WaitForEvent passes this
  // error on as well.
  if (ev->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (!ev->signaled && (ev->type & EVT_NOTIFY_WAIT)) {
    // The wait notify gets the chance to signal the event.
    TplSection section(*this, TPL_NOTIFY);
    // The notify runs as the section ends, provided the caller's TPL is below the notify's, and
    // may signal the event before the test that follows. Otherwise it stays queued and the answer
    // is EFI_NOT_READY.
    QueueNotify(ev);
  }
  if (ev->signaled) {
    // A successful check consumes the signal, so the next check needs a new one.
    ev->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Impl::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger) {
  EventRec *ev = LookupEvent(event);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  if (ev->closed) {
    ctx.Diagnose("closed-event-used", fmt::format("SetTimer on closed event E{}", ev->number));
    return EFI_INVALID_PARAMETER;
  }
  if (!(ev->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  const uint64_t now = ctx.clock.Now();
  switch (type) {
    case TimerCancel:
      // Stops future expiries only: a signal already given, or a notify already queued, stays.
      ev->timer_armed = false;
      break;
    case TimerRelative: {
      // A zero trigger means one timer tick from now.
      const uint64_t delay = trigger == 0 ? kTimerTickPs : Ticks100nsToPs(trigger);
      ev->timer_armed = true;
      ev->timer_period_ps = 0;
      // An overflowing sum is capped one below UINT64_MAX, because next_timer_due uses that value
      // for no armed timer.
      ev->timer_due_ps = delay > UINT64_MAX - now ? UINT64_MAX - 1 : now + delay;
      break;
    }
    case TimerPeriodic: {
      const uint64_t period = trigger == 0 ? kTimerTickPs : Ticks100nsToPs(trigger);
      ev->timer_armed = true;
      // A zero trigger becomes one tick here too, which keeps the period nonzero: SignalDueTimers
      // divides by it and reads 0 as a one-shot timer.
      ev->timer_period_ps = period;
      ev->timer_due_ps = period > UINT64_MAX - now ? UINT64_MAX - 1 : now + period;
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  RecomputeNextTimer();
  return EFI_SUCCESS;
}

// Rescans all events, so it must run after any change to an armed flag or due time.
void Impl::RecomputeNextTimer() {
  next_timer_due = UINT64_MAX;
  for (const EventRec &ev : events)
    if (ev.timer_armed && !ev.closed) next_timer_due = std::min(next_timer_due, ev.timer_due_ps);
}

void Impl::ServiceTimers() {
  if (ctx.clock.Now() < next_timer_due) return;
  // At TPL_HIGH_LEVEL all due timers are signalled before the first notify runs.
  TplSection section(*this, TPL_HIGH_LEVEL);
  SignalDueTimers();
}

void Impl::SignalDueTimers() {
  const uint64_t now = ctx.clock.Now();
  std::vector<EventRec *> due;
  for (EventRec &ev : events)
    if (ev.timer_armed && !ev.closed && ev.timer_due_ps <= now) due.push_back(&ev);
  // Earlier deadlines are signalled first, and timers due at the same time keep their order in the
  // event list.
  std::stable_sort(due.begin(), due.end(),
                   [](const EventRec *a, const EventRec *b) { return a->timer_due_ps < b->timer_due_ps; });
  for (EventRec *ev : due) {
    if (ev->timer_period_ps == 0) {
      ev->timer_armed = false;
    } else {
      // Steps past all missed periods with a single signal and stays on the original grid. Due at
      // 100 with period 50 and now at 230, missed is 130 / 50 + 1 = 3, so the next expiry is 250.
      const uint64_t missed = (now - ev->timer_due_ps) / ev->timer_period_ps + 1;
      ev->timer_due_ps += missed * ev->timer_period_ps;
    }
    SignalOne(ev);
  }
  RecomputeNextTimer();
}

EFI_STATUS Impl::WaitForEvent(UINTN count, EFI_EVENT *list, UINTN *index) {
  if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (unsigned expiries = 0;; ++expiries) {
    for (UINTN i = 0; i < count; ++i) {
      const EFI_STATUS s = CheckEvent(list[i]);
      // An error ends the wait as success does, with the index of the event that caused it.
      if (s != EFI_NOT_READY) {
        *index = i;
        return s;
      }
    }
    // The state can only change through a timer here, so with none armed the wait could not end.
    if (next_timer_due == UINT64_MAX || expiries >= kWaitExpiryLimit) {
      ctx.Diagnose("wait-forever", fmt::format("WaitForEvent on {} event(s) that nothing can signal: the board "
                                               "would hang here",
                                               count));
      return EFI_UNSUPPORTED;
    }
    const uint64_t now = ctx.clock.Now();
    // Jumps straight to the next expiry rather than polling; ServiceTimers then signals what is
    // due and lets its notifies run.
    if (next_timer_due > now) ctx.clock.Advance(next_timer_due - now);
    ServiceTimers();
  }
}

// Does not lower the TPL and leaves the processor's interrupt state alone, unlike RaiseTpl.
EFI_TPL Impl::RaiseInternal(EFI_TPL to) {
  const EFI_TPL old = tpl;
  if (to > tpl) tpl = to;
  return old;
}

void Impl::RestoreInternal(EFI_TPL old_tpl) {
  for (;;) {
    // Keeps the pending bits above old_tpl: for 4, (2 << 4) - 1 = 0x1F clears bits 0 to 4. The
    // mask is read anew each round because a notify may queue others.
    const uint32_t above = old_tpl >= 31 ? 0 : pending_mask & ~((2u << old_tpl) - 1u);
    if (above == 0) break;
    // Picks the highest pending level: with TPL 8 and 16 waiting the mask is 0x10100, which has 15
    // leading zeros, so 31 - 15 = 16.
    const EFI_TPL level = 31 - std::countl_zero(above);
    tpl = level;
    DispatchQueue(level);
  }
  tpl = old_tpl;
}

void Impl::DispatchQueue(EFI_TPL level) {
  auto &q = queues[level];
  while (!q.empty()) {
    EventRec *ev = q.front();
    q.pop_front();
    // Cleared before the notify runs, since the notify may itself raise and restore the TPL, and
    // that nested RestoreInternal must not find a bit for an empty queue.
    if (q.empty()) pending_mask &= ~(1u << level);
    ev->queued = false;
    // Also done before the call, so the notify can signal its own event again and be queued for
    // another run.
    if (ev->type & EVT_NOTIFY_SIGNAL) ev->signaled = false;
    if (ev->closed) continue;
    // Set again for each notify, as the one before may have left a different TPL.
    tpl = level;
    SpanScope span(ctx.trace, ctx.trace.Enabled() ? NotifySpanName(ev) : std::string(), "notify");
    guest::Call(reinterpret_cast<const void *>(ev->fn), [ev] { ev->fn(ev, ev->context); });
  }
}

bool BootServicesModel::TimerTickDue() const {
  const Impl &m = *impl_;
  return m.ctx.clock.Now() >= m.next_timer_due && m.tpl < TPL_HIGH_LEVEL && !m.exited;
}

// Returns a reference to the live field, so a caller that keeps it sees each new deadline; it is
// valid as long as the model.
const uint64_t &BootServicesModel::NextTimerDue() const { return impl_->next_timer_due; }

void BootServicesModel::TimerTick() {
  Impl &m = *impl_;
  const EFI_TPL old = m.RaiseInternal(TPL_HIGH_LEVEL);
  m.SignalDueTimers();
  // Placed between the signalling and RestoreInternal, so the notifies run with interrupts
  // enabled.
  if (m.processor.set_interrupts) m.processor.set_interrupts(true);
  m.RestoreInternal(old);
}

void BootServicesModel::AttachProcessor(ProcessorLink link) { impl_->processor = std::move(link); }

EFI_TPL Impl::RaiseTpl(EFI_TPL new_tpl) {
  const EFI_TPL old = tpl;
  if (new_tpl > TPL_HIGH_LEVEL) {
    ctx.Diagnose("invalid-tpl", fmt::format("RaiseTPL({}) above TPL_HIGH_LEVEL; the TPL stays {}", new_tpl, tpl));
    return old;
  }
  if (new_tpl < tpl) {
    ctx.Diagnose("raise-tpl-lower", fmt::format("RaiseTPL({}) below the current TPL {}; the TPL stays", new_tpl, tpl));
    return old;
  }
  // Interrupts go off only when the TPL crosses into TPL_HIGH_LEVEL, not on a repeated raise at
  // that level.
  if (new_tpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL && processor.set_interrupts) processor.set_interrupts(false);
  tpl = new_tpl;
  return old;
}

void Impl::RestoreTpl(EFI_TPL old_tpl) {
  if (old_tpl > tpl) {
    ctx.Diagnose("restore-tpl-higher",
                 fmt::format("RestoreTPL({}) above the current TPL {}; the TPL stays", old_tpl, tpl));
    return;
  }
  // Worked out before RestoreInternal overwrites tpl, as it is needed again afterwards.
  const bool enable = tpl >= TPL_HIGH_LEVEL && old_tpl < TPL_HIGH_LEVEL;
  // Interrupts come back on before the notifies below TPL_HIGH_LEVEL run.
  if (enable && processor.set_interrupts) processor.set_interrupts(true);
  RestoreInternal(old_tpl);
  // Comes after the notifies, when the TPL is already back at old_tpl.
  if (enable && processor.interrupt_point) processor.interrupt_point();
}

std::string Impl::NotifySpanName(const EventRec *ev) const {
  // "E3 [name ]GROUP,PROTOCOL,..." made in one string: a known GUID's name is appended as it is
  // kept, with no copy of its own.
  const auto append_guid = [](std::string &to, const EFI_GUID &guid) {
    if (const auto known = KnownGuidName(guid)) {
      to += *known;
    } else {
      to += GuidText(guid);
    }
  };
  std::string name = EventText(const_cast<EventRec *>(ev));
  // The saved lengths mark where each part of the name starts, so unused separators can be cut off
  // at the end without building another string.
  const size_t self = name.size();
  name += ' ';
  if (ev->platform) name += ev->name;
  const size_t list = name.size();
  if (ev->platform) name += ' ';
  const size_t first = name.size();
  if (ev->group) append_guid(name, *ev->group);
  for (const NotifyRec &n : notify_store)
    if (n.alive && n.event == ev) {
      if (name.size() > first) name += ',';
      append_guid(name, n.protocol->guid);
    }
  if (name.size() == first) {
    // No group or notified protocol: a platform event shows its name alone, if it has one.
    name.resize(list);
    // Drops the separator when no name followed it: "E3 " becomes "E3", while a platform event
    // named Tick stays "E3 Tick".
    if (name.size() == self + 1) name.resize(self);
  }
  return name;
}

}  // namespace sim
