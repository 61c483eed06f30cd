#include "Trace/Diagnostics.h"

namespace sim {

void Diagnostics::Report(std::string_view code, std::string message, uint64_t time_ps) {
  list_.push_back(Diagnostic{std::string(code), std::move(message), time_ps});
}

size_t Diagnostics::Count(std::string_view code) const {
  size_t n = 0;
  for (const auto &d : list_)
    if (d.code == code) ++n;
  return n;
}

}  // namespace sim
