// Fault injection: any platform call can be told to fail. A fault point is named by channel and
// op ("boot.AllocatePool", one of Trace/FaultPoints.h); a rule fails its Nth occurrence
// (1-based), the Nth and every later one, or every occurrence.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct FaultRule {
  std::string point;     // "boot.AllocatePool"
  uint64_t occurrence;   // 1-based; 0 means every occurrence
  bool from = false;     // fail the occurrence and every later one (a fault that persists)
  bool Fires(uint64_t n) const { return occurrence == 0 || n == occurrence || (from && n > occurrence); }
};

class Faults {
 public:
  void Add(const FaultRule &rule) { rules_.push_back(rule); }
  void ClearRules() { rules_.clear(); }
  // Counts one occurrence of the point and answers whether it is to fail. A point missing from
  // the catalogue is a model's mistake: std::logic_error.
  bool ShouldFail(std::string_view point);
  // How often each point was reached since the last ResetCounts: what `dxesim faults` walks.
  const std::map<std::string, uint64_t, std::less<>> &Counts() const { return counts_; }
  void ResetCounts() { counts_.clear(); }
  const std::vector<FaultRule> &Rules() const { return rules_; }

 private:
  std::vector<FaultRule> rules_;
  std::map<std::string, uint64_t, std::less<>> counts_;
};

}  // namespace sim
