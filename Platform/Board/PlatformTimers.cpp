/*
 * Arms one event per configured timer at machine start and reacts when its notify runs. Each
 * event's callback is bound to its own timer entry, where it stores the virtual time and the
 * interaction that came before. It then traces the notify and runs the configured scenario step,
 * if there is one.
 */
#include "Board/PlatformTimers.h"

#include <fmt/format.h>

#include "Board/Machine.h"
#include "Board/Scenario.h"

namespace sim {

namespace {

// SetTimer counts in 100 ns units: a due_ps of 300'000'000 (300 us) divides to 3000.
constexpr uint64_t kPsPer100ns = 100'000;

// "port.In32 port=0x1808": what the notify interrupted, as the trace has it.
std::string LastInteraction(const Trace &trace) {
  const auto &records = trace.Records();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->Is(event::kTimerInterrupt)) continue;
    std::string text = fmt::format("{}.{}", it->channel, it->op);
    if (auto port = it->U("port")) text += fmt::format(" port=0x{:X}", *port);
    return text;
  }
  return "nothing";
}

}  // namespace

PlatformTimers::PlatformTimers(Machine &machine, const std::vector<PlatformTimerConfig> &timers) : machine_(machine) {
  BootServicesModel &boot = machine.BootServices();
  timers_.reserve(timers.size());
  for (const PlatformTimerConfig &config : timers) {
    Timer &t = timers_.emplace_back();
    t.config = config;
    t.event = boot.PlatformCreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, config.tpl, fmt::format("timer {}", config.name),
                                       [this, &t] { Notify(t); });
    // Armed at machine start (virtual time 0): relative is absolute.
    boot.PlatformSetTimer(t.event, TimerRelative, config.due_ps / kPsPer100ns);
  }
}

void PlatformTimers::Notify(Timer &t) {
  Context &ctx = machine_.Ctx();
  // The trace is searched before this notify is recorded; afterwards the search from the end would
  // find the notify's own record.
  t.runs.push_back(Run{ctx.clock.Now(), LastInteraction(ctx.trace)});
  ctx.trace.Record(event::kTimerNotify, {{"timer", t.config.name}, {"tpl", uint64_t{t.config.tpl}}});
  if (!t.config.step) return;
  const ScenarioAction *action = FindScenarioAction(t.config.step->action);
  if (action != nullptr) action->run(machine_, *t.config.step);
}

}  // namespace sim
