// Events, groups, timers and TPL dispatch as the driver relies on them.
#include "BootServicesFixture.h"

namespace sim::test {
namespace {

using Events = BootServicesTest;

// Drives the event, timer and TPL calls of the boot services model through its EFI table. A Probe
// is passed as the notify context and records how often it ran, at which TPL and in what order, so
// the shared log shows the dispatch order. Raising the TPL holds signalled events back as pending,
// and restoring it releases them. Probes must outlive any dispatch of their events, because an
// event keeps only the probe's address.
TEST_F(Events, CreateEventChecksItsArguments) {
  struct Case {
    const char *what;
    UINT32 type;
    EFI_TPL tpl;
    bool with_fn;
    EFI_STATUS want;
  };
  // A notify TPL must lie above TPL_APPLICATION and no higher than TPL_HIGH_LEVEL, so 31 is
  // accepted and 32 is not. A type without a notify bit needs no function, which is why the plain
  // event passes with a null one.
  const Case cases[] = {
      {"plain event", 0, 0, false, EFI_SUCCESS},
      {"signal at callback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {"wait at notify", EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
      {"timer with signal", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {"exit boot services", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, EFI_SUCCESS},
      {"signal without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {"signal and wait", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {"notify at application", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {"notify at high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_SUCCESS},
      {"notify above high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
      {"unknown type bit", 0x00000400, 0, false, EFI_INVALID_PARAMETER},
  };
  Probe p{"p"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EFI_EVENT ev = nullptr;
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.with_fn ? ProbeNotify : nullptr, &p, &ev), c.want);
    // The handle is reset for each case, so this also checks that a refused call does not hand one
    // out.
    EXPECT_EQ(ev != nullptr, c.want == EFI_SUCCESS);
  }
  EFI_EVENT ev = nullptr;
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The legacy group types cannot be combined with a named group.
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ProbeNotify, &p, &kGroup, &ev),
            EFI_INVALID_PARAMETER);
  // Six rows of the table expect success; the refused calls must not leave an event open.
  EXPECT_EQ(model.OpenEventCount(), 6u);
  // A notify TPL outside the rules is misuse, not only a refused call.
  EXPECT_EQ(Diags("tpl-restriction"), 2u);
}

TEST_F(Events, SignalAtApplicationRunsTheNotifyBeforeReturning) {
  Probe p{"callback"};
  EFI_EVENT ev = SignalEvent(TPL_CALLBACK, p);
  EXPECT_EQ(model.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // TPL_CALLBACK is above the current level, so the notify is dispatched inside this call.
  ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.tpl_seen, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(model.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // One span per dispatch.
  size_t notify_spans = 0;
  // The comparison adds 1 for a notify span and 0 for any other.
  for (const auto &s : ctx.trace.Spans()) notify_spans += s.category == "notify";
  EXPECT_EQ(notify_spans, 1u);
  // The SignalEvent record comes first; what the notify did is nested after it.
  auto ops = ctx.trace.Ops("boot");
  auto it = std::find(ops.begin(), ops.end(), "SignalEvent");
  ASSERT_NE(it, ops.end());
  // RaiseTPL is the first boot service that ProbeNotify calls, so it must directly follow the
  // SignalEvent record.
  EXPECT_EQ(*(it + 1), "RaiseTPL");
  EXPECT_EQ(LastBoot("SignalEvent")->U("status"), EFI_SUCCESS);
}

// The timeline is the trace's: with the trace off a notify keeps no span, and a record kept
// inside it is nested as deep as with the trace on (its depth counts the open platform spans).
TEST_F(Events, WithTheTraceOffANotifyKeepsNoSpanAndItsRecordsTheirDepth) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "trace on" : "trace off");
    ctx.trace.Clear();
    ctx.trace.Enable(on);
    ctx.trace.KeepWhenOff({{"boot", "RaiseTPL"}});
    Probe p{"p"};
    EFI_EVENT ev = SignalEvent(TPL_CALLBACK, p);
    ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
    ASSERT_EQ(p.runs, 1);
    EXPECT_EQ(ctx.trace.Spans().size(), on ? 1u : 0u);
    EXPECT_EQ(ctx.trace.OpenSpans(), 0u);
    const TraceRecord *raise = LastBoot("RaiseTPL");
    ASSERT_NE(raise, nullptr);
    EXPECT_EQ(raise->depth, 1);
  }
}

// A notify's span names its event, then its group and the protocols it is registered for, in
// that order, a GUID without a known name in its text form.
TEST_F(Events, ANotifysSpanNamesItsEventGroupAndWatchedProtocols) {
  struct Case {
    const char *what;
    const EFI_GUID *group;
    std::vector<const EFI_GUID *> watched;
    const char *after_event;  // the name past the event's own "E<n>"
  };
  const Case cases[] = {
      {"plain event", nullptr, {}, ""},
      {"group", &kGroup, {}, " 11111111-2222-3333-4444-555555555503"},
      {"two protocols", nullptr, {&kProtoA, &kProtoB},
       " 11111111-2222-3333-4444-555555555501,11111111-2222-3333-4444-555555555502"},
      {"group and protocol", &kGroup, {&kProtoA},
       " 11111111-2222-3333-4444-555555555503,11111111-2222-3333-4444-555555555501"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ctx.trace.Clear();
    Probe p{"p"};
    EFI_EVENT ev = SignalEvent(TPL_CALLBACK, p, c.group);
    for (const EFI_GUID *g : c.watched) {
      VOID *reg = nullptr;
      ASSERT_EQ(bs->RegisterProtocolNotify(G(*g), ev, &reg), EFI_SUCCESS);
    }
    ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
    std::vector<std::string> names;
    for (const auto &s : ctx.trace.Spans())
      if (s.category == "notify") names.push_back(s.name);
    ASSERT_EQ(names.size(), 1u);
    const std::string &name = names[0];
    const size_t event_end = std::min(name.find(' '), name.size());
    EXPECT_EQ(name[0], 'E');
    EXPECT_EQ(name.substr(event_end), c.after_event);
    // Closed, so the next case's group has no other member to signal.
    ASSERT_EQ(bs->CloseEvent(ev), EFI_SUCCESS);
  }
}

TEST_F(Events, RestoreDispatchesHigherTplFirstThenInSignalOrder) {
  Probe a{"A callback"}, b{"B notify"}, c{"C callback"}, d{"D notify"};
  EFI_EVENT ea = SignalEvent(TPL_CALLBACK, a), eb = SignalEvent(TPL_NOTIFY, b), ec = SignalEvent(TPL_CALLBACK, c),
            ed = SignalEvent(TPL_NOTIFY, d);
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, static_cast<EFI_TPL>(TPL_APPLICATION));
  // At TPL_HIGH_LEVEL none of these can be dispatched, so all four queue up in the order A, B, C,
  // D.
  for (EFI_EVENT e : {ea, eb, ec, ed}) ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(ea), EFI_SUCCESS);  // already pending: still runs once
  EXPECT_TRUE(log.empty());
  // Down to TPL_CALLBACK: only the notify-level ones may run.
  bs->RestoreTPL(TPL_CALLBACK);
  // An event runs only when its TPL is above the current one, so A and C stay pending at
  // TPL_CALLBACK.
  EXPECT_EQ(log, (std::vector<std::string>{"B notify", "D notify"}));
  EXPECT_EQ(b.tpl_seen, static_cast<EFI_TPL>(TPL_NOTIFY));
  bs->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"B notify", "D notify", "A callback", "C callback"}));
  EXPECT_EQ(a.runs, 1);
}

TEST_F(Events, ANotifyThatSignalsAnotherEvent) {
  Probe inner_high{"inner notify"}, inner_same{"inner callback"}, outer{"outer"};
  EFI_EVENT high = SignalEvent(TPL_NOTIFY, inner_high), same = SignalEvent(TPL_CALLBACK, inner_same);
  // ProbeNotify logs the name before it runs the action, so "outer" comes first. The outer notify
  // runs at TPL_CALLBACK, which holds back an event of the same level but lets a TPL_NOTIFY one
  // interrupt it.
  outer.action = [&](Probe &p) {
    p.bs->SignalEvent(same);  // same TPL: waits until the outer returns
    p.bs->SignalEvent(high);  // higher TPL: runs at once
    p.log->push_back("outer done");
  };
  EFI_EVENT ev = SignalEvent(TPL_CALLBACK, outer);
  ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner notify", "outer done", "inner callback"}));
}

TEST_F(Events, SignallingAGroupMemberSignalsTheGroup) {
  Probe a{"A"}, b{"B"}, lone{"lone"};
  EFI_EVENT ea = SignalEvent(TPL_CALLBACK, a, &kGroup);
  EFI_EVENT eb = SignalEvent(TPL_NOTIFY, b, &kGroup);
  SignalEvent(TPL_CALLBACK, lone);
  ASSERT_EQ(bs->SignalEvent(ea), EFI_SUCCESS);
  // Only A's event was signalled directly, yet B runs first: the whole group becomes pending and
  // TPL_NOTIFY is served before TPL_CALLBACK.
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));
  ASSERT_EQ(bs->CloseEvent(eb), EFI_SUCCESS);
  model.PlatformSignalEventGroup(&kGroup);
  // Closing B's event took it out of the group, so this signal adds only A.
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A", "A"}));
  EXPECT_EQ(lone.runs, 0);
}

TEST_F(Events, ClosingCancelsAndMisuseIsDiagnosed) {
  Probe p{"p"};
  EFI_EVENT ev = SignalEvent(TPL_CALLBACK, p);
  // Keeps the callback-level event pending, so that it can be closed before it runs.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(ev);
  ASSERT_EQ(bs->CloseEvent(ev), EFI_SUCCESS);  // pending, then closed: never runs
  bs->RestoreTPL(old);
  EXPECT_EQ(p.runs, 0);
  // Closing a pending event is allowed and must not be reported; the misuse starts with the second
  // close.
  EXPECT_TRUE(ctx.diags.Empty());

  EXPECT_EQ(bs->CloseEvent(ev), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Diags("event-closed-twice"), 1u);
  EXPECT_EQ(bs->SignalEvent(ev), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Diags("signal-closed-event"), 1u);
  EXPECT_EQ(model.OpenEventCount(), 0u);
}

TEST_F(Events, TplMisuseIsDiagnosedAndIgnored) {
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  // Asking for a lower level returns the current TPL and changes nothing apart from the
  // diagnostic.
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(Diags("raise-tpl-lower"), 1u);
  EXPECT_EQ(model.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  bs->RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Diags("restore-tpl-higher"), 1u);
  EXPECT_EQ(model.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  bs->RestoreTPL(old);
  EXPECT_EQ(model.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // Memory services above TPL_NOTIFY break the TPL rules.
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  VOID *buffer = nullptr;
  // The allocation still succeeds; breaking the TPL rule only adds a diagnostic.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(Diags("tpl-restriction"), 1u);
  bs->RestoreTPL(old);
  model.FinalChecks();
  // The level is back at TPL_APPLICATION by now, so the final check has nothing to report.
  EXPECT_EQ(Diags("tpl-not-restored"), 0u);
}

TEST_F(Events, CheckEventOnWaitAndPlainEvents) {
  EFI_EVENT plain = nullptr, wait = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);  // the check cleared it

  // A wait event's notify runs on each check until it signals the event itself.
  Probe p{"wait"};
  p.bs = bs;
  // Captures wait by reference because the event is created only after this lambda. The first
  // check runs the notify without a signal and gives EFI_NOT_READY; the second run signals the
  // event, so that check succeeds.
  p.action = [&](Probe &self) {
    if (self.runs == 2) self.bs->SignalEvent(wait);
  };
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, ProbeNotify, &p, &wait), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(p.runs, 2);

  Probe s{"signal"};
  // An event whose notify runs on signal cannot be polled, so the check refuses it.
  EXPECT_EQ(bs->CheckEvent(SignalEvent(TPL_CALLBACK, s)), EFI_INVALID_PARAMETER);
}

TEST_F(Events, TimersRunOnTheVirtualClock) {
  Probe p{"tick"};
  p.bs = bs;
  p.log = &log;
  EFI_EVENT periodic = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &p, &periodic), EFI_SUCCESS);
  // SetTimer counts in units of 100 ns and Stall in microseconds. The 3'500 us stall passes the
  // ticks at 1, 2 and 3 ms, hence three runs.
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 10'000), EFI_SUCCESS);  // 1 ms
  ASSERT_EQ(bs->Stall(3'500), EFI_SUCCESS);
  EXPECT_EQ(p.runs, 3);
  // The clock counts picoseconds: 3.5 ms is 3'500'000'000.
  EXPECT_EQ(ctx.clock.Now(), 3'500'000'000ull);
  ASSERT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  bs->Stall(5'000);
  EXPECT_EQ(p.runs, 3);

  // WaitForEvent lets time pass until the timer fires.
  EFI_EVENT one_shot = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &one_shot), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(one_shot, TimerRelative, 20'000), EFI_SUCCESS);  // 2 ms
  const uint64_t start = ctx.clock.Now();
  // Starts at a value the call cannot return for a list of one, so the 0 below must have been
  // written by it.
  UINTN index = 9;
  EFI_EVENT list[] = {one_shot};
  ASSERT_EQ(bs->WaitForEvent(1, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(ctx.clock.Now() - start, 2'000'000'000ull);
  // Nothing left that could signal it: a board would hang; the model says so.
  EXPECT_EQ(bs->WaitForEvent(1, list, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(Diags("wait-forever"), 1u);
  EXPECT_EQ(bs->SetTimer(SignalEvent(TPL_CALLBACK, p), TimerRelative, 1), EFI_INVALID_PARAMETER);  // not a timer
}

TEST_F(Events, ExitBootServicesSignalsTheGroupThenEndsBootServices) {
  Probe legacy{"legacy"}, grouped{"grouped"}, other{"other"};
  legacy.bs = grouped.bs = bs;
  legacy.log = grouped.log = other.log = &log;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ProbeNotify, &legacy, &ev), EFI_SUCCESS);
  // The handle variable is reused since the earlier event is reached through its group, not
  // through its handle.
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &grouped, &gEfiEventExitBootServicesGuid, &ev),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &other, &gEfiEventVirtualAddressChangeGuid, &ev),
            EFI_SUCCESS);
  ASSERT_EQ(model.PlatformExitBootServices(), EFI_SUCCESS);
  // The legacy event type joins the same group as the named GUID. The grouped notify was created
  // later but has the higher TPL, so it runs first; the address change event belongs to another
  // group and stays silent.
  EXPECT_EQ(log, (std::vector<std::string>{"grouped", "legacy"}));
  EXPECT_TRUE(ctx.diags.Empty());  // the notifies still had boot services
  EXPECT_TRUE(model.BootServicesExited());

  VOID *buffer = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &buffer), EFI_UNSUPPORTED);
  // This is the last event created and it was never closed, so the refusal comes from the exit and
  // not from a bad handle.
  EXPECT_EQ(bs->SignalEvent(ev), EFI_UNSUPPORTED);
  // One for the allocation and one for the signal.
  EXPECT_EQ(Diags("boot-service-after-exit"), 2u);
  EXPECT_EQ(LastBoot("AllocatePool")->U("status"), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace sim::test
