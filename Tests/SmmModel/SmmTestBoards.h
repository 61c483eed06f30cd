// Boards and trace helpers shared by the SMM, boot script and runtime address suites.
#pragma once
#include <gtest/gtest.h>

#include "Trace/TraceAddress.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Board/BoardFile.h"
#include "Board/Machine.h"
#include "Board/Scenario.h"
#include "DriverLink/ModuleState.h"
#include "Trace/Trace.h"
#include "Uefi/UefiSystemTable.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace smmtest {

// A board from TOML text (the board file reader checks it as it checks a file).
inline sim::BoardConfig Board(std::string_view toml) { return sim::ReadBoardText(toml, "test-board.toml"); }

inline uint64_t Addr(const void *p) { return reinterpret_cast<uint64_t>(p); }

// The records of one channel (and op), in order.
inline std::vector<const sim::TraceRecord *> Records(sim::Machine &m, std::string_view channel,
                                                     std::string_view op = {}) {
  return m.Ctx().trace.Select(channel, op);
}

using sim::AddressOf;

// The Address argument of every registry call of one kind, in order.
inline std::vector<uint64_t> RegistryAddresses(sim::Machine &m, std::string_view op) {
  std::vector<uint64_t> out;
  for (const auto *r : Records(m, "registry", op)) out.push_back(AddressOf(*r, "Address"));
  return out;
}

// LocateProtocol calls for a protocol (by its trace name).
inline size_t Lookups(sim::Machine &m, std::string_view protocol) {
  size_t n = 0;
  for (const auto *r : Records(m, "boot", "LocateProtocol"))
    if (r->S("protocol") == protocol) ++n;
  return n;
}

// One scenario step, run as the machine's scenario runs it.
inline void RunStep(sim::Machine &m, const std::string &action, std::map<std::string, std::string> args = {}) {
  sim::RegisterAllScenarioActions();
  const sim::ScenarioAction *a = sim::FindScenarioAction(action);
  ASSERT_NE(a, nullptr) << action;
  sim::ScenarioStep step;
  step.action = action;
  step.args = std::move(args);
  if (a->check) a->check(m.Board(), step);
  a->run(m, step);
}

inline void ExpectNoDiagnostics(sim::Machine &m) {
  for (const auto &d : m.Ctx().diags.All()) ADD_FAILURE() << d.code << ": " << d.message;
}

}  // namespace smmtest
