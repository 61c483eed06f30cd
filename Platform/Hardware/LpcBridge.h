// LPC bridge 00:1F.0: identification, PMBASE and ACPI_CNTL (the ACPI I/O range and its decode),
// BIOS_CNTL and RCBA (the root complex register block), with the write masks of the PCH.
// An absent bridge decodes neither range.
#pragma once
#include "Hardware/HardwareConfig.h"
#include "Hardware/PciHost.h"
#include "IndustryStandard/PchRegisters.h"

namespace sim {

class LpcBridge : public PciFunction {
 public:
  // Register offsets, from the one register map (IndustryStandard/PchRegisters.h).
  // PMBASE: 15:7 base, 6:1 read 0, 0 reads 1 (I/O space). ACPI_CNTL: 7 ACPI_EN, 2:0 SCI_IRQ_SEL.
  // BIOS_CNTL: 0 BIOSWE, 1 BLE (lock-once), 3:2 SRC, 4 TSS (strap), 5 SMM_BWP (lock-once).
  // RCBA: 31:14 base, 0 enable.
  static constexpr uint16_t kPmbase = PCH_LPC_PMBASE - PCH_LPC_BRIDGE_CFG;
  static constexpr uint16_t kAcpiCntl = PCH_LPC_ACPI_CNTL - PCH_LPC_BRIDGE_CFG;
  static constexpr uint16_t kBiosCntl = PCH_LPC_BIOS_CNTL - PCH_LPC_BRIDGE_CFG;
  static constexpr uint16_t kRcba = PCH_LPC_RCBA - PCH_LPC_BRIDGE_CFG;

  static constexpr uint32_t kPmbaseWritable = PCH_LPC_PMBASE_BASE_MASK;
  static constexpr uint8_t kAcpiCntlWritable = PCH_LPC_ACPI_CNTL_ACPI_EN | PCH_LPC_ACPI_CNTL_SCI_IRQ_SEL_MASK;
  static constexpr uint8_t kAcpiEn = PCH_LPC_ACPI_CNTL_ACPI_EN;
  static constexpr uint8_t kBiosCntlWritable =
      PCH_LPC_BIOS_CNTL_BIOSWE | PCH_LPC_BIOS_CNTL_BLE | PCH_LPC_BIOS_CNTL_SRC_MASK | PCH_LPC_BIOS_CNTL_SMM_BWP;
  static constexpr uint8_t kBiosCntlLockOnce = PCH_LPC_BIOS_CNTL_BLE | PCH_LPC_BIOS_CNTL_SMM_BWP;
  static constexpr uint32_t kRcbaWritable = PCH_LPC_RCBA_BASE_MASK | PCH_LPC_RCBA_ENABLE;
  static constexpr uint64_t kAcpiRangeSize = PCH_ACPI_IO_SIZE;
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
