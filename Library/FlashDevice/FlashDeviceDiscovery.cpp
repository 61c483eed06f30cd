// Discovery of the fitted flash part among the candidates the platform lists in two PCD token
// spaces: the hint PCD's token first, then every token of the device space in order.
#include "Library/FlashDeviceLib.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/MemoryLib.h"
#include "Guids.h"

MODULE_STATE FLASH_DEVICE_SOURCE mFlashDeviceSource;
MODULE_STATE UINT8               mParallelCommandBuffer[FLASH_COMMAND_PARALLEL_SIZE];
MODULE_STATE UINT8               mSpiCommandBuffer[FLASH_COMMAND_SPI_SIZE];

// Copy a PCD value into a fixed buffer. A value longer than the buffer is cut to what the
// conversion reads; a shorter one leaves the rest of the buffer as it was.
STATIC VOID FlashDeviceCopyValue(VOID *Buffer, UINTN BufferSize, CONST VOID *Value, UINTN ValueSize) {
  MemCopy(Buffer, Value, ValueSize < BufferSize ? ValueSize : BufferSize);
}

FLASH_DEVICE_SOURCE *FlashDeviceTryToken(UINTN TokenNumber) {
  UINTN  EntrySize;
  VOID  *Entry;
  UINTN  CommandSize;
  VOID  *Command;
  UINT8 *Buffer;
  UINTN  BufferSize;

  EntrySize = PcdGetSizeEx(&gFlashDeviceTokenSpaceGuid, TokenNumber);
  Entry     = PcdGetPtrEx(&gFlashDeviceTokenSpaceGuid, TokenNumber);
  // A value of no bytes holds no entry: binding the buffer's earlier contents would send the
  // parts' command cycles to addresses that belong to nothing.
  if (Entry == NULL || EntrySize == 0) {
    return NULL;
  }
  FlashDeviceCopyValue(&mFlashDeviceSource.Entry, sizeof(mFlashDeviceSource.Entry), Entry, EntrySize);

  if (mFlashDeviceSource.Entry.DeviceType < FLASH_DEVICE_TYPE_SPI) {
    Buffer     = mParallelCommandBuffer;
    BufferSize = sizeof(mParallelCommandBuffer);
  } else if (mFlashDeviceSource.Entry.DeviceType == FLASH_DEVICE_TYPE_SPI) {
    Buffer     = mSpiCommandBuffer;
    BufferSize = sizeof(mSpiCommandBuffer);
  } else {
    return NULL;  // unknown type: its command table is not read
  }
  mFlashDeviceSource.CommandTable = Buffer;

  CommandSize = PcdGetSizeEx(&gFlashCommandTokenSpaceGuid, TokenNumber);
  Command     = PcdGetPtrEx(&gFlashCommandTokenSpaceGuid, TokenNumber);
  if (Command == NULL || CommandSize == 0) {
    return NULL;
  }
  FlashDeviceCopyValue(Buffer, BufferSize, Command, CommandSize);

  // Only a plain success identifies; a warning does not.
  if (FlashDeviceBind(&mFlashDeviceSource) != EFI_SUCCESS) {
    return NULL;
  }
  return &mFlashDeviceSource;
}

FLASH_DEVICE_SOURCE *FlashDeviceDiscover(VOID) {
  FLASH_DEVICE_SOURCE *Found;
  UINTN                Token;
  UINTN                Steps;
  BOOLEAN              Walk;

  Token = PcdGetU32(PCD_FLASH_DEVICE_TOKEN_HINT);
  Walk  = (BOOLEAN)(Token == 0);

  // A GetNextToken that cycles would keep the walk going: it ends after as many tokens as a
  // token space can sensibly list.
  for (Steps = 0;; Steps++) {
    if (Walk) {
      Token = Steps <= FLASH_DEVICE_WALK_LIMIT ? PcdNextTokenEx(&gFlashDeviceTokenSpaceGuid, Token) : 0;
      if (Token == 0) {
        PcdSetU32(PCD_FLASH_DEVICE_TOKEN_HINT, 0);
        return NULL;
      }
    }

    Found = FlashDeviceTryToken(Token);
    if (Found != NULL) {
      PcdSetU32(PCD_FLASH_DEVICE_TOKEN_HINT, (UINT32)Token);
      return Found;
    }

    if (!Walk) {
      // The hint did not identify: walk the whole space from its first token.
      Walk  = TRUE;
      Token = 0;
    }
  }
}

EFI_STATUS FlashDeviceDiscoveryConstructor(VOID) {
  FlashDeviceDiscover();
  return EFI_SUCCESS;
}
