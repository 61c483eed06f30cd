#include "Trace/Faults.h"

namespace sim {

bool Faults::ShouldFail(std::string_view point) {
  auto it = counts_.find(point);
  if (it == counts_.end()) it = counts_.emplace(std::string(point), 0).first;
  const uint64_t n = ++it->second;
  for (const auto &rule : rules_)
    if (rule.point == point && (rule.occurrence == 0 || rule.occurrence == n)) return true;
  return false;
}

}  // namespace sim
