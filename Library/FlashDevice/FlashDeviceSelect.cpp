// The current flash device, and the identification of a candidate: parallel JEDEC and firmware
// hub parts by the ID they return in the flash window, SPI parts through SPI initialisation.
#include "Library/FlashDeviceLib.h"
#include "Library/PchSpiLib.h"
#include "Library/HardwareAccessLib.h"
#include "Library/RuntimeAddressLib.h"

MODULE_STATE FLASH_DEVICE *mCurrentFlashDevice;

// JEDEC software ID sequence and the FWH read-identifier / read-array commands.
#define JEDEC_UNLOCK1_DATA  0xAA
#define JEDEC_UNLOCK2_DATA  0x55
#define JEDEC_ID_ENTRY_DATA 0x90
#define JEDEC_RESET_DATA    0xF0
#define FWH_READ_ID_DATA    0x90
#define FWH_READ_ARRAY_DATA 0xFF

EFI_STATUS FlashDeviceSetCurrent(FLASH_DEVICE *Device) {
  if (Device == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  mCurrentFlashDevice = Device;
  return EFI_SUCCESS;
}

// Each command byte is one single-byte store in the flash window.
STATIC VOID FlashWindowCommand(UINT64 Address, UINT8 Data) { MmioStore8((UINTN)Address, Data); }

EFI_STATUS JedecFlashIdentify(FLASH_DEVICE *Device) {
  PARALLEL_COMMAND_TABLE *Table;
  UINT16                  Id;

  if (Device->DeviceType != FLASH_DEVICE_TYPE_JEDEC) {
    return EFI_UNSUPPORTED;
  }
  Table = (PARALLEL_COMMAND_TABLE *)Device->CommandTable;

  FlashWindowCommand(Table->CommandAddress1, JEDEC_UNLOCK1_DATA);
  AccessBarrier();
  FlashWindowCommand(Table->CommandAddress2, JEDEC_UNLOCK2_DATA);
  AccessBarrier();
  FlashWindowCommand(Table->CommandAddress1, JEDEC_ID_ENTRY_DATA);
  AccessBarrier();
  Id = MmioLoad16((UINTN)Table->IdAddress);
  // Back to read-array mode whatever the part answered.
  FlashWindowCommand(Table->CommandAddress1, JEDEC_RESET_DATA);
  AccessBarrier();

  return Id == (UINT16)Device->DeviceId ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS FwhFlashIdentify(FLASH_DEVICE *Device) {
  PARALLEL_COMMAND_TABLE *Table;
  UINT16                  Id;

  if (Device->DeviceType != FLASH_DEVICE_TYPE_FWH) {
    return EFI_UNSUPPORTED;
  }
  Table = (PARALLEL_COMMAND_TABLE *)Device->CommandTable;

  FlashWindowCommand(Table->IdAddress, FWH_READ_ID_DATA);
  Id = MmioLoad16((UINTN)Table->IdAddress);
  FlashWindowCommand(Table->IdAddress, FWH_READ_ARRAY_DATA);

  return Id == (UINT16)Device->DeviceId ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS FlashDeviceIdentify(VOID) {
  if (mCurrentFlashDevice == NULL) {
    return EFI_UNSUPPORTED;  // nothing bound yet
  }
  switch (mCurrentFlashDevice->DeviceType) {
    case FLASH_DEVICE_TYPE_JEDEC:
      return JedecFlashIdentify(mCurrentFlashDevice);
    case FLASH_DEVICE_TYPE_FWH:
      return FwhFlashIdentify(mCurrentFlashDevice);
    case FLASH_DEVICE_TYPE_SPI:
      return SpiFlashInit(mCurrentFlashDevice);
    default:
      return EFI_UNSUPPORTED;  // type 2 has no identification routine
  }
}

EFI_STATUS FlashDeviceBind(CONST FLASH_DEVICE_SOURCE *Source) {
  if (Source == NULL) {
    // Nothing to convert: whatever the record held before is not identified.
    return EFI_INVALID_PARAMETER;
  }
  FlashDeviceConvert(Source, &mFlashDevice);
  FlashDeviceSetCurrent(&mFlashDevice);
  return FlashDeviceIdentify();
}

EFI_STATUS CurrentFlashDeviceConstructor(VOID) {
  RuntimeAddressRegister((VOID **)&mCurrentFlashDevice);
  return EFI_SUCCESS;
}

EFI_STATUS CurrentFlashDeviceDestructor(VOID) {
  RuntimeAddressUnregister((VOID **)&mCurrentFlashDevice);
  return EFI_SUCCESS;
}
