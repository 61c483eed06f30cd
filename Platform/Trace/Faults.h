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

class Faults {
 public:
  void Add(const FaultRule &rule);
  void ClearRules();
  // Counts one occurrence of the point and answers whether it is to fail. Models name their
  // points with FaultPoint("channel.Op"), checked while compiling.
  bool ShouldFail(FaultPointId point) {
    const uint64_t n = ++counts_[point];
    return armed_[point] && RuleFires(point, n);
  }
  // A point named at run time ("boot" and a service's name). One missing from the catalogue is
  // a model's mistake: std::logic_error.
  bool ShouldFail(std::string_view channel, std::string_view op);
  // How often each point was reached since the last ResetCounts, by name: what `dxesim faults`
  // walks. Points not reached are absent.
  std::map<std::string, uint64_t, std::less<>> Counts() const;
  uint64_t Count(std::string_view point) const;
  void ResetCounts() { counts_.fill(0); }
  const std::vector<FaultRule> &Rules() const { return rules_; }

 private:
  bool RuleFires(FaultPointId point, uint64_t n) const;

  std::vector<FaultRule> rules_;
  std::vector<FaultPointId> rule_points_;              // rules_[i]'s point
  std::array<bool, kFaultPointCount> armed_{};         // some rule names the point
  std::array<uint64_t, kFaultPointCount> counts_{};
};

}  // namespace sim
