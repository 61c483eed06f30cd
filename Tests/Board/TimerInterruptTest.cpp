// Timer interrupts at preemption points: a due timer's notify runs after the hardware access at
// which its time has come, in the middle of a polling loop, while IF is set and the TPL is below
// the notify's; a CLI section or a raised TPL holds it until the section or the TPL ends.
#include <gtest/gtest.h>

#include <memory>

#include "Board/Machine.h"
#include "Hardware/Hardware.h"
#include "Library/HardwareAccessLib.h"

namespace sim {
namespace {

constexpr uint16_t kPollPort = 0x80;   // any port: each access costs virtual time
constexpr int kPolls = 40;
constexpr uint64_t kDue100ns = 50;     // 5 us after the machine starts

struct Seen {
  int runs = 0;
  int at_poll = -1;  // the loop's index when the notify ran
  bool interrupts = false;
  EFI_TPL tpl = 0;
};

class TimerInterrupt : public ::testing::Test {
 protected:
  TimerInterrupt() { Fresh(); }

  void Fresh() {
    m.reset();
    m = std::make_unique<Machine>(board);
    seen = {};
  }

  // A timer of another module, due at 5 us, whose notify notes where the loop was.
  void Arm(EFI_TPL notify_tpl) {
    BootServicesModel &boot = m->BootServices();
    EFI_EVENT ev = boot.PlatformCreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, notify_tpl, "test timer", [this] {
      ++seen.runs;
      seen.at_poll = poll;
      seen.interrupts = m->Hw().cpu.InterruptsEnabled();
      seen.tpl = m->BootServices().CurrentTpl();
    });
    ASSERT_EQ(boot.PlatformSetTimer(ev, TimerRelative, kDue100ns), EFI_SUCCESS);
  }

  // A polling loop of port reads that runs well past the due time.
  void Poll() {
    for (poll = 0; poll < kPolls; ++poll) (void)PortIn32(kPollPort);
  }

  // The first poll whose access ends at or after the due time.
  int FirstPollAfterDue() {
    int i = 0;
    for (const auto *r : m->Ctx().trace.Select("port", "In32")) {
      if (r->time_ps >= kDue100ns * 100'000) return i;
      ++i;
    }
    return -1;
  }

  BoardConfig board;
  std::unique_ptr<Machine> m;
  Seen seen;
  int poll = -1;
};

TEST_F(TimerInterrupt, WhereTheNotifyRuns) {
  enum class Guard { None, Cli, Tpl };
  const struct {
    const char *name;
    Guard guard;
    EFI_TPL guard_tpl;   // for Guard::Tpl: the TPL the loop runs at
    EFI_TPL notify_tpl;
    bool in_loop;        // ran inside the loop (else at the end of the guard)
  } cases[] = {
      {"interrupts on, TPL below the notify's", Guard::None, 0, TPL_CALLBACK, true},
      {"notify at TPL_NOTIFY, loop at TPL_CALLBACK", Guard::Tpl, TPL_CALLBACK, TPL_NOTIFY, true},
      {"inside CLI", Guard::Cli, 0, TPL_CALLBACK, false},
      {"loop at the notify's TPL", Guard::Tpl, TPL_CALLBACK, TPL_CALLBACK, false},
      {"loop above the notify's TPL", Guard::Tpl, TPL_NOTIFY, TPL_CALLBACK, false},
      {"loop at TPL_HIGH_LEVEL", Guard::Tpl, TPL_HIGH_LEVEL, TPL_NOTIFY, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Arm(c.notify_tpl);
    EFI_BOOT_SERVICES *bs = m->BootServices().Table();
    EFI_TPL old = 0;
    if (c.guard == Guard::Cli) InterruptsDisable();
    if (c.guard == Guard::Tpl) old = bs->RaiseTPL(c.guard_tpl);
    Poll();
    EXPECT_EQ(seen.runs, c.in_loop ? 1 : 0) << "while the loop runs";
    if (c.guard == Guard::Cli) InterruptsEnable();
    if (c.guard == Guard::Tpl) bs->RestoreTPL(old);
    EXPECT_EQ(seen.runs, 1) << "once the guard ends";
    EXPECT_EQ(seen.at_poll, c.in_loop ? FirstPollAfterDue() : kPolls);
    EXPECT_TRUE(seen.interrupts) << "a notify below TPL_HIGH_LEVEL runs with interrupts on";
    EXPECT_EQ(seen.tpl, c.notify_tpl);
    EXPECT_TRUE(m->Hw().cpu.InterruptsEnabled());
    EXPECT_EQ(m->BootServices().CurrentTpl(), static_cast<EFI_TPL>(c.guard == Guard::Tpl ? old : TPL_APPLICATION));
    EXPECT_EQ(m->Ctx().trace.Select(sim::event::kTimerInterrupt).size(), 1u);
    EXPECT_TRUE(m->Ctx().diags.Empty());
  }
}

TEST_F(TimerInterrupt, RaiseToHighLevelTurnsInterruptsOffAndRestoreTurnsThemOn) {
  EFI_BOOT_SERVICES *bs = m->BootServices().Table();
  ASSERT_TRUE(InterruptsEnabled());
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_TRUE(InterruptsEnabled()) << "below TPL_HIGH_LEVEL the interrupt flag stays";
  const EFI_TPL notify = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_FALSE(InterruptsEnabled());
  bs->RestoreTPL(notify);
  EXPECT_TRUE(InterruptsEnabled());
  bs->RestoreTPL(old);
  // The driver's own CLI is not undone by TPL changes below TPL_HIGH_LEVEL.
  InterruptsDisable();
  bs->RestoreTPL(bs->RaiseTPL(TPL_CALLBACK));
  EXPECT_FALSE(InterruptsEnabled());
  InterruptsEnable();
}

TEST_F(TimerInterrupt, NothingDueDoesNothing) {
  Poll();
  EXPECT_TRUE(m->Ctx().trace.Select(sim::event::kTimerInterrupt).empty());
  EXPECT_FALSE(m->Hw().cpu.TimerInterruptDeliverable());
  EXPECT_EQ(m->Hw().cpu.TimerInterrupts(), 0u);
}

// Image mode replaces the deliverer: it is asked at the preemption point, delivers later from
// ordinary code, and the trace is the same as when the interrupt is taken on the spot.
TEST_F(TimerInterrupt, AReplacedDelivererSeesTheSameInterrupt) {
  Arm(TPL_CALLBACK);
  Poll();
  const auto direct = m->Ctx().trace.Records();

  Fresh();
  Arm(TPL_CALLBACK);
  int asked = 0;
  Cpu &cpu = m->Hw().cpu;
  cpu.SetTimerInterruptDeliverer([&] {
    ++asked;
    EXPECT_TRUE(cpu.TimerInterruptDeliverable());
    cpu.DeliverTimerInterrupt();
  });
  Poll();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(seen.runs, 1);
  const auto &replaced = m->Ctx().trace.Records();
  ASSERT_EQ(replaced.size(), direct.size());
  for (size_t i = 0; i < direct.size(); ++i) EXPECT_EQ(replaced[i].ToString(), direct[i].ToString()) << i;
}

}  // namespace
}  // namespace sim
