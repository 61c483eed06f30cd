// Names the driver functions whose calls show as spans on the timeline.
#pragma once

namespace sim::dxesim {

// Idempotent.
void NameDriverFunctions();

}  // namespace sim::dxesim
