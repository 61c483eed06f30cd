// The board's timing table: what each kind of access costs in virtual time. Polling loops run as
// many times as they would on the board because every access advances the one clock.
#pragma once
#include <cstdint>

namespace sim {

struct TimingTable {
  uint64_t port_io_ps = 1'000'000;     // one I/O cycle forwarded to the LPC side (about 1 us)
  uint64_t pci_cfg_ps = 250'000;       // an access to CONFIG_ADDRESS or CONFIG_DATA
  uint64_t mmio_ps = 150'000;          // one uncached memory-mapped register access
  uint64_t tsc_read_ps = 10'000;       // RDTSC
  uint64_t pause_ps = 40'000;          // PAUSE
  uint64_t cpu_op_ps = 1'000;          // CLI, STI, PUSHFQ/POP
  uint64_t spi_clock_hz = 20'000'000;  // SPI bus clock of the flash interface
};

}  // namespace sim
