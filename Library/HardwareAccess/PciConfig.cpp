// PCI configuration access through CONFIG_ADDRESS/CONFIG_DATA and through the memory-mapped
// configuration window.
#include "Library/HardwareAccessLib.h"

CONST UINT64 mPcieConfigBase = 0xE0000000;

// CONFIG_ADDRESS for a packed address: enable bit 31, bus 23:16, device 15:11, function 10:8,
// dword offset 7:2. Register bits 11:8 and address bits 28 and up have no place in it.
STATIC UINT32 PciPortConfigAddress(PCI_CFG_ADDRESS Address) {
  return (UINT32)(0x80000000u | ((Address >> 4) & 0x00FFFF00u) | (Address & 0xFCu));
}

// Each access runs with interrupts off, so no handler on this processor can move
// CONFIG_ADDRESS between the address write and the data access, and leaves CONFIG_ADDRESS and
// the interrupt flag as it found them.
typedef struct {
  BOOLEAN InterruptState;
  UINT32  SavedConfigAddress;
} PCI_PORT_ACCESS;

STATIC VOID PciPortBegin(PCI_CFG_ADDRESS Address, PCI_PORT_ACCESS *Access) {
  Access->InterruptState     = InterruptsSaveAndDisable();
  Access->SavedConfigAddress = PortIn32(PCI_CONFIG_ADDRESS_PORT);
  PortOut32(PCI_CONFIG_ADDRESS_PORT, PciPortConfigAddress(Address));
}

STATIC VOID PciPortEnd(CONST PCI_PORT_ACCESS *Access) {
  PortOut32(PCI_CONFIG_ADDRESS_PORT, Access->SavedConfigAddress);
  InterruptsRestore(Access->InterruptState);
}

UINT8 PciCfgRead8(PCI_CFG_ADDRESS Address) {
  PCI_PORT_ACCESS Access;
  UINT8           Value;

  PciPortBegin(Address, &Access);
  Value = PortIn8(PCI_CONFIG_DATA_PORT + (Address & 3));
  PciPortEnd(&Access);
  return Value;
}

UINT8 PciCfgOr8(PCI_CFG_ADDRESS Address, UINT8 Mask) {
  PCI_PORT_ACCESS Access;
  UINT8           Value;

  PciPortBegin(Address, &Access);
  Value = PortOr8(PCI_CONFIG_DATA_PORT + (Address & 3), Mask);
  PciPortEnd(&Access);
  return Value;
}

UINT16 PciCfgRead16(PCI_CFG_ADDRESS Address) {
  PCI_PORT_ACCESS Access;
  UINT16          Value;

  PciPortBegin(Address, &Access);
  Value = PortIn16(PCI_CONFIG_DATA_PORT + (Address & 2));
  PciPortEnd(&Access);
  return Value;
}

UINT16 PciCfgWrite16(PCI_CFG_ADDRESS Address, UINT16 Value) {
  PCI_PORT_ACCESS Access;

  PciPortBegin(Address, &Access);
  Value = PortOut16(PCI_CONFIG_DATA_PORT + (Address & 2), Value);
  PciPortEnd(&Access);
  return Value;
}

// The packed address is the register's offset in the window; it is added as it is.
UINT32 PcieCfgRead32(PCI_CFG_ADDRESS Address) { return MmioLoad32((UINTN)(mPcieConfigBase + Address)); }
