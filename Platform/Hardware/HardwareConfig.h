// The hardware sections of a board: processor, timing, PCI host, LPC bridge, PM timer and the
// TSC frequency table entry the firmware may already hold. Defaults are the default board.
#pragma once
#include <cstdint>
#include <optional>

#include "Hardware/Timing.h"

namespace sim {

struct CpuConfig {
  uint64_t tsc_hz = 2'400'000'000;  // invariant TSC rate
  bool interrupts_enabled = true;   // RFLAGS.IF when the driver is started (DXE runs with IF set)
};

struct PciHostConfig {
  uint32_t pciexbar = 0xE0000001;          // host bridge 00:00.0 offset 0x60 (base, enable bit 0)
  std::optional<uint32_t> ecam_fixed_base; // a second window that decodes whatever PCIEXBAR says
  uint16_t host_bridge_device_id = 0x0100; // 2nd generation Core DRAM controller
};

struct LpcConfig {
  bool present = true;          // false: nothing answers at 00:1F.0 (a function hidden or absent)
  uint16_t device_id = 0x1C44;  // 6 series LPC interface (Z68)
  uint16_t pmbase = 0x0401;     // offset 0x40
  uint8_t acpi_cntl = 0x00;     // offset 0x44; ACPI_EN (bit 7) clear: the ACPI range is not decoded
  uint8_t bios_cntl = 0x08;     // offset 0xDC; SRC = 10b
  uint32_t rcba = 0xFED1C001;   // offset 0xF0
};

struct PmTimerConfig {
  bool stopped = false;   // the counter does not run (a broken or gated timer)
  uint32_t start = 0;     // the 24-bit counter's value at virtual time 0
};

// The firmware's TSC frequency configuration-table entry, present before the driver loads.
struct TscTableConfig {
  std::optional<uint64_t> table_entry_hz;
};

struct HardwareConfig {
  CpuConfig cpu;
  TimingTable timing;
  PciHostConfig pci;
  LpcConfig lpc;
  PmTimerConfig pm_timer;
  TscTableConfig tsc;
};

}  // namespace sim
