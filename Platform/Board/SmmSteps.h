// The scenario steps that drive the board's SMM side, runtime address registry and boot script
// (Firmware/SmmBoard.h):
//   install-dxe-smm-ready-to-lock, install-smm-ready-to-lock, install-registry,
//   set-virtual-address-map (offset), boot-script-table (table, script_length, table_space),
//   s3-resume (clobber).
#pragma once
#include "Board/BoardConfig.h"

namespace sim {

class TomlSection;

// The scenario actions above.
void RegisterSmmScenarioActions();

// Checks the install-registry steps against [runtime] registry, once both the scenario and the
// SMM sections are read. Throws BoardError.
void CheckSmmScenario(TomlSection &root, const BoardConfig &board);

}  // namespace sim
