// What every boot-level harness holds a boot to: no exception but the board reader's, and the
// driver ends Resident (every input reaches it through firmware data and hardware that the
// driver must survive). Diagnostics a fuzzed platform causes by itself (an opcode the part does
// not model) are the model's, not the driver's.
#pragma once
#include <string_view>

#include "Boot.h"

namespace fuzz {

inline bool ModelOnlyDiagnostic(std::string_view code) {
  return code == "flash-command-unmodelled" || code == "spi-hwseq-unmodelled";
}

// 0: sound; 1: a rule broken.
inline int CheckBoot(const sim::dxesim::BootResult &r, bool may_hang = false) {
  if (r.hung && !may_hang) return 1;
  if (!r.hung && r.state != sim::Lifecycle::Resident) return 1;
  for (const auto &d : r.diagnostics)
    if (!ModelOnlyDiagnostic(d.code)) return 1;
  return 0;
}

}  // namespace fuzz
