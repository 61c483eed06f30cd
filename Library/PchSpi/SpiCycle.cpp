// Software-sequenced SPI cycles through the opcode menu, and the BIOS control read setting.
//
// Every register access is one access of the stated width at mSpiBar + offset, made through
// the memory-mapped primitives so that none is merged, dropped or reordered.
#include "Library/PchSpiLib.h"
#include "Library/HardwareAccessLib.h"

// A 64-byte cycle at 20 MHz takes about 27 us and an uncached register read costs well under a
// microsecond, so a healthy controller answers within a few hundred reads. A controller that
// has not answered after this many reads is not going to.
CONST UINT32 mSpiCycleWaitLimit = 0x10000;

// The SSFS/SSFC word: SSFS in the low byte, SSFC bits 7:0 in the high byte.
STATIC UINTN SpiStatusWordAddress(VOID) { return (UINTN)(mSpiBar + PCH_SPI_SSFS); }

EFI_STATUS SpiCycleWaitIdle(VOID) {
  UINTN  StatusWord = SpiStatusWordAddress();
  UINT32 Reads      = 0;

  while ((MmioLoad16(StatusWord) & PCH_SPI_SSFS_SCIP) != 0) {
    if (++Reads >= mSpiCycleWaitLimit) {
      // Another agent's cycle never ends: leave the controller alone rather than write to it
      // while it claims to be busy.
      return EFI_DEVICE_ERROR;
    }
  }

  // Clear CDS, FCERR and AEL; SSFC bits 7:0 go back as read.
  MmioStore16(StatusWord, (UINT16)(MmioLoad16(StatusWord) | PCH_SPI_SSFS_CLEAR));
  return EFI_SUCCESS;
}

EFI_STATUS SpiCycleWaitDone(VOID) {
  UINTN  StatusWord = SpiStatusWordAddress();
  UINT32 Reads      = 0;
  UINT16 Status;

  for (;;) {
    Status = MmioLoad16(StatusWord);
    if ((Status & (PCH_SPI_SSFS_CDS | PCH_SPI_SSFS_FCERR)) != 0) {
      break;
    }
    if (++Reads >= mSpiCycleWaitLimit) {
      // The cycle never completed; nothing to clear, and no data to trust.
      return EFI_DEVICE_ERROR;
    }
  }

  MmioStore16(StatusWord, (UINT16)(MmioLoad16(StatusWord) | PCH_SPI_SSFS_CLEAR));

  // Judge the value that ended the wait, not one read after the clear.
  if ((Status & (PCH_SPI_SSFS_FCERR | PCH_SPI_SSFS_AEL)) != 0) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SpiCycleStart(UINT32 Address, UINT8 DataByteCount, UINT8 OpcodeIndex, BOOLEAN PrefixSelect,
                         BOOLEAN Atomic, BOOLEAN DataPhase) {
  UINTN      Control = (UINTN)(mSpiBar + PCH_SPI_SSFC);
  EFI_STATUS Status;

  Status = SpiCycleWaitIdle();
  if (EFI_ERROR(Status)) {
    return Status;  // the controller never went idle: the cycle is not started
  }

  MmioStore32((UINTN)(mSpiBar + PCH_SPI_FADDR), Address);

  // One read-modify-write of the SSFC word per field; the last one sets SCGO and starts the
  // cycle. Bits 0, 7 and 15 (SME) go back as read.
  MmioStore16(Control, (UINT16)((MmioLoad16(Control) & (UINT16)~PCH_SPI_SSFC_DBC_MASK) |
                                 ((UINT16)DataByteCount << PCH_SPI_SSFC_DBC_SHIFT)));
  MmioStore16(Control, (UINT16)((MmioLoad16(Control) & (UINT16)~PCH_SPI_SSFC_COP_MASK) |
                                 ((UINT16)OpcodeIndex << PCH_SPI_SSFC_COP_SHIFT)));
  MmioStore16(Control, (UINT16)((MmioLoad16(Control) & (UINT16)~PCH_SPI_SSFC_SPOP) | (PrefixSelect ? PCH_SPI_SSFC_SPOP : 0)));
  MmioStore16(Control, (UINT16)((MmioLoad16(Control) & (UINT16)~PCH_SPI_SSFC_ACS) | (Atomic ? PCH_SPI_SSFC_ACS : 0)));
  MmioStore16(Control, (UINT16)((MmioLoad16(Control) & (UINT16)~PCH_SPI_SSFC_DS) | (DataPhase ? PCH_SPI_SSFC_DS : 0)));
  MmioStore16(Control, (UINT16)(MmioLoad16(Control) | PCH_SPI_SSFC_SCGO));

  return SpiCycleWaitDone();
}

EFI_STATUS SpiBiosControlSetup(VOID) {
  // The LPC bridge is reached through the configuration window the live PCIEXBAR names.
  UINTN Base = (UINTN)(PcieCfgRead32(PCH_HOST_PCIEXBAR) & PCH_PCIEXBAR_BASE_MASK);

  // SRC = 00: no prefetching or caching of BIOS reads from the SPI flash.
  MmioAndOr8(Base + PCH_LPC_BIOS_CNTL, (UINT8)~PCH_LPC_BIOS_CNTL_SRC_MASK, 0x00);
  return EFI_SUCCESS;
}
