// Scenario steps: what happens on the board after load (a graphics driver calling GetEdid, a
// protocol installed later, ExitBootServices, ...). Each area registers its actions from one
// explicit registration function (static initialisers in a static library are not reliable);
// RegisterAllScenarioActions() calls them all.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Board/BoardConfig.h"

namespace sim {

class Machine;

struct ScenarioAction {
  std::string name;                   // "get-edid"
  std::string help;                   // one line, for --help and the README
  std::vector<std::string> required;  // argument keys that must be present
  std::vector<std::string> optional;  // argument keys that may be present
  // Runs the step. Arguments were checked against required/optional when the board was read;
  // a value that cannot be used throws BoardError via StepError().
  std::function<void(Machine &, const ScenarioStep &)> run;
  // Optional: checks argument values when the board is read, so a bad value stops the board
  // before anything runs. Throws BoardError via StepError().
  std::function<void(const BoardConfig &, const ScenarioStep &)> check;
};

void RegisterScenarioAction(ScenarioAction action);
const ScenarioAction *FindScenarioAction(std::string_view name);
const std::vector<ScenarioAction> &ScenarioActions();
// Idempotent: registers every area's actions once.
void RegisterAllScenarioActions();

// Typed access to a step's arguments, with file:line errors.
uint64_t StepU64(const BoardConfig &board, const ScenarioStep &step, std::string_view key, uint64_t fallback);
std::string StepStr(const ScenarioStep &step, std::string_view key, std::string fallback = {});
// A GUID argument: a protocol or GUID name ("EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL",
// "gEfiDxeSmmReadyToLockProtocolGuid") or the text form "60FF8964-E906-41D0-AFED-F241E974E08E".
EFI_GUID StepGuid(const BoardConfig &board, const ScenarioStep &step, std::string_view key);
[[noreturn]] void StepError(const BoardConfig &board, const ScenarioStep &step, std::string_view key,
                            const std::string &message);

}  // namespace sim
