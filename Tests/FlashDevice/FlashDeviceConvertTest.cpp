// Conversion of a candidate's PCD entry and command table into the runtime flash record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Library/FlashDeviceLib.h"

namespace {

struct ConvertFixture : ::testing::Test {
  uint8_t command[FLASH_COMMAND_TABLE_MAX_SIZE] = {};
  FLASH_DEVICE_SOURCE source = {};
  FLASH_DEVICE device = {};

  void SetUp() override {
    std::memset(&mParallelCommandTable, 0, sizeof(mParallelCommandTable));
    std::memset(&mSpiCommandTable, 0, sizeof(mSpiCommandTable));
    source.CommandTable = command;
  }
  void Entry(uint8_t type, uint32_t id, uint16_t block_size, uint16_t block_count) {
    source.Entry.DeviceType = type;
    source.Entry.DeviceId = id;
    source.Entry.BlockSize = block_size;
    source.Entry.BlockCount = block_count;
  }
  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(command + offset, &value, sizeof(value));
  }
};

struct SizeCase {
  uint16_t block_size;
  uint16_t block_count;
  uint32_t size;
  uint8_t size_code;
};

TEST_F(ConvertFixture, SizeAndSizeCodeFollowThe32BitProduct) {
  const SizeCase cases[] = {
      {256, 32, 0x200000, 5},
      {16, 512, 0x200000, 5},
      {2, 256, 0x20000, 1},
      {256, 256, 0x1000000, 8},
      {256, 48, 0x300000, 0xFF},       // not a size class, still converted
      {512, 32769, 0x20000, 1},        // 4 GiB + 128 KiB wraps to 128 KiB
      {0, 100, 0, 0xFF},
      {100, 0, 0, 0xFF},
      {0x100, 0x200, 0x2000000, 0xFF}, // 32 MiB is above the classes
  };
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.block_size << " x " << c.block_count);
    Entry(FLASH_DEVICE_TYPE_SPI, 0xEF4017, c.block_size, c.block_count);
    ASSERT_EQ(FlashDeviceConvert(&source, &device), EFI_SUCCESS);
    EXPECT_EQ(device.SizeCode, c.size_code);
    EXPECT_EQ(mSpiCommandTable.Size, c.size);
    EXPECT_EQ(device.BlockSize, c.block_size);
    EXPECT_EQ(device.BlockCount, c.block_count);
  }
}

struct FlagCase {
  std::vector<uint8_t> bytes16_22;
  uint32_t flags;
};

TEST_F(ConvertFixture, FlagsTakeOnlyTheTabledLowBitsOfEachByte) {
  const FlagCase cases[] = {
      {{0xFE, 0xFE, 0xFE, 0xFE, 0xF8, 0xF8, 0xFE}, 0x000},
      {{0x01, 0, 0, 0, 0, 0, 0}, SPI_FLAG_WRITE_STATUS_REQUIRED},
      {{0, 0, 0, 0x01, 0, 0, 0}, SPI_FLAG_WRITE_GRANULARITY_64},
      {{0, 0, 0, 0, 0xFF, 0, 0}, 0x070},  // ReadIdByteCount 7
      {{0, 0, 0, 0, 0x03, 0, 0}, 0x030},
      {{0, 0, 0, 0, 0, 0x05, 0}, 0x280},
      {{0, 0, 0, 0, 0, 0, 0x01}, SPI_FLAG_NO_PREFIX_WRITE_STATUS},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x7FF},  // bits 11-31 stay zero
  };
  for (const FlagCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    std::memset(command, 0, sizeof(command));
    std::memcpy(command + FLASH_COMMAND_SPI_FLAG_BYTES, c.bytes16_22.data(), c.bytes16_22.size());
    command[23] = 0xFF;  // not interpreted
    Entry(FLASH_DEVICE_TYPE_SPI, 0, 16, 256);
    ASSERT_EQ(FlashDeviceConvert(&source, &device), EFI_SUCCESS);
    EXPECT_EQ(mSpiCommandTable.Flags, c.flags);
  }
}

TEST_F(ConvertFixture, SpiTableTakesOpcodesAndEraseSizeFromTheirOffsets) {
  Put<uint32_t>(0, 0xDEADBEEF);  // not interpreted
  Put<uint32_t>(FLASH_COMMAND_SPI_OPMENU_LOW, 0x05D8209F);
  Put<uint32_t>(FLASH_COMMAND_SPI_OPMENU_HIGH, 0x0102030B);
  Put<uint16_t>(FLASH_COMMAND_SPI_OPTYPE, 0x3B3E);
  Put<uint16_t>(FLASH_COMMAND_SPI_PREFIX_OPCODES, 0x5006);
  Put<uint32_t>(28, 0x12345);     // the size comes from the entry instead
  Put<uint32_t>(FLASH_COMMAND_SPI_ERASE_BLOCK_SIZE, 0x1000);
  Entry(FLASH_DEVICE_TYPE_SPI, 0x001740EF, 256, 32);

  ASSERT_EQ(FlashDeviceConvert(&source, &device), EFI_SUCCESS);
  EXPECT_EQ(device.DeviceType, 3u);
  EXPECT_EQ(device.DeviceId, 0x001740EFu);
  EXPECT_EQ(device.CommandTable, &mSpiCommandTable);
  EXPECT_EQ(mSpiCommandTable.OpMenuLow, 0x05D8209Fu);
  EXPECT_EQ(mSpiCommandTable.OpMenuHigh, 0x0102030Bu);
  EXPECT_EQ(mSpiCommandTable.OpType, 0x3B3E);
  EXPECT_EQ(mSpiCommandTable.PrefixOpcodes, 0x5006);
  EXPECT_EQ(mSpiCommandTable.Size, 0x200000u);
  EXPECT_EQ(mSpiCommandTable.EraseBlockSize, 0x1000u);
}

TEST_F(ConvertFixture, ParallelTypesTakeTheThreeWindowAddresses) {
  Put<uint32_t>(0, 0xFFFFFFFF);
  Put<uint64_t>(FLASH_COMMAND_PARALLEL_ID_ADDRESS, 0xFFF00000);
  Put<uint64_t>(FLASH_COMMAND_PARALLEL_COMMAND1, 0xFFF05555);
  Put<uint64_t>(FLASH_COMMAND_PARALLEL_COMMAND2, 0xFFF02AAA);
  for (uint8_t type : {FLASH_DEVICE_TYPE_JEDEC, FLASH_DEVICE_TYPE_FWH, FLASH_DEVICE_TYPE_PARALLEL}) {
    SCOPED_TRACE(int(type));
    std::memset(&mParallelCommandTable, 0, sizeof(mParallelCommandTable));
    Entry(type, 0x12345678, 256, 8);
    ASSERT_EQ(FlashDeviceConvert(&source, &device), EFI_SUCCESS);
    EXPECT_EQ(device.DeviceType, type);
    EXPECT_EQ(device.SizeCode, 3);  // 512 KiB
    EXPECT_EQ(device.CommandTable, &mParallelCommandTable);
    EXPECT_EQ(mParallelCommandTable.IdAddress, 0xFFF00000u);
    EXPECT_EQ(mParallelCommandTable.CommandAddress1, 0xFFF05555u);
    EXPECT_EQ(mParallelCommandTable.CommandAddress2, 0xFFF02AAAu);
  }
}

TEST_F(ConvertFixture, ParallelConversionLeavesTheSpiTableAsTheSpiConversionLeftIt) {
  Put<uint32_t>(FLASH_COMMAND_SPI_OPMENU_LOW, 0x11223344);
  Entry(FLASH_DEVICE_TYPE_SPI, 1, 16, 256);
  ASSERT_EQ(FlashDeviceConvert(&source, &device), EFI_SUCCESS);
  SPI_COMMAND_TABLE spi = mSpiCommandTable;

  Entry(FLASH_DEVICE_TYPE_JEDEC, 2, 1, 1);
  ASSERT_EQ(FlashDeviceConvert(&source, &device), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(&spi, &mSpiCommandTable, sizeof(spi)));
}

TEST_F(ConvertFixture, UnknownTypeWritesTheEntryFieldsAndNeitherTable) {
  std::memset(command, 0xA5, sizeof(command));
  std::memset(&mParallelCommandTable, 0x11, sizeof(mParallelCommandTable));
  std::memset(&mSpiCommandTable, 0x22, sizeof(mSpiCommandTable));
  PARALLEL_COMMAND_TABLE parallel = mParallelCommandTable;
  SPI_COMMAND_TABLE spi = mSpiCommandTable;
  int previous_table = 0;
  device.CommandTable = &previous_table;

  Entry(4, 0xCAFE, 256, 16);
  EXPECT_EQ(FlashDeviceConvert(&source, &device), EFI_DEVICE_ERROR);
  EXPECT_EQ(device.DeviceType, 4u);
  EXPECT_EQ(device.DeviceId, 0xCAFEu);
  EXPECT_EQ(device.SizeCode, 4);  // 1 MiB
  EXPECT_EQ(device.BlockSize, 256);
  EXPECT_EQ(device.BlockCount, 16);
  EXPECT_EQ(device.CommandTable, &previous_table);
  EXPECT_EQ(0, std::memcmp(&parallel, &mParallelCommandTable, sizeof(parallel)));
  EXPECT_EQ(0, std::memcmp(&spi, &mSpiCommandTable, sizeof(spi)));
}

TEST_F(ConvertFixture, NullPointersWriteNothing) {
  std::memset(&device, 0x5A, sizeof(device));
  FLASH_DEVICE before = device;
  Entry(FLASH_DEVICE_TYPE_SPI, 1, 1, 1);
  EXPECT_EQ(FlashDeviceConvert(nullptr, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FlashDeviceConvert(&source, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(0, std::memcmp(&before, &device, sizeof(device)));
}

}  // namespace
