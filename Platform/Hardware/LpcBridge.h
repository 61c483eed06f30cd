// LPC bridge 00:1F.0: identification, PMBASE and ACPI_CNTL (the ACPI I/O range and its decode),
// BIOS_CNTL and RCBA (the root complex register block), with the write masks of the PCH.
// An absent bridge decodes neither range.
#pragma once
#include "Hardware/HardwareConfig.h"
#include "Hardware/PciHost.h"

namespace sim {

class LpcBridge : public PciFunction {
 public:
  static constexpr uint16_t kPmbase = 0x40;     // 15:7 base, 6:1 read 0, 0 reads 1 (I/O space)
  static constexpr uint16_t kAcpiCntl = 0x44;   // 7 ACPI_EN, 2:0 SCI_IRQ_SEL
  static constexpr uint16_t kBiosCntl = 0xDC;   // 0 BIOSWE, 1 BLE (lock-once), 3:2 SRC, 4 TSS (strap), 5 SMM_BWP (lock-once)
  static constexpr uint16_t kRcba = 0xF0;       // 31:14 base, 0 enable

  static constexpr uint32_t kPmbaseWritable = 0x0000FF80;
  static constexpr uint8_t kAcpiCntlWritable = 0x87;
  static constexpr uint8_t kAcpiEn = 0x80;
  static constexpr uint8_t kBiosCntlWritable = 0x2F;
  static constexpr uint8_t kBiosCntlLockOnce = 0x22;
  static constexpr uint32_t kRcbaWritable = 0xFFFFC001;
  static constexpr uint64_t kAcpiRangeSize = 128;
  static constexpr uint64_t kRcbaSize = 16 * 1024;

  explicit LpcBridge(const LpcConfig &config);
  std::string_view Name() const override { return "lpc-bridge"; }

  uint16_t Pmbase() const { return static_cast<uint16_t>(Read(kPmbase, 2)); }
  uint8_t AcpiCntl() const { return ReadByte(kAcpiCntl); }
  uint8_t BiosCntl() const { return ReadByte(kBiosCntl); }
  uint32_t Rcba() const { return static_cast<uint32_t>(Read(kRcba, 4)); }

  bool Present() const { return present_; }
  // The ACPI I/O range as decoded now: PMBASE 15:7, only while ACPI_EN is set.
  Window AcpiWindow() const;
  // The root complex register block as decoded now: RCBA 31:14, only while its enable is set.
  Window RcbaWindow() const;

 private:
  bool present_;
};

}  // namespace sim
