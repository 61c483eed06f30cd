// Firmware flash device support: the PCD formats that describe a candidate flash part, the
// runtime record the driver builds from them, and the discovery, selection and identification
// operations.
#pragma once
#include "Uefi/UefiBaseType.h"

//
// Firmware data formats (PCD values, little-endian, byte offsets from the start of the value).
//

// Device entry, token space gFlashDeviceTokenSpaceGuid. The driver reads the first 16 bytes.
typedef struct {
  UINT8  DeviceType;    // FLASH_DEVICE_TYPE_*
  UINT8  Reserved0[3];
  UINT32 DeviceId;      // expected ID: low 16 bits for parallel parts, the JEDEC ID form for SPI
  UINT32 Reserved1;
  UINT16 BlockSize;     // units of 256 bytes
  UINT16 BlockCount;
} FLASH_DEVICE_TABLE_ENTRY;

STATIC_ASSERT_LAYOUT(sizeof(FLASH_DEVICE_TABLE_ENTRY) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE_TABLE_ENTRY, DeviceId) == 4);
STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE_TABLE_ENTRY, BlockSize) == 12);
STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE_TABLE_ENTRY, BlockCount) == 14);

#define FLASH_DEVICE_TYPE_JEDEC     0   // JEDEC parallel flash
#define FLASH_DEVICE_TYPE_FWH       1   // firmware hub
#define FLASH_DEVICE_TYPE_PARALLEL  2   // parallel table, no identification routine
#define FLASH_DEVICE_TYPE_SPI       3
#define FLASH_DEVICE_TYPE_MAX       FLASH_DEVICE_TYPE_SPI

// SPI DeviceId value that skips the ID check and takes the size from the flash descriptor.
#define FLASH_DEVICE_ID_FROM_DESCRIPTOR 0x12345678U

// Command table, token space gFlashCommandTokenSpaceGuid, same token number as the entry. Its
// fields are unaligned, so the layout is given as byte offsets.
//
// Parallel layout (types 0, 1 and 2), 28 bytes read: three flash-window addresses.
#define FLASH_COMMAND_PARALLEL_ID_ADDRESS   4   // UINT64
#define FLASH_COMMAND_PARALLEL_COMMAND1     12  // UINT64
#define FLASH_COMMAND_PARALLEL_COMMAND2     20  // UINT64
#define FLASH_COMMAND_PARALLEL_SIZE         28
//
// SPI layout (type 3), 40 bytes read.
#define FLASH_COMMAND_SPI_OPMENU_LOW        4   // UINT32, menu entries 0-3
#define FLASH_COMMAND_SPI_OPMENU_HIGH       8   // UINT32, menu entries 4-7
#define FLASH_COMMAND_SPI_OPTYPE            12  // UINT16
#define FLASH_COMMAND_SPI_PREFIX_OPCODES    14  // UINT16, prefix 0 in the low byte
#define FLASH_COMMAND_SPI_FLAG_BYTES        16  // bytes 16-22 give the Flags bit fields
#define FLASH_COMMAND_SPI_ERASE_BLOCK_SIZE  32  // UINT32
#define FLASH_COMMAND_SPI_SIZE              40

// The largest command table the conversion reads.
#define FLASH_COMMAND_TABLE_MAX_SIZE        FLASH_COMMAND_SPI_SIZE

//
// Runtime records.
//

typedef struct {
  UINT64 IdAddress;        // 16-bit ID read here; also the FWH command address
  UINT64 CommandAddress1;  // first JEDEC unlock cycle, ID-entry and reset commands
  UINT64 CommandAddress2;  // second JEDEC unlock cycle
} PARALLEL_COMMAND_TABLE;

STATIC_ASSERT_LAYOUT(sizeof(PARALLEL_COMMAND_TABLE) == 24);

typedef struct {
  UINT32 OpMenuLow;        // OPMENU entries 0-3: 0 read JEDEC ID, 1 erase
  UINT32 OpMenuHigh;       // OPMENU entries 4-7: 4 data read with address
  UINT16 OpType;
  UINT16 PrefixOpcodes;    // prefix opcode 0 in bits 7:0, prefix opcode 1 in bits 15:8
  UINT32 Flags;            // SPI_FLAG_*
  UINT32 Size;             // device size in bytes
  UINT32 EraseBlockSize;   // bytes
} SPI_COMMAND_TABLE;

STATIC_ASSERT_LAYOUT(sizeof(SPI_COMMAND_TABLE) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(SPI_COMMAND_TABLE, OpType) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(SPI_COMMAND_TABLE, Flags) == 12);
STATIC_ASSERT_LAYOUT(OFFSET_OF(SPI_COMMAND_TABLE, EraseBlockSize) == 20);

// SPI_COMMAND_TABLE.Flags.
#define SPI_FLAG_WRITE_STATUS_REQUIRED   0x00000001U  // byte 16 bit 0
#define SPI_FLAG_BIT1                    0x00000002U  // byte 17 bit 0
#define SPI_FLAG_BIT2                    0x00000004U  // byte 18 bit 0
#define SPI_FLAG_WRITE_GRANULARITY_64    0x00000008U  // byte 19 bit 0
#define SPI_FLAG_READ_ID_BYTE_COUNT_SHIFT 4           // byte 20 bits 2:0
#define SPI_FLAG_READ_ID_BYTE_COUNT_MASK 0x7U
#define SPI_FLAG_BITS7_9_SHIFT           7            // byte 21 bits 2:0
#define SPI_FLAG_NO_PREFIX_WRITE_STATUS  0x00000400U  // byte 22 bit 0

typedef struct {
  UINT32 DeviceType;       // entry byte 0, zero-extended
  UINT32 DeviceId;
  UINT8  SizeCode;         // FLASH_SIZE_CODE_*
  UINT16 BlockSize;        // units of 256 bytes
  UINT16 BlockCount;
  VOID  *CommandTable;     // PARALLEL_COMMAND_TABLE (types 0-2) or SPI_COMMAND_TABLE (type 3)
} FLASH_DEVICE;

STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE, SizeCode) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE, BlockSize) == 10);
STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE, BlockCount) == 12);
STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE, CommandTable) == 16);
STATIC_ASSERT_LAYOUT(sizeof(FLASH_DEVICE) == 24);

// Size classes: 128 KiB is 1, doubling up to 16 MiB, 8.
#define FLASH_SIZE_CODE_128K     1
#define FLASH_SIZE_CODE_16M      8
#define FLASH_SIZE_CODE_UNKNOWN  0xFF

// The conversion's input: the driver's copies of one candidate's two PCD values.
typedef struct {
  VOID                    *CommandTable;
  FLASH_DEVICE_TABLE_ENTRY Entry;
} FLASH_DEVICE_SOURCE;

STATIC_ASSERT_LAYOUT(OFFSET_OF(FLASH_DEVICE_SOURCE, Entry) == 8);
STATIC_ASSERT_LAYOUT(sizeof(FLASH_DEVICE_SOURCE) == 24);

// Hint PCD: token 40 of the default token space, the candidate that matched last.
#define PCD_FLASH_DEVICE_TOKEN_HINT 40
// The most tokens one discovery walks.
#define FLASH_DEVICE_WALK_LIMIT 1024

//
// Module state.
//
extern FLASH_DEVICE           mFlashDevice;
extern PARALLEL_COMMAND_TABLE mParallelCommandTable;
extern SPI_COMMAND_TABLE      mSpiCommandTable;
extern FLASH_DEVICE          *mCurrentFlashDevice;
extern FLASH_DEVICE_SOURCE    mFlashDeviceSource;
extern UINT8                  mParallelCommandBuffer[FLASH_COMMAND_PARALLEL_SIZE];
extern UINT8                  mSpiCommandBuffer[FLASH_COMMAND_SPI_SIZE];

//
// Formats and conversion.
//
UINT8      FlashDeviceSizeCode(UINT32 Size);
EFI_STATUS FlashDeviceConvert(CONST FLASH_DEVICE_SOURCE *Source, FLASH_DEVICE *Device);

//
// Selection and identification.
//
EFI_STATUS FlashDeviceSetCurrent(FLASH_DEVICE *Device);
EFI_STATUS FlashDeviceIdentify(VOID);
EFI_STATUS JedecFlashIdentify(FLASH_DEVICE *Device);
EFI_STATUS FwhFlashIdentify(FLASH_DEVICE *Device);
EFI_STATUS FlashDeviceBind(CONST FLASH_DEVICE_SOURCE *Source);
EFI_STATUS CurrentFlashDeviceConstructor(VOID);
EFI_STATUS CurrentFlashDeviceDestructor(VOID);

//
// Discovery.
//
EFI_STATUS           FlashDeviceDiscoveryConstructor(VOID);
FLASH_DEVICE_SOURCE *FlashDeviceDiscover(VOID);
FLASH_DEVICE_SOURCE *FlashDeviceTryToken(UINTN TokenNumber);
