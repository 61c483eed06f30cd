// The hardware of one simulated machine: the bus and its devices, the processor, the PCI host
// with the host bridge and the LPC bridge, the ACPI PM timer, port 0x80 and CMOS. The SPI
// controller and flash parts attach to `bus` and `lpc` from their own files.
#pragma once
#include <memory>

#include "Hardware/Bus.h"
#include "Hardware/Cmos.h"
#include "Hardware/Cpu.h"
#include "Hardware/HardwareConfig.h"
#include "Hardware/HostBridge.h"
#include "Hardware/LpcBridge.h"
#include "Hardware/PciHost.h"
#include "Hardware/PmTimer.h"
#include "Hardware/PostCodePorts.h"

struct HOST_BUS_HOOKS;

namespace sim {

class SpiController;

class Hardware {
 public:
  Hardware(Context &ctx, const HardwareConfig &config);
  Hardware(const Hardware &) = delete;
  Hardware &operator=(const Hardware &) = delete;

  Context &ctx;
  const HardwareConfig config;
  Bus bus;
  Cpu cpu;
  HostBridge host_bridge;
  LpcBridge lpc;
  PciHost pci;
  PmTimer pm_timer;
  PostCodePorts post_codes;
  Cmos cmos;
  // The SPI controller, whose status words the flash driver polls: the processor's 16-bit reads
  // of them are made inline (Bus::ReadWordQuietly). Set by the flash hardware's owner.
  const SpiController *spi = nullptr;
};

// Routes the host build's hardware primitives to one Hardware for its lifetime (the previous
// binding comes back when it ends).
class HostBusBinding {
 public:
  explicit HostBusBinding(Hardware &hardware);
  ~HostBusBinding();
  HostBusBinding(const HostBusBinding &) = delete;
  HostBusBinding &operator=(const HostBusBinding &) = delete;

 private:
  std::unique_ptr<HOST_BUS_HOOKS> hooks_;
  const HOST_BUS_HOOKS *previous_;
};

}  // namespace sim
