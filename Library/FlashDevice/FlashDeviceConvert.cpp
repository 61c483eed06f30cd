// The runtime flash device record and its conversion from a candidate's two PCD values.
#include "Library/FlashDeviceLib.h"
#include "Library/MemoryLib.h"

// Rebuilds a candidate's raw PCD bytes as the device record that identification works from.
// FlashDeviceConvert copies the entry fields, derives a size code, then chooses a static command
// table by device type and points the record at it. Those tables are shared, so a later conversion
// of the same kind overwrites what an earlier record points to.
MODULE_STATE FLASH_DEVICE           mFlashDevice;
MODULE_STATE PARALLEL_COMMAND_TABLE mParallelCommandTable;
MODULE_STATE SPI_COMMAND_TABLE      mSpiCommandTable;

// ClassSize doubles in step with Code, so only exact class sizes match: 0x40000 is reached after
// one shift and gives FLASH_SIZE_CODE_128K + 1, while 0x30000 gives unknown.
UINT8 FlashDeviceSizeCode(UINT32 Size) {
  UINT8  Code;
  UINT32 ClassSize = 0x20000;

  for (Code = FLASH_SIZE_CODE_128K; Code <= FLASH_SIZE_CODE_16M; Code++, ClassSize <<= 1) {
    if (Size == ClassSize) {
      return Code;
    }
  }
  return FLASH_SIZE_CODE_UNKNOWN;
}

// Flags bit field from command-table bytes 16 to 22; only the low bits of each byte count.
STATIC UINT32 FlashDeviceSpiFlags(CONST UINT8 *Bytes) {
  UINT32 Flags = 0;

  Flags |= (UINT32)(Bytes[0] & 1) << 0;
  Flags |= (UINT32)(Bytes[1] & 1) << 1;
  Flags |= (UINT32)(Bytes[2] & 1) << 2;
  Flags |= (UINT32)(Bytes[3] & 1) << 3;
  Flags |= (UINT32)(Bytes[4] & SPI_FLAG_READ_ID_BYTE_COUNT_MASK) << SPI_FLAG_READ_ID_BYTE_COUNT_SHIFT;
  // Masking before the shift keeps stray high bits out of neighbouring fields: 0x0D counts as 5.
  Flags |= (UINT32)(Bytes[5] & 7) << SPI_FLAG_BITS7_9_SHIFT;
  Flags |= (UINT32)(Bytes[6] & 1) << 10;
  return Flags;
}

EFI_STATUS FlashDeviceConvert(CONST FLASH_DEVICE_SOURCE *Source, FLASH_DEVICE *Device) {
  CONST UINT8 *Command;
  UINT32       Size;

  if (Source == NULL || Device == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Device->DeviceType = Source->Entry.DeviceType;
  Device->DeviceId   = Source->Entry.DeviceId;
  Device->BlockSize  = Source->Entry.BlockSize;
  Device->BlockCount = Source->Entry.BlockCount;

  // 32-bit size: bits above bit 31 are lost.
  Size             = ((UINT32)Device->BlockSize * Device->BlockCount) << 8;
  // BlockSize is in 256-byte units, hence the shift by 8: 0x10 with 0x800 blocks gives 0x800000,
  // or 8 MB.
  Device->SizeCode = FlashDeviceSizeCode(Size);

  Command = (CONST UINT8 *)Source->CommandTable;

  if (Device->DeviceType <= FLASH_DEVICE_TYPE_PARALLEL) {
    MemCopy(&mParallelCommandTable, Command + FLASH_COMMAND_PARALLEL_ID_ADDRESS, sizeof(mParallelCommandTable));
    Device->CommandTable = &mParallelCommandTable;
    return EFI_SUCCESS;
  }

  if (Device->DeviceType == FLASH_DEVICE_TYPE_SPI) {
    // Copied field by field because the source offsets need not match the structure's layout or
    // alignment.
    MemCopy(&mSpiCommandTable.OpMenuLow, Command + FLASH_COMMAND_SPI_OPMENU_LOW, sizeof(UINT32));
    MemCopy(&mSpiCommandTable.OpMenuHigh, Command + FLASH_COMMAND_SPI_OPMENU_HIGH, sizeof(UINT32));
    MemCopy(&mSpiCommandTable.OpType, Command + FLASH_COMMAND_SPI_OPTYPE, sizeof(UINT16));
    MemCopy(&mSpiCommandTable.PrefixOpcodes, Command + FLASH_COMMAND_SPI_PREFIX_OPCODES, sizeof(UINT16));
    mSpiCommandTable.Flags = FlashDeviceSpiFlags(Command + FLASH_COMMAND_SPI_FLAG_BYTES);
    mSpiCommandTable.Size  = Size;
    MemCopy(&mSpiCommandTable.EraseBlockSize, Command + FLASH_COMMAND_SPI_ERASE_BLOCK_SIZE, sizeof(UINT32));
    Device->CommandTable = &mSpiCommandTable;
    return EFI_SUCCESS;
  }

  return EFI_DEVICE_ERROR;
}
