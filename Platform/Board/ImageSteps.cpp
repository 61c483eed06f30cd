/*
 * Registers the load-image scenario step, whose action has the machine load one more instance of
 * the driver image and traces the entry point's status under the chosen name.
 */
#include "Board/ImageSteps.h"

#include <fmt/format.h>

#include "Board/Machine.h"
#include "Board/Scenario.h"
#include "Trace/StatusNames.h"

namespace sim {

void RegisterImageScenarioActions() {
  ScenarioAction action;
  action.name = "load-image";
  action.help =
      "image mode only: the platform loads a further instance of the driver image (a handle of its own "
      "with EFI_LOADED_IMAGE_PROTOCOL, fresh module state) and calls its entry point; `name` (default "
      "\"image2\") names it in the report";
  action.optional = {"name"};
  action.check = [](const BoardConfig &board, const ScenarioStep &step) {
    // Leaving `name` out is fine, since run supplies a default; only an explicit empty string is
    // rejected.
    if (step.args.contains("name") && StepStr(step, "name").empty())
      StepError(board, step, "name", "name must not be empty");
  };
  action.run = [](Machine &machine, const ScenarioStep &step) {
    const std::string name = StepStr(step, "name", "image2");
    // Two steps that both omit `name` collide here: the second also resolves to "image2".
    for (const auto &extra : machine.ExtraImages())
      if (extra.name == name) StepError(machine.Board(), step, "name", fmt::format("an image named '{}' is loaded already", name));
    // An error status is only recorded, so the scenario goes on; outside image mode this call
    // throws.
    const EFI_STATUS status = machine.LoadAnotherImage(name);
    machine.Ctx().trace.Record(event::kLoadImage, {{"name", name}, {"status", uint64_t(status)}});
  };
  RegisterScenarioAction(std::move(action));
}

}  // namespace sim
