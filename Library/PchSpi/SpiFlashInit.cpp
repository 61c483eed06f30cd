// SPI flash initialisation: opcode menu from the candidate's command table, the JEDEC ID check,
// the component count and density from the flash descriptor, and the VSCC registers.
#include "Library/PchSpiLib.h"
#include "Library/HardwareAccessLib.h"
#include "IndustryStandard/SpiFlashOpcodes.h"

STATIC UINT32 SpiRegister32(UINTN Offset) { return MmioLoad32((UINTN)(mSpiBar + Offset)); }
STATIC VOID SpiRegisterWrite32(UINTN Offset, UINT32 Value) { MmioStore32((UINTN)(mSpiBar + Offset), Value); }

// One descriptor dword, read as flash data with the data-read opcode of menu entry 4. An erased
// location reads all ones; so does a cycle that failed, which would otherwise leave the zero
// FDATA0 was cleared to and match the upper search's key 0.
STATIC UINT32 SpiDescriptorRead32(UINT32 Address) {
  SpiRegisterWrite32(PCH_SPI_FDATA0, 0);
  if (EFI_ERROR(SpiCycleStart(Address, 4, 4, FALSE, TRUE, TRUE))) {
    return PCH_SPI_ERASED_DWORD;
  }
  return SpiRegister32(PCH_SPI_FDATA0);
}

UINT32 SpiDensityToSize(UINT32 DensityCode) {
  // 512 KiB doubling up to 16 MiB; the codes above 5 name no size.
  if (DensityCode > 5) {
    return 0;
  }
  return 0x80000U << DensityCode;
}

STATIC UINT32 SpiEraseSizeCode(UINT32 EraseBlockSize) {
  switch (EraseBlockSize) {
    case 0x100:
      return PCH_SPI_VSCC_BES_256B;
    case 0x1000:
      return PCH_SPI_VSCC_BES_4K;
    case 0x10000:
      return PCH_SPI_VSCC_BES_64K;
    default:
      return PCH_SPI_VSCC_BES_256B;
  }
}

UINT32 SpiVsccBuild(CONST SPI_COMMAND_TABLE *Table) {
  UINT32 Vscc;
  UINT8  Prefix0 = (UINT8)(Table->PrefixOpcodes & PCH_SPI_PREOP_0_MASK);
  UINT8  Prefix1 = (UINT8)((Table->PrefixOpcodes & PCH_SPI_PREOP_1_MASK) >> PCH_SPI_PREOP_1_SHIFT);

  Vscc = (Table->OpMenuLow & PCH_SPI_VSCC_EO_MASK)                                // EO: menu entry 1
         | ((Table->Flags >> 1) & PCH_SPI_VSCC_WG)                                // WG from bit 3
         | ((Table->Flags & SPI_FLAG_WRITE_STATUS_REQUIRED) << 3)                 // WSR from bit 0
         | SpiEraseSizeCode(Table->EraseBlockSize);

  if ((Table->Flags & SPI_FLAG_NO_PREFIX_WRITE_STATUS) == 0) {
    if (Prefix0 == SPI_OPCODE_WREN || Prefix1 == SPI_OPCODE_WREN) {
      Vscc |= PCH_SPI_VSCC_WEWS;  // status writes enabled by write enable
    } else if (Prefix0 == SPI_OPCODE_EWSR || Prefix1 == SPI_OPCODE_EWSR) {
      Vscc |= PCH_SPI_VSCC_WSR;   // enable-write-status prefix
    }
  }
  return Vscc;
}

EFI_STATUS SpiVsccTableLookup(UINT32 JedecId, UINT32 *Vscc) {
  UINT32 DescriptorBase;
  UINT32 Map;
  UINT32 TableBase;
  UINT32 TableBytes;
  UINT32 Offset;
  UINT32 Id;
  UINT32 Value;

  DescriptorBase = ((SpiRegister32(PCH_SPI_FREG0) & PCH_SPI_FREG_BASE_MASK) >> PCH_SPI_FREG_BASE_SHIFT) << PCH_SPI_REGION_UNIT_SHIFT;

  Map = SpiDescriptorRead32(DescriptorBase + PCH_SPI_FLUMAP1_OFFSET);
  if (Map == PCH_SPI_ERASED_DWORD) {
    return EFI_NOT_FOUND;
  }

  TableBase  = DescriptorBase + ((Map & PCH_SPI_FLUMAP1_VTBA_MASK) >> PCH_SPI_FLUMAP1_VTBA_SHIFT) * PCH_SPI_FLUMAP1_VTBA_UNIT;
  TableBytes = ((Map & PCH_SPI_FLUMAP1_VTL_MASK) >> PCH_SPI_FLUMAP1_VTL_SHIFT) * sizeof(UINT32);
  if (TableBytes < PCH_SPI_VSCC_ENTRY_SIZE) {
    return EFI_NOT_FOUND;
  }

  // Whole entries only: a last odd dword is never read.
  for (Offset = 0; Offset <= TableBytes - PCH_SPI_VSCC_ENTRY_SIZE; Offset += PCH_SPI_VSCC_ENTRY_SIZE) {
    Id = SpiDescriptorRead32(TableBase + Offset);
    if (Id == PCH_SPI_ERASED_DWORD) {
      return EFI_NOT_FOUND;  // an erased entry ends the table
    }
    if (Id == JedecId) {
      Value = SpiDescriptorRead32(TableBase + Offset + 4);
      if (Value == PCH_SPI_ERASED_DWORD) {
        return EFI_NOT_FOUND;
      }
      *Vscc = Value;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SpiDescriptorComponentCount(UINT8 *Count) {
  if ((SpiRegister32(PCH_SPI_HSFS) & PCH_SPI_HSFS_FDV) == 0) {
    return EFI_UNSUPPORTED;
  }
  SpiRegisterWrite32(PCH_SPI_FDOC, PCH_SPI_FDOC_FLMAP0);
  *Count = (UINT8)(((SpiRegister32(PCH_SPI_FDOD) & PCH_SPI_FLMAP0_NC_MASK) >> PCH_SPI_FLMAP0_NC_SHIFT) + 1);
  return EFI_SUCCESS;
}

VOID SpiFlashSizeFromDescriptor(FLASH_DEVICE *Device, SPI_COMMAND_TABLE *Table) {
  UINT32 Size1;
  UINT32 BlockBytes;
  UINT32 Blocks;

  SpiRegisterWrite32(PCH_SPI_FDOC, PCH_SPI_FDOC_FLCOMP);
  Size1 = SpiDensityToSize((SpiRegister32(PCH_SPI_FDOD) & PCH_SPI_FLCOMP_DENSITY_MASK) >> PCH_SPI_FLCOMP_DENSITY_SHIFT);

  if (Device->DeviceId != FLASH_DEVICE_ID_FROM_DESCRIPTOR) {
    return;
  }

  // Only component 1 counts, also when the descriptor declares two.
  Table->Size      = Size1;
  Device->SizeCode = FlashDeviceSizeCode(Size1);

  // A record without a block size has no geometry to fill in. A count that does not fit the
  // 16-bit field is held at its largest value, which never claims blocks beyond the part.
  BlockBytes = (UINT32)Device->BlockSize * 256;
  if (BlockBytes == 0) {
    return;
  }
  Blocks             = Size1 / BlockBytes;
  Device->BlockCount = (UINT16)(Blocks > 0xFFFF ? 0xFFFF : Blocks);
}

EFI_STATUS SpiFlashInit(FLASH_DEVICE *Device) {
  SPI_COMMAND_TABLE *Table;
  UINT8              ComponentCount = 0;
  UINT32             LowerVscc      = 0;
  UINT32             UpperVscc      = 0;
  UINT32             IdLength;
  UINTN              Hsfs = (UINTN)(mSpiBar + PCH_SPI_HSFS);
  UINTN              Ssfs = (UINTN)(mSpiBar + PCH_SPI_SSFS);

  if (PostCodeEnabled()) {
    PostCodeEmit(PCH_SPI_INIT_POST_CODE);
  }

  Table = (SPI_COMMAND_TABLE *)Device->CommandTable;

  // Leftover status from whoever used the controller before: FDONE, FCERR and AEL of the
  // hardware sequencer, CDS and FCERR of the software sequencer. Each write is read back.
  MmioStore16(Hsfs, (UINT16)(MmioLoad16(Hsfs) | PCH_SPI_HSFS_FDONE | PCH_SPI_HSFS_FCERR | PCH_SPI_HSFS_AEL));
  MmioLoad16(Hsfs);
  MmioStore8(Ssfs, (UINT8)(MmioLoad8(Ssfs) | PCH_SPI_SSFS_CDS | PCH_SPI_SSFS_FCERR));
  MmioLoad8(Ssfs);

  SpiRegisterWrite32(PCH_SPI_OPMENU0, Table->OpMenuLow);
  SpiRegisterWrite32(PCH_SPI_OPMENU1, Table->OpMenuHigh);
  MmioStore16((UINTN)(mSpiBar + PCH_SPI_OPTYPE), Table->OpType);
  MmioStore16((UINTN)(mSpiBar + PCH_SPI_PREOP), Table->PrefixOpcodes);

  if (Device->DeviceId != FLASH_DEVICE_ID_FROM_DESCRIPTOR) {
    IdLength = (Table->Flags >> SPI_FLAG_READ_ID_BYTE_COUNT_SHIFT) & SPI_FLAG_READ_ID_BYTE_COUNT_MASK;
    if (IdLength == 0) {
      // A zero-byte ID read cannot be expressed in DBC; such a table cannot identify a part.
      return EFI_UNSUPPORTED;
    }
    // A failed ID cycle identifies nothing: FDATA0 still holds the zero it was cleared to, which
    // is no answer of the part.
    SpiRegisterWrite32(PCH_SPI_FDATA0, 0);
    if (EFI_ERROR(SpiCycleStart(0, (UINT8)(IdLength - 1), 0, FALSE, TRUE, TRUE)) ||
        SpiRegister32(PCH_SPI_FDATA0) != Device->DeviceId) {
      return EFI_UNSUPPORTED;
    }
  }

  if (!SpiExitBootServicesSeen()) {
    SpiBiosControlSetup();
  }

  if (!EFI_ERROR(SpiDescriptorComponentCount(&ComponentCount))) {
    SpiFlashSizeFromDescriptor(Device, Table);
  }

  if (EFI_ERROR(SpiVsccTableLookup(Device->DeviceId, &LowerVscc))) {
    LowerVscc = SpiVsccBuild(Table);
  }

  // The upper component's entry is the one keyed 0 in the table.
  if (ComponentCount <= 1 || Device->DeviceId == 0 || EFI_ERROR(SpiVsccTableLookup(0, &UpperVscc))) {
    UpperVscc = LowerVscc;
  }

  SpiRegisterWrite32(PCH_SPI_LVSCC, LowerVscc);
  SpiRegister32(PCH_SPI_LVSCC);
  SpiRegisterWrite32(PCH_SPI_UVSCC, UpperVscc);
  SpiRegister32(PCH_SPI_UVSCC);

  return EFI_SUCCESS;
}
