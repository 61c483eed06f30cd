// What every boot-level harness holds a boot to: no exception but the board reader's, and the
// driver ends Resident (every input reaches it through firmware data and hardware that the
// driver must survive). Diagnostics a fuzzed platform causes by itself (an opcode from a fuzzed
// command table that the part does not know or the model does not model) are the model's, not
// the driver's.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Boot.h"

namespace fuzz {

inline bool ModelOnlyDiagnostic(std::string_view code) {
  return code == "flash-command-unmodelled" || code == "flash-command-ignored" || code == "spi-hwseq-unmodelled";
}

// A boot the CPU stopped because the platform data named a non-canonical address (a command
// table's flash addresses, written as given): the platform's answer, as on a board.
inline bool StoppedAtABogusAddress(const sim::dxesim::BootResult &r) {
  for (const auto &d : r.diagnostics)
    if (d.code == "cpu-fault" && d.message.find("non-canonical") != std::string::npos) return true;
  return false;
}

// 0: sound; 1: a rule broken (with EDID_FUZZ_VERBOSE set, the reasons go to stderr).
inline int CheckBoot(const sim::dxesim::BootResult &r, bool may_hang = false) {
  if (StoppedAtABogusAddress(r)) return 0;
  bool broken = (r.hung && !may_hang) || (!r.hung && r.state != sim::Lifecycle::Resident);
  for (const auto &d : r.diagnostics) broken = broken || !ModelOnlyDiagnostic(d.code);
  if (broken && std::getenv("EDID_FUZZ_VERBOSE") != nullptr)
    for (const auto &reason : r.Reasons()) std::fprintf(stderr, "fuzz: %s\n", reason.c_str());
  return broken ? 1 : 0;
}

}  // namespace fuzz
