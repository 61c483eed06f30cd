// Timers of other firmware modules, armed when the platform starts (board key [[timer]]): each
// is an EVT_TIMER | EVT_NOTIFY_SIGNAL event that comes due at a virtual time and whose notify,
// at its own TPL, runs a scenario action (or nothing). Its notify runs where a timer interrupt
// reaches the processor: at a preemption point after a hardware access, while IF is set and the
// TPL is below the notify's, or at a boot-service call.
//
// Board keys:
//   [[timer]]
//     name = "registry"            fact keys: timer.<name>.runs, .ran_at_ns, .after
//     due_ns = 300000              virtual time it comes due (a nonzero multiple of 100 ns)
//     tpl = 8                      its notify TPL, above 4 and at most 31 (default TPL_CALLBACK)
//     action = "install-registry"  optional: the scenario action its notify runs, with that
//                                  action's arguments as further keys
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Board/BoardConfig.h"

namespace sim {

class Machine;
class TomlSection;

class PlatformTimers {
 public:
  struct Run {
    uint64_t time_ps = 0;
    std::string after;  // the last interaction before the notify: "port.In32 port=0x1808"
  };
  struct Timer {
    PlatformTimerConfig config;
    EFI_EVENT event = nullptr;
    std::vector<Run> runs;
  };

  // Creates and arms the board's timers.
  PlatformTimers(Machine &machine, const std::vector<PlatformTimerConfig> &timers);
  PlatformTimers(const PlatformTimers &) = delete;
  PlatformTimers &operator=(const PlatformTimers &) = delete;

  const std::vector<Timer> &Timers() const { return timers_; }

 private:
  void Notify(Timer &timer);

  Machine &machine_;
  // Sized once for the board's timers, so a notify's reference to its timer holds; a board
  // without timers allocates nothing (an empty deque would, twice).
  std::vector<Timer> timers_;
};

}  // namespace sim
