/*
 * Counts visits to each fault point and matches the count against the rules.
 */
#include "Trace/Faults.h"

#include <stdexcept>

#include "Trace/FaultPoints.h"

namespace sim {

bool Faults::ShouldFail(std::string_view point) {
  auto it = counts_.find(point);
  if (it == counts_.end()) {
    if (FindFaultPoint(point) == nullptr)
      throw std::logic_error("fault point " + std::string(point) + " is not in the fault point catalogue");
    it = counts_.emplace(std::string(point), 0).first;
  }
  // Incremented before the rules are checked, so the first visit gives n = 1, as 1-based
  // occurrences need.
  const uint64_t n = ++it->second;
  for (const auto &rule : rules_)
    if (rule.point == point && rule.Fires(n)) return true;
  return false;
}

}  // namespace sim
