// PCI configuration access through CONFIG_ADDRESS/CONFIG_DATA and through the memory-mapped
// configuration window.
#include "Library/HardwareAccessLib.h"

CONST UINT64 mPcieConfigBase = 0xE0000000;

// CONFIG_ADDRESS for a packed address: enable bit 31, bus 23:16, device 15:11, function 10:8,
// dword offset 7:2. Register bits 11:8 and address bits 28 and up have no place in it.
STATIC UINT32 PciPortConfigAddress(PCI_CFG_ADDRESS Address) {
  return (UINT32)(0x80000000u | ((Address >> 4) & 0x00FFFF00u) | (Address & 0xFCu));
}

// Each sequence runs with interrupts off, so no handler on this processor can move
// CONFIG_ADDRESS between the address write and the data access, and leaves CONFIG_ADDRESS and
// the interrupt flag as it found them.

STATIC UINT8 PciPortRead8(PCI_CFG_ADDRESS Address) {
  BOOLEAN State;
  UINT32  Saved;
  UINT8   Value;

  State = InterruptsSaveAndDisable();
  Saved = PortIn32(PCI_CONFIG_ADDRESS_PORT);
  PortOut32(PCI_CONFIG_ADDRESS_PORT, PciPortConfigAddress(Address));
  Value = PortIn8(PCI_CONFIG_DATA_PORT + (Address & 3));
  PortOut32(PCI_CONFIG_ADDRESS_PORT, Saved);
  InterruptsRestore(State);
  return Value;
}

STATIC UINT8 PciPortOr8(PCI_CFG_ADDRESS Address, UINT8 Mask) {
  BOOLEAN State;
  UINT32  Saved;
  UINT8   Value;

  State = InterruptsSaveAndDisable();
  Saved = PortIn32(PCI_CONFIG_ADDRESS_PORT);
  PortOut32(PCI_CONFIG_ADDRESS_PORT, PciPortConfigAddress(Address));
  Value = PortOr8(PCI_CONFIG_DATA_PORT + (Address & 3), Mask);
  PortOut32(PCI_CONFIG_ADDRESS_PORT, Saved);
  InterruptsRestore(State);
  return Value;
}

STATIC UINT16 PciPortRead16(PCI_CFG_ADDRESS Address) {
  BOOLEAN State;
  UINT32  Saved;
  UINT16  Value;

  State = InterruptsSaveAndDisable();
  Saved = PortIn32(PCI_CONFIG_ADDRESS_PORT);
  PortOut32(PCI_CONFIG_ADDRESS_PORT, PciPortConfigAddress(Address));
  Value = PortIn16(PCI_CONFIG_DATA_PORT + (Address & 2));
  PortOut32(PCI_CONFIG_ADDRESS_PORT, Saved);
  InterruptsRestore(State);
  return Value;
}

STATIC UINT16 PciPortWrite16(PCI_CFG_ADDRESS Address, UINT16 Value) {
  BOOLEAN State;
  UINT32  Saved;

  State = InterruptsSaveAndDisable();
  Saved = PortIn32(PCI_CONFIG_ADDRESS_PORT);
  PortOut32(PCI_CONFIG_ADDRESS_PORT, PciPortConfigAddress(Address));
  Value = PortOut16(PCI_CONFIG_DATA_PORT + (Address & 2), Value);
  PortOut32(PCI_CONFIG_ADDRESS_PORT, Saved);
  InterruptsRestore(State);
  return Value;
}

UINT8 PciCfgRead8(PCI_CFG_ADDRESS Address) { return PciPortRead8(Address); }

UINT8 PciCfgOr8(PCI_CFG_ADDRESS Address, UINT8 Mask) { return PciPortOr8(Address, Mask); }

UINT16 PciCfgRead16(PCI_CFG_ADDRESS Address) { return PciPortRead16(Address); }

UINT16 PciCfgWrite16(PCI_CFG_ADDRESS Address, UINT16 Value) { return PciPortWrite16(Address, Value); }

// The packed address is the register's offset in the window; it is added as it is.
UINT32 PcieCfgRead32(PCI_CFG_ADDRESS Address) { return MmioLoad32((UINTN)(mPcieConfigBase + Address)); }
