/*
 * Collects a report's rows and facts, with their text in blocks that stay put while more is added.
 * Rows belong to the newest section; facts keep the order they were added in and are found through
 * a hash table of indices. Number text and fact kinds are worked out only on reading, by
 * FindFact() for one fact or Settle() for all. A destroyed report leaves its emptied containers
 * for the next one on its thread. Section functions are kept in a separate list shared by the
 * whole program.
 */
#include "Board/Report.h"

#include <algorithm>
#include <cstring>

namespace sim {

// Whatever was left of the previous block stays unused. Holds() checks only the newest block, so
// text from an older one is copied again when passed to Keep().
void TextStore::NewBlock(size_t at_least) {
  // One block holds the text of a usual report; a longer text gets a block of its size.
  static constexpr size_t kBlockSize = 16 * 1024;
  const size_t size = std::max(at_least, kBlockSize);
  blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
  block_ = next_ = blocks_.back().text.get();
  left_ = size;
}

// Every view handed out earlier ends here: later blocks are freed and the first is overwritten
// from its start.
void TextStore::Clear() {
  if (blocks_.empty()) return;
  blocks_.resize(1);
  block_ = next_ = blocks_.front().text.get();
  left_ = blocks_.front().size;
}

struct Report::Parts {
  TextStore text;
  std::vector<Section> sections;
  std::vector<Line> rows;
  std::vector<FactEntry> facts;
  std::vector<Slot> slots;  // empty while no report's parts wait here
};

// Under AddressSanitizer every report has its own store: a view that outlives its report must
// fault there, not read the next report's text.
#if defined(__SANITIZE_ADDRESS__)
#define REPORT_OWN_STORE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REPORT_OWN_STORE 1
#endif
#endif
#ifndef REPORT_OWN_STORE
#define REPORT_OWN_STORE 0
#endif

Report::Parts *Report::SpareParts() {
  if constexpr (REPORT_OWN_STORE) return nullptr;
  // Gone once the thread's objects are destroyed; a report destroyed after that frees its own.
  static thread_local bool gone = false;
  struct Spare {
    Parts parts;
    // The flag has no destructor, so it can still be read after the spare itself is destroyed.
    ~Spare() { gone = true; }
  };
  static thread_local Spare spare;
  return gone ? nullptr : &spare.parts;
}

Report::Report() {
  if (Parts *spare = SpareParts(); spare != nullptr && !spare->slots.empty()) {
    text_ = std::move(spare->text);
    sections_ = std::move(spare->sections);
    rows_ = std::move(spare->rows);
    facts_ = std::move(spare->facts);
    slots_ = std::move(spare->slots);
    // The destructor hands the slots over uncleared, and an index left in them would point into
    // the emptied facts_.
    std::memset(slots_.data(), 0, slots_.size() * sizeof(Slot));  // a slot is trivial: all zero is empty
    return;
  }
  // Room for the facts and rows of a usual board, so a boot's report grows its lists rarely.
  sections_.reserve(32);
  rows_.reserve(192);
  facts_.reserve(256);
  // Must be a power of two for the probe mask. 512 slots are half full at 256 facts, the number
  // reserved above.
  slots_.resize(512);
}

Report::~Report() {
  Parts *spare = slots_.empty() ? nullptr : SpareParts();  // a moved-from report has nothing to give
  // Non-empty slots mark the spare as filled. When two reports of a thread overlap, the first
  // destroyed fills it and the second frees its own memory.
  if (spare == nullptr || !spare->slots.empty()) return;
  text_.Clear();
  sections_.clear();
  rows_.clear();
  facts_.clear();
  spare->text = std::move(text_);
  spare->sections = std::move(sections_);
  spare->rows = std::move(rows_);
  spare->facts = std::move(facts_);
  spare->slots = std::move(slots_);
}

Report::Report(const Report &other) : Report() { *this = other; }

// The copy is built apart and moved in at the end, so its views point into its own text and a
// failure midway leaves this report unchanged.
Report &Report::operator=(const Report &other) {
  if (this == &other) return *this;
  Report copy;
  other.Facts();  // every number written, every kind read
  for (const Section &s : other.sections_) {
    copy.Begin(s.title);
    for (const Line &line : other.Rows(s)) copy.Row(line.label, line.value);
  }
  for (const FactEntry &f : other.facts_) copy.Put(f.key, f.value, f.kind);
  return *this = std::move(copy);
}

void Report::Begin(std::string_view title) {
  // A section's rows are one contiguous range: begun after 5 rows it starts at first_row 5, and
  // two more rows make it cover 5 and 6.
  sections_.push_back({text_.Keep(title), static_cast<uint32_t>(rows_.size()), 0});
}

void Report::Row(std::string_view label, std::string_view value) {
  // A row given before any Begin() gets a section with an empty title.
  if (sections_.empty()) Begin({});
  const std::string_view l = text_.Keep(label);
  rows_.push_back({l, text_.Keep(value)});
  ++sections_.back().row_count;
}

namespace {

// "0x1F", "0" and "42" are numbers; "0x", "007", "-5" and the empty text are Text, as is "True",
// since only lower case makes a boolean.
Report::FactKind KindOfText(std::string_view v) {
  if (v == "true" || v == "false") return Report::FactKind::Boolean;
  auto digits = [](std::string_view d, bool hex) {
    for (const char c : d)
      if (!((c >= '0' && c <= '9') || (hex && ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))))) return false;
    return true;
  };
  const bool hex = v.size() > 2 && v[0] == '0' && v[1] == 'x' && digits(v.substr(2), true);
  const bool decimal = !v.empty() && digits(v, false) && (v == "0" || v[0] != '0');
  return hex || decimal ? Report::FactKind::Number : Report::FactKind::Text;
}

}  // namespace

// Needs a non-empty table with a free slot, or the probe would not end. Facts are never removed
// singly, so an empty slot proves the key absent. With 512 slots, hash 1023 starts at slot 511 and
// wraps to 0.
size_t Report::Find(std::string_view key, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot &s = slots_[at];
    if (s.index == 0 || (s.hash == hash && facts_[s.index - 1].key == key)) return at;
  }
}

void Report::Grow() {
  // The minimum of 64 gives a moved-from report, which has no slots, a table again.
  std::vector<Slot> old(std::max<size_t>(slots_.size() * 2, 64));
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot &s : old) {
    if (s.index == 0) continue;
    // The stored hash is enough to place a slot again: the keys are already distinct, and the
    // facts keep their indices.
    size_t at = s.hash & mask;
    while (slots_[at].index != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

// The number 255 with 4 digits becomes "0x00FF", or "255" in decimal form. Marking it Written
// makes later reads return the same text.
void Report::Write(FactEntry &fact) const {
  fact.value = fact.form == FactEntry::Form::Hex ? text_.Join(Hex(fact.number, fact.digits)) : text_.Join(fact.number);
  fact.form = FactEntry::Form::Written;
}

void Report::Settle() const {
  for (FactEntry &f : facts_) {
    if (f.form == FactEntry::Form::KindUnread) {
      f.kind = KindOfText(f.value);
      f.form = FactEntry::Form::Written;
    } else if (f.form != FactEntry::Form::Written) {
      Write(f);
    }
  }
  unsettled_ = false;
}

Report::FactEntry *Report::Add(FactKey key) {
  const uint32_t hash = key.HashValue();
  const std::string_view k = key.Key();
  // Growing comes before the probe because it moves slots. With 512 slots and 256 facts, 2 * 257
  // exceeds 512 and the table doubles, even if the key turns out to exist.
  if (2 * (facts_.size() + 1) > slots_.size()) Grow();
  // Find() written out here: the fact is updated or added where the probe stops.
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot &slot = slots_[at];
    if (slot.index == 0) {
      slot = {hash, static_cast<uint32_t>(facts_.size() + 1)};
      // A literal's characters last as long as the program, so only other keys are copied. The
      // returned pointer holds until the next Add(), which may reallocate facts_.
      return &facts_.emplace_back(key.Literal() ? k : text_.Keep(k));
    }
    if (slot.hash == hash && facts_[slot.index - 1].key == k) return &facts_[slot.index - 1];
  }
}

void Report::Put(FactKey key, std::string_view value, FactKind kind, FactEntry::Form form) {
  const std::string_view v = text_.Keep(value);
  FactEntry &f = *Add(key);
  // A replaced value's text stays in the store, so a view a reader already has keeps its
  // characters.
  f.value = v;
  f.kind = kind;
  f.form = form;
}

void Report::PutNumber(FactKey key, uint64_t value, FactEntry::Form form, unsigned digits) {
  FactEntry &f = *Add(key);
  f.value = {};
  f.kind = FactKind::Number;
  f.form = form;
  // A 64-bit value has at most 16 hex digits, so the cap loses nothing and fits the byte.
  f.digits = static_cast<uint8_t>(std::min(digits, 16u));
  f.number = value;
  unsettled_ = true;
}

void Report::Fact(FactKey key, std::string_view value) {
  // Text is only a placeholder kind until Settle() reads the value.
  Put(key, value, FactKind::Text, FactEntry::Form::KindUnread);
  unsettled_ = true;
}

void Report::TextFact(FactKey key, std::string_view value) { Put(key, value, FactKind::Text); }

void Report::Fact(FactKey key, Hex value) { PutNumber(key, value.value, FactEntry::Form::Hex, value.min_digits); }

std::optional<std::string_view> Report::FindFact(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;  // moved from
  const Slot &s = slots_[Find(key, FactKey::Hash(key))];
  if (s.index == 0) return std::nullopt;
  FactEntry &f = facts_[s.index - 1];
  // A KindUnread fact already has its text, so its kind is left for Settle(). Only numbers need
  // writing here.
  if (f.form == FactEntry::Form::Decimal || f.form == FactEntry::Form::Hex) Write(f);
  return f.value;
}

namespace {
std::vector<std::pair<std::string, ReportSectionFn>> &Sections() {
  // Created on first use, so registration does not depend on the order of static initialisation.
  static std::vector<std::pair<std::string, ReportSectionFn>> sections;
  return sections;
}
}  // namespace

// Registering a name again swaps its function but keeps its place; a new name goes last in the
// order shown.
void RegisterReportSection(std::string name, ReportSectionFn fn) {
  auto &sections = Sections();
  for (auto &[n, f] : sections)
    if (n == name) {
      f = fn;
      return;
    }
  sections.emplace_back(std::move(name), fn);
}

const std::vector<std::pair<std::string, ReportSectionFn>> &ReportSections() { return Sections(); }

}  // namespace sim
