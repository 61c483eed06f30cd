// Binding a candidate as the current flash device and identifying it: the JEDEC and firmware
// hub command sequences in the flash window, the 16-bit ID compare, and the cases that must not
// touch the flash at all.
#include <gtest/gtest.h>

#include <cstring>

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FlashDevice/FlashCandidates.h"

namespace {

struct Access {
  bool write;
  uint64_t address;
  unsigned width;
  uint64_t value;
  bool operator==(const Access &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Access &a) {
  return os << (a.write ? "W" : "R") << a.width << " 0x" << std::hex << a.value << "@0x" << a.address << std::dec;
}

std::vector<Access> WindowAccesses(sim::Machine &m) {
  std::vector<Access> out;
  for (const auto &a : m.Flash().WindowModel().Accesses()) out.push_back({a.write, a.address, a.width, a.value});
  return out;
}

sim::BoardConfig WithDeviceId(const std::string &board_file, uint32_t device_id) {
  sim::BoardConfig board = flashtest::ShippedBoard(board_file);
  for (auto &t : board.firmware_data.pcd.tokens)
    if (t.space && std::memcmp(&*t.space, &gFlashDeviceTokenSpaceGuid, sizeof(EFI_GUID)) == 0)
      std::memcpy(t.bytes.data() + 4, &device_id, 4);
  return board;
}

struct IdCase {
  uint32_t device_id;
  bool identified;
};

// Only the low 16 bits of DeviceId are compared; 0x12345678 means nothing special here. The
// sequence is the same whatever the ID, and the part is back in read-array mode afterwards.
TEST(FlashIdentify, JedecSequenceAndSixteenBitCompare) {
  const std::vector<Access> expected = {
      {true, 0xFFF05555, 1, 0xAA}, {true, 0xFFF02AAA, 1, 0x55}, {true, 0xFFF05555, 1, 0x90},
      {false, 0xFFF00000, 2, 0xD8BF}, {true, 0xFFF05555, 1, 0xF0},
  };
  const IdCase cases[] = {
      {0x0000D8BF, true},
      {0xABCDD8BF, true},   // upper half ignored
      {0x0000D8BE, false},
      {0x12345678, false},  // compared as 0x5678
  };
  for (const IdCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device_id);
    sim::Machine m(WithDeviceId("flash-jedec.toml", c.device_id));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(WindowAccesses(m), expected);
    EXPECT_EQ(flashtest::HintValue(m), c.identified ? 4u : 0u);
    EXPECT_EQ(m.Flash().Parallel()->CurrentMode(), sim::ParallelFlash::Mode::Array);
    EXPECT_EQ(mCurrentFlashDevice, &mFlashDevice) << "bound whether identified or not";
    EXPECT_TRUE(m.Flash().Spi().Cycles().empty());
  }
}

TEST(FlashIdentify, SentinelIdMatchesAParallelPartWhoseIdIs5678) {
  sim::BoardConfig board = WithDeviceId("flash-jedec.toml", 0x12345678);
  board.flash.parallel->id = 0x5678;
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(flashtest::HintValue(m), 4u);
}

TEST(FlashIdentify, FirmwareHubSequenceUsesTheIdAddressOnly) {
  const std::vector<Access> expected = {
      {true, 0xFFF00000, 1, 0x90}, {false, 0xFFF00000, 2, 0x5ABF}, {true, 0xFFF00000, 1, 0xFF}};
  for (const IdCase &c : {IdCase{0x5ABF, true}, IdCase{0x5ABE, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device_id);
    sim::Machine m(WithDeviceId("flash-fwh.toml", c.device_id));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(WindowAccesses(m), expected);
    EXPECT_EQ(flashtest::HintValue(m), c.identified ? 6u : 0u);
    EXPECT_EQ(m.Flash().Parallel()->CurrentMode(), sim::ParallelFlash::Mode::Array);
  }
}

// Type 2 takes the parallel table but has no identification routine: it never binds and the
// flash is not touched.
TEST(FlashIdentify, TypeTwoConvertsButNeverBinds) {
  sim::BoardConfig board = flashtest::ShippedBoard("flash-jedec.toml");
  for (auto &t : board.firmware_data.pcd.tokens)
    if (t.space && std::memcmp(&*t.space, &gFlashDeviceTokenSpaceGuid, sizeof(EFI_GUID)) == 0) t.bytes[0] = 2;
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_TRUE(WindowAccesses(m).empty());
  EXPECT_EQ(flashtest::HintValue(m), 0u);
  EXPECT_EQ(mCurrentFlashDevice, &mFlashDevice);
  EXPECT_EQ(mFlashDevice.CommandTable, &mParallelCommandTable);
  EXPECT_EQ(mParallelCommandTable.CommandAddress1, 0xFFF05555u);
}

// Calls the firmware would not make, after a normal load on the JEDEC board: none touches the
// flash, and the current device stays what discovery left.
TEST(FlashIdentify, BadArgumentsIdentifyNothing) {
  sim::Machine m(flashtest::ShippedBoard("flash-jedec.toml"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  ASSERT_EQ(mCurrentFlashDevice, &mFlashDevice);
  const size_t accesses = WindowAccesses(m).size();
  const FLASH_DEVICE before = mFlashDevice;

  EXPECT_EQ(FlashDeviceBind(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FlashDeviceSetCurrent(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mCurrentFlashDevice, &mFlashDevice);
  EXPECT_EQ(0, std::memcmp(&before, &mFlashDevice, sizeof(before)));

  // A routine called for a device of another type.
  FLASH_DEVICE fwh = mFlashDevice;
  fwh.DeviceType = FLASH_DEVICE_TYPE_FWH;
  EXPECT_EQ(JedecFlashIdentify(&fwh), EFI_UNSUPPORTED);
  EXPECT_EQ(FwhFlashIdentify(&mFlashDevice), EFI_UNSUPPORTED);

  // Type 4: the conversion fails after writing the entry fields; identification answers
  // EFI_UNSUPPORTED, and the record keeps its earlier command table.
  FLASH_DEVICE_SOURCE source = {};
  uint8_t commands[FLASH_COMMAND_TABLE_MAX_SIZE] = {};
  source.CommandTable = commands;
  source.Entry.DeviceType = 4;
  source.Entry.DeviceId = 0xD8BF;
  EXPECT_EQ(FlashDeviceBind(&source), EFI_UNSUPPORTED);
  EXPECT_EQ(mFlashDevice.DeviceType, 4u);
  EXPECT_EQ(mFlashDevice.CommandTable, &mParallelCommandTable);
  EXPECT_EQ(mCurrentFlashDevice, &mFlashDevice);

  EXPECT_EQ(WindowAccesses(m).size(), accesses);
  EXPECT_TRUE(m.Ctx().diags.All().empty());
}

}  // namespace
