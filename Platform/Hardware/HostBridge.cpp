#include "Hardware/HostBridge.h"

namespace sim {

uint32_t HostBridge::PciexbarLowHeld(unsigned length) {
  const uint64_t size = PciexbarWindowSize(length);
  const uint32_t below = static_cast<uint32_t>((size != 0 ? size : PciHost::kEcamSize) - 1);
  return kPciexbarLowWritable & ~(below & PCH_PCIEXBAR_BASE_MASK);
}

HostBridge::HostBridge(const PciHostConfig &config) {
  Define(0x00, 2, 0x8086);
  Define(0x02, 2, config.host_bridge_device_id);
  Define(0x04, 2, 0x0006);      // PCICMD: memory and bus master hardwired on
  Define(0x06, 2, 0x0090);      // PCISTS: capability list, fast back-to-back
  Define(0x08, 1, 0x09);        // revision
  Define(0x09, 3, 0x060000);    // host bridge
  Define(0x0E, 1, 0x00);        // single-function header type 0
  Define(kPciexbar, 4, config.pciexbar & PciexbarLowHeld(PciexbarLength(config.pciexbar)), kPciexbarLowWritable);
  Define(kPciexbar + 4, 4, 0, kPciexbarHighWritable);
}

void HostBridge::Written(uint16_t reg) {
  if (reg < kPciexbar || reg >= kPciexbar + 4) return;
  // The base bits below the window are address mask bits: they read 0 whatever was written.
  const auto low = static_cast<uint32_t>(Read(kPciexbar, 4));
  const uint32_t held = low & PciexbarLowHeld(PciexbarLength(low));
  for (unsigned i = 0; i < 4; ++i) Store(static_cast<uint16_t>(kPciexbar + i), static_cast<uint8_t>(held >> (8 * i)));
}

Window HostBridge::EcamWindow() const {
  const uint64_t bar = Pciexbar();
  if ((bar & PCH_PCIEXBAR_ENABLE) == 0) return {};
  const uint64_t size = PciexbarWindowSize(PciexbarLength(bar));
  if (size == 0) return {};  // reserved LENGTH: no window is defined
  return {bar & 0x0000007FFC000000ull & ~(size - 1), size};
}

}  // namespace sim
