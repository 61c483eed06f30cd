#include "Trace/Trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <stdexcept>

#include "Trace/Clock.h"
#include "Trace/TraceFormat.h"

namespace sim {

namespace {

std::string FieldText(const TraceField &f) {
  if (const auto u = f.Number()) return fmt::format("0x{:X}", *u);
  return std::string(f.Text());
}

// Records kept: a boot with the trace makes about 2,000; one without keeps only the few named
// for it, and should not allocate (nor free) room for the rest.
constexpr size_t kRecordsOn = 4096;
constexpr size_t kRecordsOff = 16;

// Values become text only here, on the way out (Trace/TraceFormat.h).
nlohmann::json FieldsJson(const TraceFields &fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto &f : fields) j[std::string(f.name.View())] = TraceFieldJson(f);
  return j;
}

}  // namespace

TraceFieldName TraceFieldName::Keep(std::string_view text) {
  // Only a board's scenario keys are named at run time, a handful of distinct names: each is
  // copied once and kept for good, in a set whose nodes never move.
  static std::mutex lock;
  static std::set<std::string, std::less<>> kept;
  const std::lock_guard<std::mutex> hold(lock);
  auto it = kept.find(text);
  if (it == kept.end()) it = kept.emplace(text).first;
  TraceFieldName name;
  name.text_ = *it;
  return name;
}

TraceKeptText TraceKeptText::Of(std::string_view text) {
  TraceKeptText kept;
  kept.text_ = Trace::Intern(text);
  return kept;
}

void TraceFields::Grow(size_t n) {
  n = std::max<size_t>(n, kInline);
  if (n > UINT16_MAX) throw std::length_error("a trace record holds at most 65,535 fields");
  auto *grown = static_cast<TraceField *>(::operator new(n * sizeof(TraceField)));
  for (uint32_t i = 0; i < size_; ++i) {
    new (grown + i) TraceField(std::move(data_[i]));
    data_[i].~TraceField();
  }
  if (!Inline()) ::operator delete(data_);
  data_ = grown;
  capacity_ = static_cast<uint16_t>(n);
}

std::string_view Trace::Intern(std::string_view text) {
  // Callers pass the same few literals over and over: a slot per text address answers those
  // without the lock, and checks the text too, since a run-time buffer may be reused.
  struct Slot {
    const char *data = nullptr;
    std::string_view kept;
  };
  thread_local std::array<Slot, 256> slots;
  // The address multiplied out, so literals a few bytes apart do not share a slot.
  const uint64_t key = (reinterpret_cast<uintptr_t>(text.data()) + text.size()) * 0x9E3779B97F4A7C15ULL;
  Slot &slot = slots[key >> 56];
  if (slot.data == text.data() && slot.kept == text) return slot.kept;
  slot = {text.data(), TraceFieldName::Keep(text).View()};
  return slot.kept;
}

std::optional<uint64_t> TraceRecord::U(std::string_view name) const {
  for (const auto &f : fields)
    if (f.name == name) {
      if (const auto u = f.Number()) return *u;
      return std::nullopt;
    }
  return std::nullopt;
}

std::string TraceRecord::S(std::string_view name) const {
  for (const auto &f : fields)
    if (f.name == name) return FieldText(f);
  return {};
}

std::string TraceRecord::ToString() const {
  std::string s(op);
  for (const auto &f : fields) s += fmt::format(" {}={}", f.name.View(), TraceFieldText(f));
  return s;
}

void Trace::SetFlags() {
  for (size_t i = 0; i < kFlaggedEventCount; ++i) {
    kept_off_flags_[i] = KeptWhenOff(kFlaggedEvents[i].channel, kFlaggedEvents[i].op);
    flags_[i] = enabled_ || kept_off_flags_[i];
  }
}

const TraceRecord &Trace::Record(std::string_view channel, std::string_view op,
                                 std::vector<TraceField> fields) {
  CountCall();
  if (!Wants(channel, op)) {
    // Not kept: the caller may still read the sequence number (to amend, which then finds
    // nothing); the rest of the scratch record is not maintained.
    scratch_.seq = next_seq_++;
    return scratch_;
  }
  if (records_.size() == records_.capacity()) MakeRoom();
  // With the trace off every record kept is one of those named.
  if (!enabled_ || KeptWhenOff(channel, op)) kept_when_off_at_.push_back(static_cast<uint32_t>(records_.size()));
  TraceRecord &r = records_.emplace_back();
  r.seq = next_seq_++;
  r.time_ps = Now();
  r.channel = Intern(channel);
  r.op = Intern(op);
  r.fields.reserve(fields.size());
  for (TraceField &f : fields) r.fields.push_back(std::move(f));
  r.depth = platform_depth_;
  return r;
}

namespace {

// The room the last trace of the thread that kept every record left, empty.
std::vector<TraceRecord> &SpareRecordRoom() {
  thread_local std::vector<TraceRecord> spare;
  return spare;
}

}  // namespace

Trace::~Trace() {
  std::vector<TraceRecord> &spare = SpareRecordRoom();
  if (records_.capacity() <= spare.capacity()) return;
  records_.clear();
  spare.swap(records_);  // the smaller room ends with this trace
}

void Trace::MakeRoom() {
  if (records_.capacity() == 0 && enabled_ && SpareRecordRoom().capacity() >= kRecordsOn) {
    records_.swap(SpareRecordRoom());
    return;
  }
  records_.reserve(records_.capacity() == 0 ? (enabled_ ? kRecordsOn : kRecordsOff) : 2 * records_.capacity());
}

void Trace::NoteKeptWhenOff() { kept_when_off_at_.push_back(static_cast<uint32_t>(records_.size())); }

void Trace::KeepWhenOff(const std::vector<TraceEvent> &kept) {
  kept_when_off_.clear();
  kept_when_off_.reserve(kept.size());
  for (const TraceEvent &e : kept) kept_when_off_.push_back({Intern(e.channel), e.op.empty() ? std::string_view() : Intern(e.op)});
  SetFlags();
  kept_when_off_at_.clear();
  for (size_t i = 0; i < records_.size(); ++i)
    if (KeptWhenOff(records_[i].channel, records_[i].op)) kept_when_off_at_.push_back(static_cast<uint32_t>(i));
}

TraceRecord *Trace::Amend(uint64_t seq) {
  // With every record kept, seq - the first's is the record's index: found without a search.
  if (!records_.empty() && seq >= records_.front().seq) {
    const uint64_t index = seq - records_.front().seq;
    if (index < records_.size() && records_[index].seq == seq) return &records_[index];
  }
  auto it = std::lower_bound(records_.begin(), records_.end(), seq,
                             [](const TraceRecord &r, uint64_t s) { return r.seq < s; });
  return it != records_.end() && it->seq == seq ? &*it : nullptr;
}

void Trace::BeginSpan(std::string_view name, std::string_view category, bool platform) {
  if (!enabled_) {
    BeginKeptSpan("", "", platform);
    return;
  }
  BeginKeptSpan(TraceKeptText::Of(name), TraceKeptText::Of(category), platform);
}

void Trace::BeginKeptSpan(TraceKeptText name, TraceKeptText category, bool platform) {
  // The timeline is the trace's: with the trace off a span only counts for the depth of the
  // records kept inside it.
  if (!enabled_) {
    open_spans_.push_back(platform ? kUnkeptPlatformSpan : kUnkeptSpan);
    if (platform) ++platform_depth_;
    return;
  }
  TraceSpan &s = spans_.emplace_back();
  s.name = name;
  s.category = category;
  s.begin_ps = Now();
  s.end_ps = s.begin_ps;
  s.depth = static_cast<int>(open_spans_.size());
  s.platform = platform;
  open_spans_.push_back(spans_.size() - 1);
  if (platform) ++platform_depth_;
}

void Trace::EndSpan() {
  if (open_spans_.empty()) return;
  if (open_spans_.back() >= kUnkeptSpan) {
    if (open_spans_.back() == kUnkeptPlatformSpan) --platform_depth_;
    open_spans_.pop_back();
    return;
  }
  TraceSpan &s = spans_[open_spans_.back()];
  s.end_ps = Now();
  if (s.platform) --platform_depth_;
  open_spans_.pop_back();
}

// With 2 as the target and 5 open, three spans end, innermost first, all at the current time.
// Going through EndSpan keeps platform_depth_ right.
void Trace::CloseSpansTo(size_t open) {
  while (open_spans_.size() > open) EndSpan();
}

std::vector<const TraceRecord *> Trace::Select(std::string_view channel, std::string_view op) const {
  std::vector<const TraceRecord *> out;
  for (const auto &r : records_)
    if (r.channel == channel && (op.empty() || r.op == op)) out.push_back(&r);
  return out;
}

size_t Trace::Count(const TraceEvent &event) const {
  size_t n = 0;
  for (const auto &r : records_) n += r.Is(event) ? 1 : 0;
  return n;
}

std::vector<std::string> Trace::Ops(std::string_view channel) const {
  std::vector<std::string> out;
  for (const auto &r : records_)
    if (r.channel == channel) out.emplace_back(r.op);
  return out;
}

void Trace::Clear() {
  records_.clear();
  kept_when_off_at_.clear();
  spans_.clear();
  open_spans_.clear();
  platform_depth_ = 0;
  next_seq_ = 0;
}

void Trace::WriteText(std::ostream &out) const {
  for (const auto &r : records_) {
    // Picoseconds divided by 1e6 give microseconds: 2,500,000 prints as 2.500. Each depth level
    // indents by two spaces.
    out << fmt::format("{:>14.3f} us  {:<8} {}{}\n", static_cast<double>(r.time_ps) / 1e6, r.channel,
                       std::string(static_cast<size_t>(r.depth) * 2, ' '), r.ToString());
  }
}

void Trace::WriteJsonLines(std::ostream &out) const {
  for (const auto &r : records_) {
    nlohmann::json j = {{"seq", r.seq},     {"time_ps", r.time_ps}, {"channel", r.channel},
                        {"op", r.op},       {"depth", r.depth},     {"fields", FieldsJson(r.fields)}};
    out << j.dump() << '\n';
  }
}

void Trace::WriteChromeTrace(std::ostream &out) const {
  nlohmann::json events = nlohmann::json::array();
  for (const auto &s : spans_) {
    // Timestamps in microseconds, as the trace-event format wants.
    events.push_back({{"name", s.name.View()},
                      {"cat", s.category.View()},
                      {"ph", "X"},
                      {"ts", static_cast<double>(s.begin_ps) / 1e6},
                      {"dur", static_cast<double>(s.end_ps - s.begin_ps) / 1e6},
                      {"pid", 1},
                      {"tid", 1}});
  }
  for (const auto &r : records_) {
    events.push_back({{"name", r.op},
                      {"cat", r.channel},
                      {"ph", "i"},
                      {"s", "t"},
                      {"ts", static_cast<double>(r.time_ps) / 1e6},
                      {"pid", 1},
                      {"tid", 1},
                      {"args", FieldsJson(r.fields)}});
  }
  nlohmann::json doc = {{"traceEvents", events}, {"displayTimeUnit", "ns"}};
  out << doc.dump() << '\n';
}

}  // namespace sim
