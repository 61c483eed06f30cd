// The ordered record of every platform interaction, with virtual time, plus spans for the
// timeline view. Tests assert call orders on it; dxesim prints and exports it.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Trace/Clock.h"
#include "Trace/TraceEvents.h"

namespace sim {

// A field's name, held as a view so a kept record copies no name: a literal of the model, or
// a name made at run time and kept for good by Keep. Nothing else converts to one, so a name
// cannot outlive its text.
class TraceFieldName {
 public:
  constexpr TraceFieldName() = default;
  template <size_t N>
  constexpr TraceFieldName(const char (&literal)[N]) : text_(literal, N - 1) {}
  // A name made at run time (a scenario step's keys): a copy kept for the rest of the run, once
  // per distinct name, so even a record copied out of its trace still names it.
  static TraceFieldName Keep(std::string_view text);
  constexpr std::string_view View() const { return text_; }
  constexpr operator std::string_view() const { return text_; }
  friend constexpr bool operator==(TraceFieldName a, std::string_view b) { return a.text_ == b; }

 private:
  std::string_view text_;
};

// A text value kept for the whole run: a literal of the model, or a name held by Trace::Intern
// (a decode's claim, an event's name), so a record holds a view and copies nothing, and still
// names it after the machine is gone.
class TraceKeptText {
 public:
  template <size_t N>
  constexpr TraceKeptText(const char (&literal)[N]) : text_(literal, N - 1) {}
  // Run-time text, kept once per distinct text.
  static TraceKeptText Of(std::string_view text);
  constexpr std::string_view View() const { return text_; }

 private:
  constexpr TraceKeptText() = default;
  std::string_view text_;
};

// A field's value in 16 bytes: a number, text kept for the run (a view), or owned text (made at
// run time: a handle's or a symbol's name). Owned text of up to 15 bytes lives in the value;
// longer text on the heap, which few records hold.
class TraceValue {
 public:
  TraceValue() : TraceValue(uint64_t{0}) {}
  TraceValue(uint64_t number) : tag_(kNumber) { std::memcpy(bytes_, &number, sizeof number); }
  TraceValue(TraceKeptText kept) { SetText(kKept, kept.View().data(), kept.View().size()); }
  // Owned: a copy of the text.
  TraceValue(const std::string &text) { Own(text); }
  TraceValue(const TraceValue &other) {
    if (other.tag_ == kHeap) Own(other.Text());
    else Copy(other);
  }
  TraceValue(TraceValue &&other) noexcept { Take(other); }
  TraceValue &operator=(const TraceValue &other) {
    if (this != &other) {
      TraceValue copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  TraceValue &operator=(TraceValue &&other) noexcept {
    if (this != &other) {
      Free();
      Take(other);
    }
    return *this;
  }
  ~TraceValue() { Free(); }

  // The number, or nullopt for a text value.
  std::optional<uint64_t> Number() const {
    if (tag_ != kNumber) return std::nullopt;
    uint64_t number;
    std::memcpy(&number, bytes_, sizeof number);
    return number;
  }
  // The text of a text value, owned or kept alike; empty for a number.
  std::string_view Text() const {
    if (tag_ <= kSmallMax) return {bytes_, tag_};
    if (tag_ == kNumber) return {};
    const char *data;
    uint32_t size;
    std::memcpy(&data, bytes_, sizeof data);
    std::memcpy(&size, bytes_ + sizeof data, sizeof size);
    return {data, size};
  }
  // Whether the text is the value's own (not a number, nor text kept for the run).
  bool OwnsText() const { return tag_ <= kSmallMax || tag_ == kHeap; }
  // Whether ending the value frees anything: only long owned text does.
  bool OnHeap() const { return tag_ == kHeap; }

 private:
  // tag_: 0..15 is owned text of that many bytes held in bytes_; otherwise one of these.
  static constexpr uint8_t kSmallMax = 15;
  static constexpr uint8_t kNumber = 16;
  static constexpr uint8_t kKept = 17;  // bytes_: pointer, then 32-bit size
  static constexpr uint8_t kHeap = 18;  // the same, of text allocated for the value

  void Own(std::string_view text) {
    if (text.size() <= kSmallMax) {
      std::copy(text.begin(), text.end(), bytes_);
      tag_ = static_cast<uint8_t>(text.size());
      return;
    }
    if (text.size() > UINT32_MAX) throw std::length_error("a trace value's text is at most 4 GiB");
    char *heap = static_cast<char *>(::operator new(text.size()));
    std::memcpy(heap, text.data(), text.size());
    SetText(kHeap, heap, text.size());
  }
  void SetText(uint8_t tag, const char *data, size_t size) {
    const auto size32 = static_cast<uint32_t>(size);
    std::memcpy(bytes_, &data, sizeof data);
    std::memcpy(bytes_ + sizeof data, &size32, sizeof size32);
    tag_ = tag;
  }
  // Every byte, so a heap text changes owner with its pointer.
  void Copy(const TraceValue &other) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    tag_ = other.tag_;
  }
  // A moved-from heap text is left empty owned text, as a moved-from std::string would be.
  void Take(TraceValue &other) {
    Copy(other);
    if (other.tag_ == kHeap) other.tag_ = 0;
  }
  void Free() {
    if (tag_ != kHeap) return;
    const char *data;
    std::memcpy(&data, bytes_, sizeof data);
    ::operator delete(const_cast<char *>(data));
  }

  alignas(8) char bytes_[15];
  uint8_t tag_;
};
static_assert(sizeof(TraceValue) == 16);

// One named argument or result of a recorded interaction.
struct TraceField {
  TraceField() = default;
  // A constructor rather than an aggregate, so emplace_back(name, value) builds one in place on
  // every compiler (clang 14 has no parenthesized aggregate initialization).
  template <class V>
  TraceField(TraceFieldName n, V &&v) : name(n), value(std::forward<V>(v)) {}

  // The number, or nullopt for a text value.
  std::optional<uint64_t> Number() const { return value.Number(); }
  // The text of a text value, owned or kept alike; empty for a number.
  std::string_view Text() const { return value.Text(); }

  TraceFieldName name;
  TraceValue value;
};

// A record's fields: most records have three or fewer, held inside the record, so keeping one
// allocates nothing; more move to the heap. The vector interface the models use.
class TraceFields {
 public:
  static constexpr uint32_t kInline = 3;
  using value_type = TraceField;
  using iterator = TraceField *;
  using const_iterator = const TraceField *;

  TraceFields() {}  // the inline room is left as it is: nothing lives there yet
  TraceFields(std::initializer_list<TraceField> fields) {
    reserve(fields.size());
    for (const TraceField &f : fields) push_back(f);
  }
  // A record's first few fields made in place from their names and values, in one go.
  template <class... V>
    requires(sizeof...(V) > 0 && sizeof...(V) <= kInline)
  explicit TraceFields(std::pair<TraceFieldName, V>... fields) : size_(sizeof...(V)) {
    TraceField *at = data_;
    (Added(*new (at++) TraceField(fields.first, std::move(fields.second))), ...);
  }
  TraceFields(const TraceFields &other) {
    reserve(other.size_);
    for (const TraceField &f : other) push_back(f);
  }
  TraceFields(TraceFields &&other) noexcept { Take(std::move(other)); }
  TraceFields &operator=(const TraceFields &other) {
    if (this != &other) {
      clear();
      reserve(other.size_);
      for (const TraceField &f : other) push_back(f);
    }
    return *this;
  }
  TraceFields &operator=(TraceFields &&other) noexcept {
    if (this != &other) {
      Release();
      Take(std::move(other));
    }
    return *this;
  }
  ~TraceFields() {
    DestroyAll();
    if (!Inline()) ::operator delete(data_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A field reached for writing may be given text on the heap.
  TraceField *begin() {
    may_hold_heap_text_ = true;
    return data_;
  }
  TraceField *end() { return data_ + size_; }
  const TraceField *begin() const { return data_; }
  const TraceField *end() const { return data_ + size_; }
  TraceField &operator[](size_t i) {
    may_hold_heap_text_ = true;
    return data_[i];
  }
  const TraceField &operator[](size_t i) const { return data_[i]; }
  TraceField &front() {
    may_hold_heap_text_ = true;
    return data_[0];
  }
  const TraceField &front() const { return data_[0]; }

  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  template <class... A>
  TraceField &emplace_back(A &&...args) {
    if (size_ == capacity_) [[unlikely]] {
      // Made before growing: the arguments may be one of these fields.
      TraceField made(std::forward<A>(args)...);
      Grow(size_t{capacity_} * 2);
      return Added(*new (data_ + size_++) TraceField(std::move(made)));
    }
    return Added(*new (data_ + size_++) TraceField(std::forward<A>(args)...));
  }
  void push_back(const TraceField &f) { emplace_back(f); }
  void push_back(TraceField &&f) { emplace_back(std::move(f)); }
  void clear() {
    DestroyAll();
    size_ = 0;
    may_hold_heap_text_ = false;
  }

 private:
  // Only long owned text holds anything to free: a number's, a kept text's or a short text's
  // field simply ends, so a trace of thousands of records goes without a call per field.
  static void Destroy(TraceField &f) {
    static_assert(std::is_trivially_destructible_v<TraceFieldName>);
    if (f.value.OnHeap()) f.~TraceField();
  }
  // A trace of thousands of records ends without reading back the fields of those that hold no
  // text on the heap.
  void DestroyAll() {
    if (!may_hold_heap_text_) return;
    for (uint32_t i = 0; i < size_; ++i) Destroy(data_[i]);
  }
  TraceField &Added(TraceField &f) {
    may_hold_heap_text_ |= f.value.OnHeap();
    return f;
  }
  bool Inline() const { return data_ == reinterpret_cast<const TraceField *>(inline_); }
  void Grow(size_t n);
  void Release() {
    clear();
    if (!Inline()) ::operator delete(data_);
    data_ = reinterpret_cast<TraceField *>(inline_);
    capacity_ = kInline;
  }
  // From a moved-from other, left empty and inline.
  void Take(TraceFields &&other) {
    if (other.Inline()) {
      for (TraceField &f : other) push_back(std::move(f));
      other.clear();
      return;
    }
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    may_hold_heap_text_ = other.may_hold_heap_text_;
    other.data_ = reinterpret_cast<TraceField *>(other.inline_);
    other.size_ = 0;
    other.capacity_ = kInline;
    other.may_hold_heap_text_ = false;
  }

  TraceField *data_ = reinterpret_cast<TraceField *>(inline_);
  uint32_t size_ = 0;
  uint16_t capacity_ = kInline;  // a record has a few fields; Grow refuses more than this holds
  bool may_hold_heap_text_ = false;    // some field may hold text on the heap (a field reached for writing counts)
  alignas(TraceField) unsigned char inline_[kInline * sizeof(TraceField)];
};

struct TraceRecord {
  // Provided, so a record made in place is not zeroed whole first (its fields' room included).
  TraceRecord() {}
  // A record made whole in place, with its first few fields.
  template <class... V>
  TraceRecord(uint64_t number, uint64_t at_ps, const TraceEvent &event, int nesting, std::pair<TraceFieldName, V>... first)
      : seq(number), time_ps(at_ps), channel(event.channel), op(event.op), fields(std::move(first)...), depth(nesting) {}

  uint64_t seq = 0;
  uint64_t time_ps = 0;
  // Views of text kept for the whole run (Trace::Intern), so a record copies neither.
  std::string_view channel;  // "boot", "runtime", "dxe", "pcd", "smm", "port", "mmio", "cpu", "scenario", ...
  std::string_view op;       // "AllocatePool", "In32", "Read16", ...
  TraceFields fields;
  int depth = 0;        // nesting of platform spans open when recorded

  // Numeric field by name; nullopt when absent or not numeric.
  std::optional<uint64_t> U(std::string_view name) const;
  // Text field by name; empty when absent.
  std::string S(std::string_view name) const;
  bool Is(const TraceEvent &event) const { return channel == event.channel && op == event.op; }
  // "op a=0x.. status=EFI_SUCCESS line=12" for humans (fields written as Trace/TraceFormat.h says).
  std::string ToString() const;
};

// A span's name or category: a view of text kept for the run (Trace::Intern), so opening a span
// copies no name. Reads as the text it views.
class TraceSpanText {
 public:
  constexpr TraceSpanText() = default;
  constexpr TraceSpanText(TraceKeptText kept) : text_(kept.View()) {}
  constexpr std::string_view View() const { return text_; }
  constexpr operator std::string_view() const { return text_; }
  operator std::string() const { return std::string(text_); }
  friend constexpr bool operator==(TraceSpanText a, std::string_view b) { return a.text_ == b; }

 private:
  std::string_view text_;
};

struct TraceSpan {
  TraceSpanText name;
  TraceSpanText category;  // "constructor", "notify", "scenario", "boot", ...
  uint64_t begin_ps = 0;
  uint64_t end_ps = 0;
  int depth = 0;
  bool platform = true;  // false: a driver function's span, which record depths do not count
};

class Trace {
 public:
  Trace() = default;
  Trace(const Trace &) = default;
  Trace(Trace &&) = default;
  Trace &operator=(const Trace &) = default;
  Trace &operator=(Trace &&) = default;
  // The records end; their room is kept for the thread's next trace (see MakeRoom).
  ~Trace();

  // Without a clock every record is at time 0.
  void SetClock(const Clock *clock) { clock_ = clock != nullptr ? clock : &kNoClock; }
  // On: every record is kept. Off: only the records KeepWhenOff names are (none unless named);
  // the others still take their sequence number, so kept records number the same either way.
  void Enable(bool on) {
    enabled_ = on;
    SetFlags();
  }
  bool Enabled() const { return enabled_; }
  // Channel and op of the records kept with the trace off; an empty op keeps the whole channel.
  void KeepWhenOff(const std::vector<TraceEvent> &kept);
  // Whether such a record would be kept: hot paths build their fields only then and call Skip
  // otherwise.
  bool Wants(std::string_view channel, std::string_view op) const { return enabled_ || KeptWhenOff(channel, op); }
  // Each record of the events KeepWhenOff names, in order, whether the trace is on or off (so a
  // reader of those records does the same work either way); every record when it names none.
  template <class F>
  void ForEachKeptWhenOff(F &&fn) const {
    if (kept_when_off_.empty()) {
      for (const TraceRecord &r : records_) fn(r);
      return;
    }
    for (const uint32_t i : kept_when_off_at_) fn(records_[i]);
  }
  bool Wants(const TraceEvent &event) const { return Wants(event.channel, event.op); }
  // The same answer for an event of kFlaggedEvents, read off its flag.
  bool Wants(FlaggedEvent event) const { return flags_[event.index]; }
  // The sequence number the next record takes: models that keep their own log of accesses
  // note it to place their entries among the records.
  uint64_t NextSeq() const { return next_seq_; }
  // A record the caller already knows is not kept (Wants said so): counted and numbered as
  // Record counts and numbers one, without asking again.
  uint64_t Unkept() {
    CountCall();
    return next_seq_++;
  }
  // A record that is not kept: it only takes its sequence number.
  void Skip() {
    ++next_seq_;
    CountCall();
  }
  // A bound for runs that call without end while no virtual time passes (the clock's limit
  // cannot see them): once more than `calls` records in a row (kept or not) carry the same time, every
  // further record calls the handler, which stops the run.
  void SetCallLimit(uint64_t calls, void (*on_limit)(void *), void *arg) {
    call_limit_ = calls;
    on_call_limit_ = on_limit;
    call_limit_arg_ = arg;
  }
  uint64_t CallsWithoutTime() const { return same_time_calls_; }
  // Whether a record at time now is the first at that time (so it meets no call limit), and
  // Skip for a caller that knows the clock reads now and that this holds.
  bool FirstAt(uint64_t now) const { return now != last_time_ps_; }
  void SkipFirstAt(uint64_t now) {
    ++next_seq_;
    last_time_ps_ = now;
    same_time_calls_ = 0;
  }

  // The record as kept; for a record that is not kept, only its seq is meaningful.
  const TraceRecord &Record(std::string_view channel, std::string_view op,
                            std::vector<TraceField> fields = {});
  const TraceRecord &Record(const TraceEvent &event, std::vector<TraceField> fields = {}) {
    return Record(event.channel, event.op, std::move(fields));
  }
  // A record the caller knows is kept (Wants said so), built in place with its first few fields
  // (names and values, at most TraceFields::kInline); the caller may add more to the record
  // returned. Numbered, timed and nested as Record does. A flagged event's names are the
  // catalogue's literals, kept for the run already: nothing to intern.
  template <class... V>
  TraceRecord &Emplace(FlaggedEvent event, std::pair<TraceFieldName, V>... fields) {
    CountCall();
    return Kept(event, Now(), std::move(fields)...);
  }
  // The same, for a caller that knows the clock reads now and that the record is the first at
  // that time (FirstAt(now)), so its call is counted as SkipFirstAt counts it.
  template <class... V>
  TraceRecord &EmplaceFirstAt(FlaggedEvent event, uint64_t now, std::pair<TraceFieldName, V>... fields) {
    last_time_ps_ = now;
    same_time_calls_ = 0;
    return Kept(event, now, std::move(fields)...);
  }

  // A channel's or an op's text kept for the rest of the run, once per distinct text: a model's
  // names, and the few made at run time (a scenario step's action).
  static std::string_view Intern(std::string_view text);

  // Spans nest; EndSpan closes the innermost. A record's depth counts the open platform spans
  // only: a driver-function span (platform = false) shows on the timeline but leaves depth as
  // it is, since a build that inlines the function could not reproduce it.
  void BeginSpan(std::string_view name, std::string_view category, bool platform = true);
  // The same, for a name and category kept for the run already: nothing to intern.
  void BeginKeptSpan(TraceKeptText name, TraceKeptText category, bool platform = true);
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
  std::vector<const TraceRecord *> Select(const TraceEvent &event) const { return Select(event.channel, event.op); }
  // How many records of the event were kept.
  size_t Count(const TraceEvent &event) const;
  // Op names of one channel, in order: the usual shape of a call-order assertion.
  std::vector<std::string> Ops(std::string_view channel) const;
  void Clear();

  void WriteText(std::ostream &out) const;
  void WriteJsonLines(std::ostream &out) const;
  void WriteChromeTrace(std::ostream &out) const;  // trace-event format, opens in Perfetto

 private:
  uint64_t Now() const { return clock_->Now(); }
  // Every record, kept or not, passes here: inline, since most are not kept.
  [[gnu::always_inline]] void CountCall() {
    const uint64_t now = Now();
    if (now != last_time_ps_) {
      last_time_ps_ = now;
      same_time_calls_ = 0;
    } else if (++same_time_calls_ > call_limit_ && on_call_limit_ != nullptr) {
      on_call_limit_(call_limit_arg_);
    }
  }
  // A kept record at time now, its call counted: numbered, timed and nested, made whole at once.
  template <class... V>
  [[gnu::always_inline]] TraceRecord &Kept(FlaggedEvent event, uint64_t now, std::pair<TraceFieldName, V>... fields) {
    if (kept_off_flags_[event.index]) [[unlikely]] NoteKeptWhenOff();
    if (records_.size() == records_.capacity()) [[unlikely]] MakeRoom();
    // MakeRoom made room or threw: the record is added without a second check or a path to grow.
    if (records_.size() == records_.capacity()) __builtin_unreachable();
    return records_.emplace_back(next_seq_++, now, event.Event(), platform_depth_, std::move(fields)...);
  }
  // Room for more records: the first room for the trace's mode, then twice as much. A trace
  // that keeps every record takes the room an earlier one on the thread left, when it is at
  // least that: a fault walk's boots each keep thousands of records, tens of thousands when the
  // timer misbehaves, and growing to that room at every boot moved each record several times.
  [[gnu::cold, gnu::noinline]] void MakeRoom();
  // The record about to be kept is one KeepWhenOff names.
  [[gnu::noinline]] void NoteKeptWhenOff();
  void SetFlags();
  bool KeptWhenOff(std::string_view channel, std::string_view op) const {
    for (const TraceEvent &k : kept_when_off_)
      if (k.channel == channel && (k.op.empty() || k.op == op)) return true;
    return false;
  }
  static inline const Clock kNoClock{};
  const Clock *clock_ = &kNoClock;
  bool enabled_ = true;
  // The events kept with the trace off, their names kept for the run (Intern): an empty op
  // keeps its whole channel.
  std::vector<TraceEvent> kept_when_off_;
  // Wants of each flagged event, set by SetFlags whenever enabled_ or kept_when_off_ changes.
  std::array<bool, kFlaggedEventCount> flags_ = [] {
    std::array<bool, kFlaggedEventCount> on{};
    on.fill(true);  // as enabled_
    return on;
  }();
  std::array<bool, kFlaggedEventCount> kept_off_flags_{};  // KeptWhenOff of each flagged event
  std::vector<uint32_t> kept_when_off_at_;                  // places in records_ of such records
  uint64_t next_seq_ = 0;
  std::vector<TraceRecord> records_;
  std::vector<TraceSpan> spans_;
  std::vector<size_t> open_spans_;  // indices into spans_, or one of the two below
  static constexpr size_t kUnkeptSpan = SIZE_MAX - 1;          // opened with the trace off
  static constexpr size_t kUnkeptPlatformSpan = SIZE_MAX;
  int platform_depth_ = 0;
  TraceRecord scratch_;
  uint64_t call_limit_ = UINT64_MAX;
  void (*on_call_limit_)(void *) = nullptr;
  void *call_limit_arg_ = nullptr;
  uint64_t last_time_ps_ = 0;
  uint64_t same_time_calls_ = 0;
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
