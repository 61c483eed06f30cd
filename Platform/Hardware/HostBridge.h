// Host bridge 00:00.0 (the DRAM controller): identification and PCIEXBAR, which places the
// memory-mapped configuration window (256, 128 or 64 MiB, by its LENGTH field).
#pragma once
#include "Hardware/HardwareConfig.h"
#include "Hardware/PciHost.h"
#include "IndustryStandard/PchRegisters.h"

namespace sim {

class HostBridge : public PciFunction {
 public:
  static constexpr uint16_t kPciexbar = PCH_HOST_PCIEXBAR - PCH_HOST_BRIDGE_CFG;
  // PCIEXBAR: bit 0 PCIEXBAREN, bits 2:1 LENGTH, bits 38:26 the window base; the base bits below
  // the window size (27:26 for 256 MiB, 26 for 128 MiB) read 0, and everything else reads 0.
  static constexpr uint32_t kPciexbarLowWritable =
      PCH_PCIEXBAR_BASE_MASK | PCH_PCIEXBAR_LENGTH_MASK | PCH_PCIEXBAR_ENABLE;
  static constexpr uint32_t kPciexbarHighWritable = 0x0000007F;

  // The LENGTH field of a PCIEXBAR value.
  static unsigned PciexbarLength(uint64_t pciexbar) {
    return static_cast<unsigned>((pciexbar & PCH_PCIEXBAR_LENGTH_MASK) >> PCH_PCIEXBAR_LENGTH_SHIFT);
  }
  // Window size a LENGTH selects; 0 for the reserved value 3.
  static uint64_t PciexbarWindowSize(unsigned length) {
    return length <= PCH_PCIEXBAR_LENGTH_64MB ? PciHost::kEcamSize >> length : 0;
  }
  // The low dword's bits that hold with this LENGTH (a reserved LENGTH leaves the 256 MiB base).
  static uint32_t PciexbarLowHeld(unsigned length);

  explicit HostBridge(const PciHostConfig &config);
  std::string_view Name() const override { return "host-bridge"; }

  uint64_t Pciexbar() const { return Read(kPciexbar, 8); }
  // Where PCIEXBAR puts ECAM now; nothing while it is disabled or LENGTH is reserved.
  Window EcamWindow() const;

 protected:
  void Written(uint16_t reg) override;
};

}  // namespace sim
