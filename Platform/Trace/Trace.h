// The ordered record of every platform interaction, with virtual time, plus spans for the
// timeline view. Tests assert call orders on it; dxesim prints and exports it.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sim {

class Clock;

// One named argument or result of a recorded interaction.
struct TraceField {
  std::string name;
  std::variant<uint64_t, std::string> value;
};

struct TraceRecord {
  uint64_t seq = 0;
  uint64_t time_ps = 0;
  std::string channel;  // "boot", "runtime", "dxe", "pcd", "smm", "port", "mmio", "cpu", "scenario", ...
  std::string op;       // "AllocatePool", "In32", "Read16", ...
  std::vector<TraceField> fields;
  int depth = 0;        // nesting of platform spans open when recorded

  // Numeric field by name; nullopt when absent or not numeric.
  std::optional<uint64_t> U(std::string_view name) const;
  // Text field by name; empty when absent.
  std::string S(std::string_view name) const;
  // "op a=0x.. status=EFI_SUCCESS line=12" for humans (fields written as Trace/TraceFormat.h says).
  std::string ToString() const;
};

struct TraceSpan {
  std::string name;
  std::string category;  // "constructor", "notify", "scenario", "boot", ...
  uint64_t begin_ps = 0;
  uint64_t end_ps = 0;
  int depth = 0;
  bool platform = true;  // false: a driver function's span, which record depths do not count
};

class Trace {
 public:
  void SetClock(const Clock *clock) { clock_ = clock; }
  void Enable(bool on) { enabled_ = on; }

  const TraceRecord &Record(std::string_view channel, std::string_view op,
                            std::vector<TraceField> fields = {});

  // Spans nest; EndSpan closes the innermost. A record's depth counts the open platform spans
  // only: a driver-function span (platform = false) shows on the timeline but leaves depth as
  // it is, since a build that inlines the function could not reproduce it.
  void BeginSpan(std::string_view name, std::string_view category, bool platform = true);
  void EndSpan();
  // Open spans; CloseSpansTo(n) ends every span opened after the n-th, for a boot that was cut
  // short inside them.
  size_t OpenSpans() const { return open_spans_.size(); }
  void CloseSpansTo(size_t open);

  const std::vector<TraceRecord> &Records() const { return records_; }
  // The record with this sequence number, to complete a call's record with its outputs and
  // status once the call returns; nullptr when it was not kept (trace disabled or cleared).
  TraceRecord *Amend(uint64_t seq);
  const std::vector<TraceSpan> &Spans() const { return spans_; }
  std::vector<const TraceRecord *> Select(std::string_view channel, std::string_view op = {}) const;
  // Op names of one channel, in order: the usual shape of a call-order assertion.
  std::vector<std::string> Ops(std::string_view channel) const;
  void Clear();

  void WriteText(std::ostream &out) const;
  void WriteJsonLines(std::ostream &out) const;
  void WriteChromeTrace(std::ostream &out) const;  // trace-event format, opens in Perfetto

 private:
  uint64_t Now() const;
  const Clock *clock_ = nullptr;
  bool enabled_ = true;
  uint64_t next_seq_ = 0;
  std::vector<TraceRecord> records_;
  std::vector<TraceSpan> spans_;
  std::vector<size_t> open_spans_;
  int platform_depth_ = 0;
  TraceRecord scratch_;
};

// RAII span.
class SpanScope {
 public:
  SpanScope(Trace &trace, std::string_view name, std::string_view category) : trace_(trace) {
    trace_.BeginSpan(name, category);
  }
  ~SpanScope() { trace_.EndSpan(); }
  SpanScope(const SpanScope &) = delete;
  SpanScope &operator=(const SpanScope &) = delete;

 private:
  Trace &trace_;
};

}  // namespace sim
