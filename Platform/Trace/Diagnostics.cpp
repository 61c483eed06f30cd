/*
 * Files each problem in one of two lists by severity, so that a warning never makes Empty() false.
 */
#include "Trace/Diagnostics.h"

namespace sim {

void Diagnostics::Report(std::string_view code, std::string message, uint64_t time_ps) {
  list_.push_back(Diagnostic{std::string(code), std::move(message), time_ps, Severity::Diagnostic});
}

void Diagnostics::Warn(std::string_view code, std::string message, uint64_t time_ps) {
  warnings_.push_back(Diagnostic{std::string(code), std::move(message), time_ps, Severity::Warning});
}

size_t Diagnostics::Count(std::string_view code) const {
  size_t n = 0;
  // Iterates over pointers, since a braced list of the vectors themselves would copy both of them.
  for (const auto *list : {&list_, &warnings_})
    for (const auto &d : *list)
      if (d.code == code) ++n;
  return n;
}

const char *SeverityName(Severity severity) { return severity == Severity::Warning ? "warning" : "diagnostic"; }

}  // namespace sim
