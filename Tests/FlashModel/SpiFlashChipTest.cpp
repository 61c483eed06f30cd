// The SPI flash part's command set, one chip-select assertion at a time.
#include <gtest/gtest.h>

#include "Hardware/SpiFlashChip.h"
#include "IndustryStandard/SpiFlashOpcodes.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

class SpiFlashChipTest : public testing::Test {
 protected:
  void Fit(SpiFlashChipConfig config) {
    config.size = 64 * 1024;
    config.image.resize(config.size);
    for (size_t i = 0; i < config.image.size(); ++i) config.image[i] = static_cast<uint8_t>(i * 7 + 3);
    chip_ = std::make_unique<SpiFlashChip>(ctx_, std::move(config));
  }
  void SetUp() override { Fit({}); }

  // One assertion at the current time; the clock then moves on by `later_ps`.
  Bytes Tx(Bytes mosi, size_t read = 0) { return chip_->Transaction(mosi, read, ctx_.clock.Now()); }
  uint8_t Status() { return Tx({SPI_OPCODE_RDSR}, 1)[0]; }
  void WaitReady() { ctx_.clock.Advance(chip_->BusyUntil() > ctx_.clock.Now() ? chip_->BusyUntil() - ctx_.clock.Now() : 0); }
  uint8_t At(uint32_t a) const { return chip_->Array()[a]; }
  static uint8_t Pattern(uint32_t a) { return static_cast<uint8_t>(a * 7 + 3); }
  size_t TraceCount(const TraceEvent &event) const { return ctx_.trace.Count(event); }

  Context ctx_;
  std::unique_ptr<SpiFlashChip> chip_;
};

TEST_F(SpiFlashChipTest, JedecIdOfAnyLengthThenUndrivenBytes) {
  struct Case {
    Bytes id;
    size_t read;
    Bytes want;
  } cases[] = {
      {{0xEF, 0x40, 0x17}, 3, {0xEF, 0x40, 0x17}},
      {{0xEF, 0x40, 0x17}, 5, {0xEF, 0x40, 0x17, 0xFF, 0xFF}},
      {{0x1F, 0x48}, 3, {0x1F, 0x48, 0xFF}},
      {{0xC2, 0x20, 0x17, 0x00}, 4, {0xC2, 0x20, 0x17, 0x00}},
  };
  for (const auto &c : cases) {
    SpiFlashChipConfig config;
    config.jedec_id = c.id;
    Fit(config);
    EXPECT_EQ(Tx({SPI_OPCODE_RDID}, c.read), c.want);
  }
}

TEST_F(SpiFlashChipTest, ReadsWrapAtTheEndOfThePart) {
  EXPECT_EQ(Tx({SPI_OPCODE_READ, 0x00, 0xFF, 0xFE}, 4), (Bytes{Pattern(0xFFFE), Pattern(0xFFFF), Pattern(0), Pattern(1)}));
  // Address lines above the part's size are not decoded.
  EXPECT_EQ(Tx({SPI_OPCODE_READ, 0x01, 0x23, 0x45}, 1), Bytes{Pattern(0x2345)});
  // Fast read: nothing drives MISO during the dummy byte after the address.
  EXPECT_EQ(Tx({SPI_OPCODE_FAST_READ, 0x00, 0x10, 0x00}, 3), (Bytes{0xFF, Pattern(0x1000), Pattern(0x1001)}));
  EXPECT_EQ(Tx({SPI_OPCODE_FAST_READ, 0x00, 0x10, 0x00, 0x00}, 2), (Bytes{Pattern(0x1000), Pattern(0x1001)}));
  // An address cut short reads nothing.
  EXPECT_EQ(Tx({SPI_OPCODE_READ, 0x00}, 0), Bytes{});
}

TEST_F(SpiFlashChipTest, ProgramNeedsTheLatchAndOnlyClearsBits) {
  const uint8_t before = At(0x200);
  Tx({SPI_OPCODE_PP, 0x00, 0x02, 0x00, 0x00});
  EXPECT_EQ(At(0x200), before) << "programmed without the write-enable latch";
  EXPECT_EQ(TraceCount(event::kFlashIgnored), 1u);

  Tx({SPI_OPCODE_WREN});
  EXPECT_EQ(Status() & SpiFlashChip::kStatusWel, SpiFlashChip::kStatusWel);
  Tx({SPI_OPCODE_PP, 0x00, 0x02, 0x00, 0x3C});
  EXPECT_EQ(At(0x200), before & 0x3C);
  EXPECT_EQ(Status(), SpiFlashChip::kStatusWip) << "busy, latch cleared";
  ctx_.clock.Advance(chip_->Config().page_program_ps - 1);
  EXPECT_EQ(Status() & SpiFlashChip::kStatusWip, SpiFlashChip::kStatusWip);
  ctx_.clock.Advance(1);
  EXPECT_EQ(Status(), 0);

  // Past the end of the 256-byte page the address wraps to the page start.
  Tx({SPI_OPCODE_WREN});
  Tx({SPI_OPCODE_PP, 0x00, 0x03, 0xFE, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(At(0x3FE), 0);
  EXPECT_EQ(At(0x3FF), 0);
  EXPECT_EQ(At(0x300), 0);
  EXPECT_EQ(At(0x301), 0);
  EXPECT_EQ(At(0x302), Pattern(0x302));
  EXPECT_EQ(At(0x400), Pattern(0x400));
}

TEST_F(SpiFlashChipTest, BusyPartAnswersOnlyStatus) {
  Tx({SPI_OPCODE_WREN});
  Tx({SPI_OPCODE_SE_4K, 0x00, 0x00, 0x00});
  EXPECT_EQ(Tx({SPI_OPCODE_READ, 0x00, 0x00, 0x00}, 2), (Bytes{0xFF, 0xFF})) << "read while erasing";
  Tx({SPI_OPCODE_WREN});
  EXPECT_EQ(Status(), SpiFlashChip::kStatusWip) << "write enable taken while busy";
  WaitReady();
  EXPECT_EQ(Tx({SPI_OPCODE_READ, 0x00, 0x00, 0x00}, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(Status(), 0);
}

TEST_F(SpiFlashChipTest, ErasesByOpcodeSizeAndNeedTheLatch) {
  struct Case {
    std::map<uint8_t, uint64_t> map;
    Bytes command;
    uint32_t first, end;  // bytes [first, end) read 0xFF afterwards
  } cases[] = {
      {{}, {0x20, 0x00, 0x12, 0x34}, 0x1000, 0x2000},
      {{}, {0x52, 0x00, 0x9F, 0xFF}, 0x8000, 0x10000},
      {{}, {0xD8, 0x00, 0x00, 0x01}, 0x0000, 0x10000},
      {{}, {0xC7}, 0x0000, 0x10000},
      {{{0x20, 65536}}, {0x20, 0x00, 0x00, 0x10}, 0x0000, 0x10000},  // MX25L6405: 0x20 erases 64 KiB
  };
  for (const auto &c : cases) {
    SpiFlashChipConfig config;
    if (!c.map.empty()) config.erase_opcodes = c.map;
    Fit(config);
    Tx(c.command);
    EXPECT_EQ(At(c.first), Pattern(c.first)) << "erased without the latch";
    Tx({SPI_OPCODE_WREN});
    Tx(c.command);
    for (uint32_t a = 0; a < 0x10000; a += 0x100) {
      const bool erased = a >= c.first && a < c.end;
      ASSERT_EQ(At(a), erased ? 0xFF : Pattern(a)) << std::hex << "0x" << a << " after 0x" << int{c.command[0]};
    }
    WaitReady();
  }
}

TEST_F(SpiFlashChipTest, StatusWriteNeedsThePartsEnableOpcode) {
  struct Case {
    Bytes enables;     // the part's status-write enables
    Bytes before;      // sent before 0x01
    bool written;
  } cases[] = {
      {{0x06}, {0x06}, true},
      {{0x06}, {0x50}, false},  // 0x50 is not an opcode of this part
      {{0x50}, {0x50}, true},   // SST: EWSR enables the next status write
      {{0x50}, {0x06}, false},
      {{0x50}, {}, false},
      {{0x06, 0x50}, {0x50}, true},
  };
  for (const auto &c : cases) {
    SpiFlashChipConfig config;
    config.status_write_enable = c.enables;
    Fit(config);
    for (uint8_t op : c.before) Tx({op});
    Tx({SPI_OPCODE_WRSR, 0x9C});
    EXPECT_EQ(Status() & 0xFC, c.written ? 0x9C : 0) << "enables " << c.enables.size() << " before " << c.before.size();
  }
  // EWSR arms only the status write that follows it at once.
  SpiFlashChipConfig sst;
  sst.status_write_enable = {0x50};
  Fit(sst);
  Tx({SPI_OPCODE_EWSR});
  Tx({SPI_OPCODE_RDSR}, 1);
  Tx({SPI_OPCODE_WRSR, 0x1C});
  EXPECT_EQ(Status() & 0xFC, 0);
}

TEST_F(SpiFlashChipTest, UnknownOpcodeAnswersAllOnes) {
  EXPECT_EQ(Tx({0xAB, 0x00, 0x00, 0x00}, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(TraceCount(event::kFlashUnknownOpcode), 1u);
  EXPECT_EQ(Status(), 0);
}

TEST(SpiFlashChipConfigTest, ImageLargerThanThePartIsRefused) {
  Context ctx;
  SpiFlashChipConfig config;
  config.size = 4096;
  config.image.assign(4097, 0);
  EXPECT_THROW(SpiFlashChip(ctx, config), std::invalid_argument);
  config.image.assign(16, 0);
  SpiFlashChip chip(ctx, config);
  EXPECT_EQ(chip.Array()[15], 0);
  EXPECT_EQ(chip.Array()[16], 0xFF) << "padded with erased bytes";
}

// The array holds only pages that were written with something other than 0xFF: an erased part
// of any size costs nothing, and an erase lets whole pages go again.
TEST(FlashArrayTest, HoldsOnlyWrittenPages) {
  FlashArray array(16ull << 20);
  EXPECT_EQ(array.PagesHeld(), 0u);
  EXPECT_EQ(array.back(), 0xFF);
  const uint8_t erased[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  array.Write(0x5000, erased);
  EXPECT_EQ(array.PagesHeld(), 0u) << "erased bytes need no page";
  const uint8_t data[2] = {0x12, 0x34};
  array.Write(0x1FFF, data);  // across a page boundary
  EXPECT_EQ(array.PagesHeld(), 2u);
  EXPECT_EQ(array.Bytes(0x1FFE, 4), (std::vector<uint8_t>{0xFF, 0x12, 0x34, 0xFF}));
  array.Fill(0x1000, 0x2000, 0xFF);  // the whole first page
  array.Fill(0x2000, 0x2001, 0xFF);  // one byte of the second
  EXPECT_EQ(array.PagesHeld(), 1u);
  EXPECT_EQ(array[0x2000], 0xFF);
  EXPECT_EQ(array[0x1FFF], 0xFF);
}

// Pages live in 256 KiB groups: writes, copies and erases that cross a group's edge, and a part
// whose last group is cut short, see one flat array. A page made by a short write reads erased
// around it.
TEST(FlashArrayTest, GroupsOfPagesReadAsOneArray) {
  constexpr uint64_t kGroup = FlashArray::kPageBytes * FlashArray::kGroupPages;
  struct Case {
    const char *what;
    uint64_t size, at;
    std::vector<uint8_t> data;
    size_t pages;  // held after the write
  };
  const Case cases[] = {
      {"across the edge of the first group", 2 * kGroup, kGroup - 2, {1, 2, 3, 4}, 2},
      {"in the middle of a page of the second group", 2 * kGroup, kGroup + 0x1800, {5, 6}, 1},
      {"in the last page of a short last group", kGroup + 0x1000, kGroup + 0xFFE, {7, 8}, 1},
      {"a whole page at once", 2 * kGroup, kGroup, std::vector<uint8_t>(FlashArray::kPageBytes, 0x5A), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FlashArray array(c.size);
    array.Write(c.at, c.data);
    EXPECT_EQ(array.PagesHeld(), c.pages);
    std::vector<uint8_t> want;  // a copy stops at the end of the part
    for (uint64_t a = c.at - 1; a < std::min<uint64_t>(c.size, c.at + c.data.size() + 1); ++a)
      want.push_back(a >= c.at && a - c.at < c.data.size() ? c.data[a - c.at] : 0xFF);
    EXPECT_EQ(array.Bytes(c.at - 1, c.data.size() + 2), want) << "erased on either side";
    for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(array[c.at + i], c.data[i]);
    EXPECT_EQ(array[c.at & ~(FlashArray::kPageBytes - 1)], c.at % FlashArray::kPageBytes ? 0xFF : c.data[0]);
    EXPECT_EQ(array.back(), c.at + c.data.size() == c.size ? c.data.back() : 0xFF);
    array.Fill(0, c.size, 0xFF);
    EXPECT_EQ(array.PagesHeld(), 0u) << "an erase of the whole part lets every page go";
    EXPECT_EQ(array[c.at], 0xFF);
  }
}

}  // namespace
}  // namespace sim
