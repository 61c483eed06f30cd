// The hardware sections of a board file:
//   [cpu]      tsc_hz, interrupts_enabled
//   [timing]   port_io_ps, pci_cfg_ps, mmio_ps, tsc_read_ps, pause_ps, cpu_op_ps, spi_clock_hz
//   [pci]      pciexbar, ecam_fixed_base, host_bridge_device_id
//   [lpc]      present, device_id, pmbase, acpi_cntl, bios_cntl, rcba
//   [pm_timer] stopped, start
//   [tsc]      table_entry_hz
// Every key is optional (the default board's value applies); unknown keys are errors.
#pragma once
#include "BoardText/BoardError.h"
#include "Hardware/HardwareConfig.h"

namespace sim {

class TomlSection;

// Reads the tables above from the board file's root table into `hardware`.
void ParseHardware(TomlSection &root, HardwareConfig &hardware);

}  // namespace sim
