// API and hardware misuse and model-level problems seen during a boot. A normal boot records no
// diagnostic. A warning is misuse that the driver's design makes on purpose (a write a lock
// ignores, say): the report shows it with its reason, and it does not fail the boot.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class Severity { Diagnostic, Warning };

struct Diagnostic {
  std::string code;     // short stable key, e.g. "event-closed-twice", "pool-leak"
  std::string message;  // what happened, for the report (a warning's says why it is allowed)
  uint64_t time_ps = 0;
  Severity severity = Severity::Diagnostic;
};

class Diagnostics {
 public:
  void Report(std::string_view code, std::string message, uint64_t time_ps = 0);
  void Warn(std::string_view code, std::string message, uint64_t time_ps = 0);
  // Diagnostics only: what fails a boot.
  const std::vector<Diagnostic> &All() const { return list_; }
  const std::vector<Diagnostic> &Warnings() const { return warnings_; }
  bool Empty() const { return list_.empty(); }
  // Diagnostics and warnings with this code.
  size_t Count(std::string_view code) const;
  void Clear() {
    list_.clear();
    warnings_.clear();
  }

 private:
  std::vector<Diagnostic> list_;
  std::vector<Diagnostic> warnings_;
};

const char *SeverityName(Severity severity);

}  // namespace sim
