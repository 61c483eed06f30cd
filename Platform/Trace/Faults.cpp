/*
 * Keeps the fault rules and the occurrence counts, and works out ahead of time when each ruled
 * point fails next. Add stores a rule and computes that next firing; a later ShouldFail compares
 * its occurrence number with it and walks the rules only once it is reached. Any change to rules,
 * counts or firings must be followed by NoteTogetherLimit, or TogetherQuiet answers from a stale
 * limit.
 */
#include "Trace/Faults.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

void Faults::Add(const FaultRule &rule) {
  // A rule naming no known point never fires; the board reader refuses such names first.
  const FaultPointId id = FaultPointIdOf(rule.point);
  // Both vectors grow together, unknown points included, so index i names the same rule in each;
  // NextFire below already needs the new entry.
  rules_.push_back(rule);
  rule_points_.push_back(id);
  if (id == kNoFaultPoint) return;
  armed_[id] = true;
  // Occurrences already counted are past: with a count of 5, a one-time rule for the 3rd leaves
  // UINT64_MAX here.
  next_fire_[id] = NextFire(id, CountOf(id) + 1);
  NoteTogetherLimit();
}

void Faults::ClearRules() {
  rules_.clear();
  rule_points_.clear();
  // The old next_fire_ values may stay, since they are read only for armed points and Add
  // recomputes them.
  armed_.fill(false);
  NoteTogetherLimit();
}

void Faults::ResetCounts() {
  counts_.fill(0);
  together_ = 0;
  // Rules outlive a reset, so a one-time rule that has fired is due again.
  for (size_t i = 0; i < kFaultPointCount; ++i)
    if (armed_[i]) next_fire_[i] = NextFire(static_cast<FaultPointId>(i), 1);
  NoteTogetherLimit();
}

void Faults::NoteTogetherLimit() {
  uint64_t limit = UINT64_MAX;
  for (size_t i = 0; i < kTogetherCount; ++i) {
    // With 10 own counts and a next firing at 15 the limit is 5, so the read that brings together_
    // to 5 is the one that fails.
    const size_t point = kTogetherFirst + i;
    // next_fire_ lies past the point's count (or is UINT64_MAX): the difference cannot wrap.
    if (armed_[point]) limit = std::min(limit, next_fire_[point] - counts_[point]);
  }
  together_limit_ = limit;
}

bool Faults::FiresNow(FaultPointId point, uint64_t n) {
  // Reach and ReachTogether count without moving next_fire_, so n may lie beyond it and the rules
  // must be asked again.
  const bool fires = RuleFires(point, n);
  next_fire_[point] = NextFire(point, n + 1);
  return fires;
}

uint64_t Faults::NextFire(FaultPointId point, uint64_t from) const {
  uint64_t next = UINT64_MAX;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (rule_points_[i] != point) continue;
    const FaultRule &r = rules_[i];
    // A rule for every occurrence, or a persistent one already begun, fails `from` itself, and
    // nothing can come earlier. One-time rules for 3 and 7 asked from 4 give 7.
    if (r.occurrence == 0 || (r.from && r.occurrence <= from)) return from;
    if (r.occurrence >= from) next = std::min(next, r.occurrence);
  }
  return next;
}

bool Faults::ShouldFail(std::string_view channel, std::string_view op) {
  const FaultPointId id = FindFaultPointId(channel, op);
  // Thrown before anything is counted.
  if (id == kNoFaultPoint) NotInCatalogue(channel, op);
  return ShouldFail(id);
}

void Faults::NotInCatalogue(std::string_view channel, std::string_view op) {
  throw std::logic_error(std::string("fault point ") + std::string(channel) + "." + std::string(op) +
                         " is not in the fault point catalogue");
}

bool Faults::RuleFires(FaultPointId point, uint64_t n) const {
  for (size_t i = 0; i < rules_.size(); ++i)
    if (rule_points_[i] == point && rules_[i].Fires(n)) return true;
  return false;
}

std::map<std::string, uint64_t, std::less<>> Faults::Counts() const {
  std::map<std::string, uint64_t, std::less<>> out;
  const auto catalogue = FaultPointCatalogue();
  for (size_t i = 0; i < kFaultPointCount; ++i) {
    const uint64_t count = CountOf(static_cast<FaultPointId>(i));
    if (count != 0) out.emplace(std::string(catalogue[i].name), count);
  }
  return out;
}

FaultCounts Faults::Reached() const {
  // The catalogue's indices in name order, sorted once.
  static const std::vector<FaultPointId> by_name = [] {
    std::vector<FaultPointId> ids(kFaultPointCount);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<FaultPointId>(i);
    const auto catalogue = FaultPointCatalogue();
    std::sort(ids.begin(), ids.end(), [&](FaultPointId a, FaultPointId b) { return catalogue[a].name < catalogue[b].name; });
    return ids;
  }();
  FaultCounts out;
  // Sized once: a boot reaches dozens of points.
  size_t reached = 0;
  for (size_t i = 0; i < kFaultPointCount; ++i) reached += CountOf(static_cast<FaultPointId>(i)) != 0;
  out.entries_.reserve(reached);
  const auto catalogue = FaultPointCatalogue();
  for (FaultPointId id : by_name)
    if (const uint64_t count = CountOf(id); count != 0) out.entries_.push_back({catalogue[id].name, count});
  return out;
}

bool FaultCounts::contains(std::string_view point) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const FaultCount &c) { return c.point == point; });
}

uint64_t Faults::Count(std::string_view point) const {
  const FaultPointId id = FaultPointIdOf(point);
  // An unknown name reads as 0 here, where ShouldFail throws.
  return id == kNoFaultPoint ? 0 : CountOf(id);
}

}  // namespace sim
