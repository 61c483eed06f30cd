#include "Hardware/HostBridge.h"

namespace sim {

HostBridge::HostBridge(const PciHostConfig &config) {
  Define(0x00, 2, 0x8086);
  Define(0x02, 2, config.host_bridge_device_id);
  Define(0x04, 2, 0x0006);      // PCICMD: memory and bus master hardwired on
  Define(0x06, 2, 0x0090);      // PCISTS: capability list, fast back-to-back
  Define(0x08, 1, 0x09);        // revision
  Define(0x09, 3, 0x060000);    // host bridge
  Define(0x0E, 1, 0x00);        // single-function header type 0
  Define(kPciexbar, 4, config.pciexbar & kPciexbarLowWritable, kPciexbarLowWritable);
  Define(kPciexbar + 4, 4, 0, kPciexbarHighWritable);
}

Window HostBridge::EcamWindow() const {
  uint64_t bar = Pciexbar();
  if ((bar & PCH_PCIEXBAR_ENABLE) == 0) return {};
  return {bar & 0x0000007FF0000000ull, PciHost::kEcamSize};
}

}  // namespace sim
