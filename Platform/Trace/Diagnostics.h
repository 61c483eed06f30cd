// API misuse and model-level problems seen during a boot. A normal boot records none.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Diagnostic {
  std::string code;     // short stable key, e.g. "event-closed-twice", "pool-leak"
  std::string message;  // what happened, for the report
  uint64_t time_ps = 0;
};

class Diagnostics {
 public:
  void Report(std::string_view code, std::string message, uint64_t time_ps = 0);
  const std::vector<Diagnostic> &All() const { return list_; }
  bool Empty() const { return list_.empty(); }
  size_t Count(std::string_view code) const;
  void Clear() { list_.clear(); }

 private:
  std::vector<Diagnostic> list_;
};

}  // namespace sim
