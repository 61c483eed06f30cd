// A bare simulated machine's hardware, bound to the host build's primitives, for the suites
// that drive the hardware model or the access library without the firmware models.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Hardware/Hardware.h"
#include "Trace/Context.h"

namespace sim::test {

// Where a run met its bounds: a bound's handler only notes the step it was met at, and the run
// goes on, so a test compares where two ways of making the same accesses met them.
struct BoundStops {
  std::vector<std::string> seen;
  int step = 0;
  static void Time(void *a) { Note(a, "time"); }
  static void Calls(void *a) { Note(a, "calls"); }
  static void Note(void *a, const char *what) {
    auto *s = static_cast<BoundStops *>(a);
    s->seen.push_back(fmt::format("{} at step {}", what, s->step));
  }
};

struct HardwareRig {
  explicit HardwareRig(const HardwareConfig &config = {}) : hw(ctx, config), binding(hw) {}

  Context ctx;
  Hardware hw;
  HostBusBinding binding;
};

// The processor's view of the hardware records, one compact line each:
//   "In8 CFF -> 0", "Out32 CF8 <- 8000F844", "Read32 E00F8044 -> 1", "Cli", "ReadFlags -> 202".
inline std::string HardwareLine(const TraceRecord &r) {
  if (r.channel == "port") {
    bool out = r.op.rfind("Out", 0) == 0;
    return fmt::format("{} {:X} {} {:X}", r.op, *r.U("port"), out ? "<-" : "->", *r.U("value"));
  }
  if (r.channel == "mmio") {
    bool write = r.op.rfind("Write", 0) == 0;
    return fmt::format("{} {:X} {} {:X}", r.op, *r.U("address"), write ? "<-" : "->", *r.U("value"));
  }
  if (auto v = r.U("value")) return fmt::format("{} -> {:X}", r.op, *v);
  return std::string(r.op);
}

inline std::vector<std::string> HardwareLines(const Trace &trace, size_t from = 0) {
  std::vector<std::string> lines;
  const auto &records = trace.Records();
  for (size_t i = from; i < records.size(); ++i) {
    const auto &r = records[i];
    if (r.channel == "port" || r.channel == "mmio" || r.channel == "cpu") lines.push_back(HardwareLine(r));
  }
  return lines;
}

// A record as a reader of the trace finds all of it: number, time, channel, op, depth and each
// field's name, kind (number, owned or kept text) and value, in order.
inline std::string RecordExactly(const TraceRecord &r) {
  std::string s = fmt::format("#{} @{} {}.{} depth {}", r.seq, r.time_ps, r.channel, r.op, r.depth);
  for (const TraceField &f : r.fields) {
    if (const std::optional<uint64_t> number = f.Number())
      s += fmt::format(" {}=number {:X}", f.name.View(), *number);
    else
      s += fmt::format(" {}={} {}", f.name.View(), f.value.OwnsText() ? "owned" : "kept", f.Text());
  }
  return s;
}

// Every record kept, and those a reader of the records kept with the trace off visits.
inline std::vector<std::string> RecordsExactly(const Trace &trace) {
  std::vector<std::string> lines;
  for (const TraceRecord &r : trace.Records()) lines.push_back(RecordExactly(r));
  trace.ForEachKeptWhenOff([&](const TraceRecord &r) { lines.push_back("kept when off: " + RecordExactly(r)); });
  return lines;
}

// What a run of accesses left: the values read, every record, where it met its bounds, and the
// clock, the numbering and the timer interrupts after it. The side-by-side tests make the same
// accesses through the hooks and through the bus, and compare these.
struct AccessEffects {
  std::vector<uint64_t> values;
  std::vector<std::string> records, stops;
  uint64_t now = 0, next_seq = 0, calls_without_time = 0, interrupts = 0;
  bool operator==(const AccessEffects &) const = default;
  // Read off the machine once the run is over.
  void Finish(const Context &ctx, const Cpu &cpu, const BoundStops &bounds) {
    records = RecordsExactly(ctx.trace);
    stops = bounds.seen;
    now = ctx.clock.Now();
    next_seq = ctx.trace.NextSeq();
    calls_without_time = ctx.trace.CallsWithoutTime();
    interrupts = cpu.TimerInterrupts();
  }
};

inline void ExpectSameEffects(const AccessEffects &hooked, const AccessEffects &full) {
  EXPECT_EQ(hooked.values, full.values);
  EXPECT_EQ(hooked.records, full.records);
  EXPECT_EQ(hooked.stops, full.stops);
  EXPECT_EQ(std::tie(hooked.now, hooked.next_seq, hooked.calls_without_time, hooked.interrupts),
            std::tie(full.now, full.next_seq, full.calls_without_time, full.interrupts))
      << "time, records numbered, records without time, timer interrupts";
}

inline size_t HardwareRecordCount(const Trace &trace) {
  size_t n = 0;
  for (const auto &r : trace.Records())
    if (r.channel == "port" || r.channel == "mmio" || r.channel == "cpu") ++n;
  return n;
}

}  // namespace sim::test
