// Port, memory-mapped, PCI configuration, processor and post-code primitives. Every hardware
// access of the driver goes through these.
#pragma once
#include "IndustryStandard/PchRegisters.h"
#include "Uefi/UefiBaseType.h"

// Packed PCI configuration address: bus << 20 | device << 15 | function << 12 | register. The
// same value is the register's byte offset inside the memory-mapped configuration window.
typedef UINTN PCI_CFG_ADDRESS;
#define PCI_CFG_ADDRESS_OF(Bus, Device, Function, Register) \
  ((PCI_CFG_ADDRESS)(((UINTN)(Bus) << 20) | ((UINTN)(Device) << 15) | ((UINTN)(Function) << 12) | (UINTN)(Register)))

extern CONST UINT64 mPcieConfigBase;
extern CONST UINT16 mPostCodePort;
extern CONST UINT8  mPostCodeProperties;

UINT8  PortIn8(UINTN Port);
UINT8  PortOut8(UINTN Port, UINT8 Value);
UINT16 PortIn16(UINTN Port);
UINT16 PortOut16(UINTN Port, UINT16 Value);
UINT32 PortIn32(UINTN Port);
UINT32 PortOut32(UINTN Port, UINT32 Value);
UINT8  PortOr8(UINTN Port, UINT8 Mask);

UINT8  MmioLoad8(UINTN Address);
UINT8  MmioStore8(UINTN Address, UINT8 Value);
UINT16 MmioLoad16(UINTN Address);
UINT16 MmioStore16(UINTN Address, UINT16 Value);
UINT32 MmioLoad32(UINTN Address);
UINT32 MmioStore32(UINTN Address, UINT32 Value);
UINT8  MmioAndOr8(UINTN Address, UINT8 AndMask, UINT8 OrMask);

UINT8  PciCfgRead8(PCI_CFG_ADDRESS Address);
UINT8  PciCfgOr8(PCI_CFG_ADDRESS Address, UINT8 Mask);
UINT16 PciCfgRead16(PCI_CFG_ADDRESS Address);
UINT16 PciCfgWrite16(PCI_CFG_ADDRESS Address, UINT16 Value);
UINT32 PcieCfgRead32(PCI_CFG_ADDRESS Address);

UINT64  TscRead(VOID);
VOID    SpinPause(VOID);
VOID    AccessBarrier(VOID);
UINT64  MulU64ByU32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64  CpuReadFlags(VOID);
BOOLEAN InterruptsEnabled(VOID);
VOID    InterruptsDisable(VOID);
VOID    InterruptsEnable(VOID);
BOOLEAN InterruptsSaveAndDisable(VOID);
BOOLEAN InterruptsRestore(BOOLEAN State);

BOOLEAN PostCodeEnabled(VOID);
UINT32  PostCodeEmit(UINT32 Code);
