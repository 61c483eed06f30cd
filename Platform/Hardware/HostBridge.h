// Host bridge 00:00.0 (the DRAM controller): identification and PCIEXBAR, which places the
// 256 MiB memory-mapped configuration window.
#pragma once
#include "Hardware/HardwareConfig.h"
#include "Hardware/PciHost.h"
#include "IndustryStandard/PchRegisters.h"

namespace sim {

class HostBridge : public PciFunction {
 public:
  static constexpr uint16_t kPciexbar = PCH_HOST_PCIEXBAR - PCH_HOST_BRIDGE_CFG;
  // PCIEXBAR: bit 0 PCIEXBAREN, bits 38:28 the window base; LENGTH (2:1) is fixed at 256 MiB and
  // everything else reads 0.
  static constexpr uint32_t kPciexbarLowWritable = 0xF0000001;
  static constexpr uint32_t kPciexbarHighWritable = 0x0000007F;

  explicit HostBridge(const PciHostConfig &config);
  std::string_view Name() const override { return "host-bridge"; }

  uint64_t Pciexbar() const { return Read(kPciexbar, 8); }
  // Where PCIEXBAR puts ECAM now; nothing while it is disabled.
  Window EcamWindow() const;
};

}  // namespace sim
