// TscFrequencyMeasure against the hardware model: the ACPI decode it sets up, the timer port it
// reads, the window it waits for, the value it returns, and how it gives up on a dead timer.
#include <gtest/gtest.h>

#include <cstdio>

#include "HardwareModel/HardwareTestRig.h"
#include "Library/TscFrequencyLib.h"

namespace sim {
namespace {

using test::HardwareLines;
using test::HardwareRig;

constexpr uint32_t kMask = 0xFFFFFF;

// What one measurement did, read back from the trace.
struct Measurement {
  uint64_t result = 0;
  std::vector<uint16_t> timer_ports;  // port of every 32-bit port read
  std::vector<uint32_t> readings;     // their values
  std::vector<uint64_t> tsc;          // every RDTSC
  std::vector<std::string> config_data;  // accesses to CONFIG_DATA, in order
  std::vector<std::string> ops;          // port/cpu ops from the first timer read on
};

Measurement Measure(HardwareRig &rig) {
  Measurement m;
  m.result = TscFrequencyMeasure();
  bool timing = false;
  for (const auto &r : rig.ctx.trace.Records()) {
    if (r.channel == "port" && r.op == "In32" && *r.U("port") != 0xCF8) {
      m.timer_ports.push_back(static_cast<uint16_t>(*r.U("port")));
      m.readings.push_back(static_cast<uint32_t>(*r.U("value")));
      timing = true;
    }
    if (r.Is(sim::event::kRdtsc)) m.tsc.push_back(*r.U("value"));
    if (r.channel == "port" && *r.U("port") >= 0xCFC && *r.U("port") <= 0xCFF)
      m.config_data.push_back(test::HardwareLine(r));
    if (timing && (r.channel == "port" || r.channel == "cpu")) m.ops.emplace_back(r.op);
  }
  return m;
}

HardwareConfig AcpiDecoded(uint16_t pmbase) {
  HardwareConfig cfg;
  cfg.lpc.pmbase = pmbase;
  cfg.lpc.acpi_cntl = 0x80;
  return cfg;
}

TEST(TscMeasureTest, AcpiDecodeAlreadyOnLeavesPmbaseAndReadsPmbasePlus8) {
  HardwareRig rig(AcpiDecoded(0x0401));
  Measurement m = Measure(rig);
  EXPECT_EQ(m.config_data, (std::vector<std::string>{"In8 CFC -> 80", "In16 CFC -> 401"}))
      << "ACPI_CNTL read, PMBASE read back; nothing written";
  ASSERT_FALSE(m.timer_ports.empty());
  for (uint16_t port : m.timer_ports) EXPECT_EQ(port, 0x0408);
  EXPECT_EQ(rig.hw.lpc.Pmbase(), 0x0401);
}

TEST(TscMeasureTest, AcpiDecodeOffProgramsPmbaseBeforeSettingAcpiEn) {
  HardwareRig rig;  // default board: PMBASE 0x0401, ACPI_EN clear
  Measurement m = Measure(rig);
  EXPECT_EQ(m.config_data, (std::vector<std::string>{"In8 CFC -> 0", "Out16 CFC <- 1800", "In8 CFC -> 0",
                                                     "Out8 CFC <- 80", "In16 CFC -> 1801"}));
  ASSERT_FALSE(m.timer_ports.empty());
  for (uint16_t port : m.timer_ports) EXPECT_EQ(port, 0x1808);
  EXPECT_EQ(rig.hw.lpc.AcpiCntl(), 0x80);
  EXPECT_EQ(rig.hw.lpc.Pmbase(), 0x1801);
  EXPECT_NE(m.result, 0u);
}

// With a loop iteration (one port read and one PAUSE, 140 ns) shorter than a timer tick
// (279 ns) the wait sees every counter value, so the exit reading is exactly Start + 3580.
HardwareConfig FineGrained(uint32_t pm_start) {
  HardwareConfig cfg = AcpiDecoded(0x0401);
  cfg.timing.port_io_ps = 100'000;
  cfg.timing.pause_ps = 40'000;
  cfg.pm_timer.start = pm_start;
  return cfg;
}

// The counter's value at virtual time 0 that makes the first timer read return `start`.
uint32_t StartGiving(uint32_t start) {
  HardwareRig probe(FineGrained(0));
  Measurement m = Measure(probe);
  return (start - m.readings.front()) & kMask;
}

class TscWindowTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TscWindowTest, EndsOnTheFirstReadingAtLeast3580TicksPastStart) {
  const uint32_t start = GetParam();
  HardwareRig rig(FineGrained(StartGiving(start)));
  Measurement m = Measure(rig);
  ASSERT_GE(m.readings.size(), 3u);
  EXPECT_EQ(m.readings.front(), start);
  EXPECT_EQ(m.readings.back(), (start + 3580) & kMask) << "Start + 3580 ends the wait";
  EXPECT_EQ(m.readings[m.readings.size() - 2], (start + 3579) & kMask) << "Start + 3579 does not";
  // Start, Tsc0, then alternately a timer read and a PAUSE, the last read, Tsc1.
  size_t loop_reads = m.readings.size() - 1;
  const std::string rdtsc(sim::event::kRdtsc.op), pause(sim::event::kPause.op);
  std::vector<std::string> expected = {"In32", rdtsc};
  for (size_t i = 0; i + 1 < loop_reads; ++i) {
    expected.push_back("In32");
    expected.push_back(pause);
  }
  expected.push_back("In32");
  expected.push_back(rdtsc);
  EXPECT_EQ(m.ops, expected);
  ASSERT_EQ(m.tsc.size(), 2u);
  EXPECT_EQ(m.result, (m.tsc[1] - m.tsc[0]) * 1000);
}

// 0xFFFF00: the window crosses the wrap of the 24-bit counter; the wait continues on 0x000CFB
// and ends on 0x000CFC.
INSTANTIATE_TEST_SUITE_P(Starts, TscWindowTest, ::testing::Values(0x000100u, 0xFFFF00u, 0xFFF204u),
                         [](const auto &info) { return fmt::format("Start{:06X}", info.param); });

TEST(TscMeasureTest, AcrossTheWrapTheReadingBeforeTheLastIs0CFB) {
  HardwareRig rig(FineGrained(StartGiving(0xFFFF00)));
  Measurement m = Measure(rig);
  ASSERT_GE(m.readings.size(), 2u);
  EXPECT_EQ(m.readings[m.readings.size() - 2], 0x000CFBu);
  EXPECT_EQ(m.readings.back(), 0x000CFCu);
}

// The measured frequency is what the window implies, and lands a little above the TSC rate:
// the window is 3580 ticks (1.000127 ms) plus up to one loop iteration.
TEST(TscMeasureTest, MeasuredFrequencyMatchesTheWindowOnBoardsOfSeveralTscRates) {
  for (uint64_t hz : {2'400'000'000ull, 1'000'000'000ull, 3'192'000'000ull, 2'893'300'017ull}) {
    HardwareConfig cfg;
    cfg.cpu.tsc_hz = hz;
    HardwareRig rig(cfg);
    Measurement m = Measure(rig);
    ASSERT_EQ(m.tsc.size(), 2u);
    EXPECT_EQ(m.result, (m.tsc[1] - m.tsc[0]) * 1000) << hz;
    double ppm = (static_cast<double>(m.result) - static_cast<double>(hz)) / static_cast<double>(hz) * 1e6;
    std::printf("tsc_hz %llu: measured %llu Hz, %+.1f ppm\n", static_cast<unsigned long long>(hz),
                static_cast<unsigned long long>(m.result), ppm);
    EXPECT_GT(ppm, 127.0) << hz;   // never below the 3580-tick window
    EXPECT_LT(ppm, 1500.0) << hz;  // plus at most one 1.04 us loop iteration
  }
}

struct DeadTimer {
  const char *name;
  HardwareConfig cfg;
};

class TscDeadTimerTest : public ::testing::TestWithParam<DeadTimer> {};

TEST_P(TscDeadTimerTest, GivesUpAfterTheStallBoundWithNoResult) {
  HardwareRig rig(GetParam().cfg);
  uint64_t begin = rig.ctx.clock.Now();
  Measurement m = Measure(rig);
  EXPECT_EQ(m.result, 0u);
  // Start, then TSC_PM_TIMER_STALL_READS readings that repeat the one before.
  EXPECT_EQ(m.readings.size(), 1u + TSC_PM_TIMER_STALL_READS);
  EXPECT_EQ(m.tsc.size(), 1u) << "no second TSC read once the wait is abandoned";
  EXPECT_LT(rig.ctx.clock.Now() - begin, 10'000'000'000ull) << "bounded: under 10 ms of virtual time";
}

HardwareConfig Stopped() {
  HardwareConfig cfg;
  cfg.pm_timer.stopped = true;
  return cfg;
}

HardwareConfig NoLpc() {
  HardwareConfig cfg;
  cfg.lpc.present = false;  // ACPI_CNTL reads 0xFF, PMBASE 0xFFFF: port 0xFF88 floats
  return cfg;
}

INSTANTIATE_TEST_SUITE_P(Timers, TscDeadTimerTest,
                         ::testing::Values(DeadTimer{"Stopped", Stopped()}, DeadTimer{"NeverDecoded", NoLpc()}),
                         [](const auto &info) { return std::string(info.param.name); });

// A timer that keeps changing but never reaches the window: the stall count never builds up,
// so only the bound on reads ends the wait, with no result.
TEST(TscMeasureTest, ATimerThatChangesButNeverArrivesEndsAtTheReadBound) {
  const struct {
    const char *name;
    sim::FaultRule rule;
  } cases[] = {
      {"alternating between two values", {"pmtimer.Alternating", 3}},
      {"jumped back further than it can run before the bound", {"pmtimer.Backwards", 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HardwareRig rig(AcpiDecoded(0x0401));
    rig.ctx.faults.Add(c.rule);
    const uint64_t begin = rig.ctx.clock.Now();
    Measurement m = Measure(rig);
    EXPECT_EQ(m.result, 0u);
    EXPECT_EQ(m.readings.size(), 1u + TSC_PM_TIMER_MAX_READS) << "Start, then the bound's worth of readings";
    EXPECT_NE(m.readings[5], m.readings[6]) << "the readings keep changing";
    EXPECT_EQ(m.tsc.size(), 1u);
    EXPECT_LT(rig.ctx.clock.Now() - begin, 50'000'000'000ull) << "bounded: under 50 ms of virtual time";
  }
}

TEST(TscMeasureTest, ATimerThatStallsForAWhileButRunsAgainStillMeasures) {
  HardwareConfig cfg = AcpiDecoded(0x0401);
  cfg.pm_timer.stopped = true;
  HardwareRig rig(cfg);
  // The timer starts running 1 ms into the wait, after about a thousand unchanged readings:
  // the stall count starts over once the reading moves.
  rig.ctx.clock.SetLimit(
      rig.ctx.clock.Now() + 1'000'000'000,
      [](void *arg) {
        auto *r = static_cast<HardwareRig *>(arg);
        r->ctx.clock.SetLimit(UINT64_MAX, nullptr, nullptr);
        r->hw.pm_timer.SetStopped(false);
      },
      &rig);
  Measurement m = Measure(rig);
  EXPECT_NE(m.result, 0u);
  EXPECT_EQ(m.tsc.size(), 2u);
  EXPECT_GT(m.readings.size(), 1000u);
}

}  // namespace
}  // namespace sim
