// Scenario steps of image mode: a further instance of the driver image on the same platform.
#pragma once

namespace sim {

void RegisterImageScenarioActions();

}  // namespace sim
