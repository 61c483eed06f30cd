// Fault injection: any platform call can be told to fail. A fault point is named by channel and
// op ("boot.AllocatePool", one of Trace/FaultPoints.h); a rule fails its Nth occurrence
// (1-based), the Nth and every later one, or every occurrence.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Trace/FaultPoints.h"

namespace sim {

struct FaultRule {
  std::string point;     // "boot.AllocatePool"
  uint64_t occurrence;   // 1-based; 0 means every occurrence
  bool from = false;     // fail the occurrence and every later one (a fault that persists)
  bool Fires(uint64_t n) const { return occurrence == 0 || n == occurrence || (from && n > occurrence); }
};

// A point reached and how often: names point into the catalogue, so a copy costs no strings.
struct FaultCount {
  std::string_view point;
  uint64_t count = 0;
  bool operator==(const FaultCount &) const = default;
};

// The points a boot reached, in name order (the order `dxesim faults` walks them).
class FaultCounts {
 public:
  using const_iterator = std::vector<FaultCount>::const_iterator;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view point) const;
  bool operator==(const FaultCounts &) const = default;

 private:
  friend class Faults;
  std::vector<FaultCount> entries_;
};

class Faults {
 public:
  void Add(const FaultRule &rule);
  void ClearRules();
  // Counts one occurrence of the point and answers whether it is to fail. Models name their
  // points with FaultPoint("channel.Op"), checked while compiling.
  bool ShouldFail(FaultPointId point) {
    const uint64_t n = ++counts_[point] + TogetherOf(point);
    if (!armed_[point]) [[likely]] return false;
    return ShouldFailArmed(point, n);
  }
  // Counts an occurrence that cannot fail, right while no rule names the point.
  void Reach(FaultPointId point) {
    ++counts_[point];
    if (Together(point)) NoteTogetherLimit();
  }
  // The points every PM1_TMR read reaches (the timer's three and the ACPI decode's), side by
  // side in the catalogue: a read that none of them can fail counts all of them with one add,
  // which each count of these points takes in. TogetherQuiet says, in one compare, that no rule
  // fails any of them at the next such read: none names them, or the occurrences they fail are
  // still ahead or all past (a walk's run fails one read of the thousands a boot makes).
  static constexpr FaultPointId kTogetherFirst = FaultPoint("pmtimer.Stopped");
  static constexpr size_t kTogetherCount = 4;
  bool TogetherQuiet() const { return together_ + 1 < together_limit_; }
  void ReachTogether() { ++together_; }
  // A service member named at its call site, its point found while compiling. Asking for one
  // the catalogue lacks is a model's mistake: std::logic_error.
  template <const std::string_view &Channel>
  bool ShouldFail(ServiceOp<Channel> op) {
    if (op.point == kNoFaultPoint) NotInCatalogue(Channel, op.name);
    return ShouldFail(op.point);
  }
  // A point named at run time (a protocol member looked up in a table); std::logic_error when
  // the catalogue lacks it, as above.
  bool ShouldFail(std::string_view channel, std::string_view op);
  // How often each point was reached since the last ResetCounts, by name: what `dxesim faults`
  // walks. Points not reached are absent.
  std::map<std::string, uint64_t, std::less<>> Counts() const;
  FaultCounts Reached() const;
  uint64_t Count(std::string_view point) const;
  void ResetCounts();
  const std::vector<FaultRule> &Rules() const { return rules_; }

 private:
  static bool Together(FaultPointId point) { return static_cast<size_t>(point - kTogetherFirst) < kTogetherCount; }
  uint64_t TogetherOf(FaultPointId point) const { return Together(point) ? together_ : 0; }
  uint64_t CountOf(FaultPointId point) const { return counts_[point] + TogetherOf(point); }
  bool ShouldFailArmed(FaultPointId point, uint64_t n) {
    const bool fails = n >= next_fire_[point] && FiresNow(point, n);
    if (Together(point)) NoteTogetherLimit();
    return fails;
  }
  // Sets together_limit_ from the rules, counts and next firings of the points reached together.
  void NoteTogetherLimit();
  bool RuleFires(FaultPointId point, uint64_t n) const;
  // Whether a rule fails occurrence n, one at or past the point's next firing; moves that on.
  bool FiresNow(FaultPointId point, uint64_t n);
  // The first occurrence from `from` on that some rule of the point fails (UINT64_MAX: none).
  uint64_t NextFire(FaultPointId point, uint64_t from) const;
  [[noreturn]] static void NotInCatalogue(std::string_view channel, std::string_view op);

  std::vector<FaultRule> rules_;
  std::vector<FaultPointId> rule_points_;              // rules_[i]'s point
  std::array<bool, kFaultPointCount> armed_{};         // some rule names the point
  // Occurrences of each point; those of the points reached together also take in together_.
  std::array<uint64_t, kFaultPointCount> counts_{};
  uint64_t together_ = 0;  // ReachTogether since the last ResetCounts
  // For an armed point, at or below the first occurrence past its count that a rule fails: an
  // occurrence before it is answered without a walk of the rules (a run whose timer alternates
  // asks four points at every one of its many thousand reads).
  std::array<uint64_t, kFaultPointCount> next_fire_{};
  // The least, over the points reached together that a rule names, of the point's next firing
  // less its own count: while together_ + 1 stays below it, none of them fails at the next read.
  uint64_t together_limit_ = UINT64_MAX;
};

}  // namespace sim
