/*
 * Loads the bridge's registers from the board values, cutting the four programmable ones to bits
 * they can hold, and derives both decoded ranges from the live registers at each call, so a
 * configuration write can move or close a range.
 */
#include "Hardware/LpcBridge.h"

namespace sim {

LpcBridge::LpcBridge(const LpcConfig &config) : present_(config.present) {
  Define(0x00, 2, 0x8086);
  Define(0x02, 2, config.device_id);
  Define(0x04, 2, 0x0007);      // PCICMD: I/O, memory and bus master hardwired on
  Define(0x06, 2, 0x0210);      // PCISTS: medium DEVSEL timing, capability list
  Define(0x08, 1, 0x05);        // revision
  Define(0x09, 3, 0x060100);    // ISA bridge
  Define(0x0E, 1, 0x80);        // multi-function header type 0
  // Bit 0 is forced on and left out of the write mask, so it stays 1: 0x0401 gives base 0x0400.
  Define(kPmbase, 4, (config.pmbase & kPmbaseWritable) | PCH_LPC_PMBASE_IO_SPACE, kPmbaseWritable);
  Define(kAcpiCntl, 1, config.acpi_cntl & kAcpiCntlWritable, kAcpiCntlWritable);
  // The board can set TSS, but a configuration write cannot change it.
  Define(kBiosCntl, 1, config.bios_cntl & (kBiosCntlWritable | PCH_LPC_BIOS_CNTL_TSS), kBiosCntlWritable,
         kBiosCntlLockOnce);
  Define(kRcba, 4, config.rcba & kRcbaWritable, kRcbaWritable);
}

Window LpcBridge::AcpiWindow() const {
  if (!present_ || (AcpiCntl() & kAcpiEn) == 0) return {};
  return {uint64_t{Pmbase()} & kPmbaseWritable, kAcpiRangeSize};
}

Window LpcBridge::RcbaWindow() const {
  uint32_t rcba = Rcba();
  if (!present_ || (rcba & PCH_LPC_RCBA_ENABLE) == 0) return {};
  return {uint64_t{rcba} & PCH_LPC_RCBA_BASE_MASK, kRcbaSize};
}

}  // namespace sim
