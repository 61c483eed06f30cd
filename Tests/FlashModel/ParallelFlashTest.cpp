// Parallel JEDEC and FWH parts in the flash window, and the window over a SPI flash.
#include <gtest/gtest.h>

#include "Hardware/FlashWindow.h"
#include "Hardware/ParallelFlash.h"

namespace sim {
namespace {

// Sends reads and writes through a FlashWindow and checks what the flash behind it answers, which
// mode it enters and what gets logged. The fixture tests call Fit first, since it creates the part
// and the window, and may call it again for a fresh part. The Context survives a refit, so
// diagnostic counts add up within one test. The last two tests build their own objects, one of
// them reading a part directly without a window.
constexpr uint64_t kWindowBase = 0xFFA00000;
constexpr uint64_t kPartBase = 0xFFF00000;  // a 1 MiB part ends at 4 GiB
// Read as one little-endian word at the part's base, so 0xBF comes from offset 0 and 0xB5 from
// offset 1.
constexpr uint16_t kId = 0xB5BF;

struct Cycle {
  uint32_t offset;  // from the part's base
  uint8_t value;
};

class ParallelFlashTest : public testing::Test {
 protected:
  // Builds the part before the window because the window is given a raw pointer to it.
  void Fit(ParallelFlashKind kind) {
    ParallelFlashConfig config;
    config.kind = kind;
    config.id = kId;
    config.image.assign(config.size, 0);
    // Each byte holds the low eight bits of its offset, so the first word reads 0x0100 in array
    // mode and can't be mistaken for kId.
    for (size_t i = 0; i < config.image.size(); ++i) config.image[i] = static_cast<uint8_t>(i);
    part_ = std::make_unique<ParallelFlash>(ctx_, config);
    window_ = std::make_unique<FlashWindow>(ctx_, kWindowBase, part_.get(), std::vector<SpiFlashChip *>{});
  }
  // Takes an absolute address and hands the window an offset. An address below kWindowBase would
  // wrap round to a huge one.
  void Write8(uint64_t address, uint8_t value) { window_->Write(address - kWindowBase, 1, value); }
  uint16_t Read16(uint64_t address) {
    uint64_t v = 0;
    window_->Read(address - kWindowBase, 2, v);
    return static_cast<uint16_t>(v);
  }
  // Nothing is reset between calls, so a second Send carries on from the mode the first one left.
  void Send(const std::vector<Cycle> &cycles) {
    for (const auto &c : cycles) Write8(kPartBase + c.offset, c.value);
  }

  // Declared first so that it is destroyed last: the part and the window are built on it, and the
  // window goes before the part it points to.
  Context ctx_;
  std::unique_ptr<ParallelFlash> part_;
  std::unique_ptr<FlashWindow> window_;
};

TEST_F(ParallelFlashTest, JedecSoftwareIdSequence) {
  struct Case {
    const char *name;
    std::vector<Cycle> cycles;
    // The mode expected after the last cycle. In the A14:0 row, 0x15555 and 0xAAAAA masked with
    // 0x7FFF give 0x5555 and 0x2AAA, so the sequence still counts.
    bool id_mode;
  } cases[] = {
      {"AA 55 90", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}}, true},
      {"decoded on A14:0", {{0x15555, 0xAA}, {0xAAAAA, 0x55}, {0x75555, 0x90}}, true},
      {"then F0", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}, {0x5555, 0xF0}}, false},
      {"F0 anywhere leaves ID mode", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}, {0x0000, 0xF0}}, false},
      {"unlock addresses swapped", {{0x2AAA, 0xAA}, {0x5555, 0x55}, {0x5555, 0x90}}, false},
      {"55 missing", {{0x5555, 0xAA}, {0x5555, 0x90}}, false},
      {"90 at the second address", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x2AAA, 0x90}}, false},
      {"90 alone", {{0x5555, 0x90}}, false},
      {"FWH-style 90 at the ID address", {{0x0000, 0x90}}, false},
      {"a broken sequence, then a good one",
       {{0x5555, 0xAA}, {0x1234, 0x55}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new part for each case, so a half-finished unlock can't leak into the next one.
    Fit(ParallelFlashKind::Jedec);
    Send(c.cycles);
    EXPECT_EQ(part_->CurrentMode() == ParallelFlash::Mode::Id, c.id_mode);
    EXPECT_EQ(Read16(kPartBase), c.id_mode ? kId : 0x0100) << "the ID, or array bytes 00 01";
  }
}

TEST_F(ParallelFlashTest, FwhReadIdentifier) {
  struct Case {
    const char *name;
    std::vector<Cycle> cycles;
    bool id_mode;
  } cases[] = {
      {"90 at the ID address", {{0x0000, 0x90}}, true},
      {"then FF", {{0x0000, 0x90}, {0x0000, 0xFF}}, false},
      {"90 away from the ID address", {{0x0100, 0x90}}, false},
      // The JEDEC sequence's 90 lands at 0x5555, not at the ID address.
      {"JEDEC unlock cycles", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fit(ParallelFlashKind::Fwh);
    Send(c.cycles);
    EXPECT_EQ(part_->CurrentMode() == ParallelFlash::Mode::Id, c.id_mode);
    EXPECT_EQ(Read16(kPartBase), c.id_mode ? kId : 0x0100);
  }
  // Bytes outside the part's command set (the JEDEC unlock cycles) are ignored, as the part does.
  EXPECT_EQ(ctx_.diags.Count("flash-command-unmodelled"), 0u);
}

TEST_F(ParallelFlashTest, DriverOrderOnTheWindowIsRecorded) {
  Fit(ParallelFlashKind::Jedec);
  Send({{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}});
  EXPECT_EQ(Read16(kPartBase), kId);
  Send({{0x5555, 0xF0}});
  const auto &a = window_->Accesses();
  ASSERT_EQ(a.size(), 5u);
  // Columns are write flag, absolute address and value. The 16-bit ID read counts as one access,
  // between the third and fourth writes.
  const uint64_t want[][3] = {{1, kPartBase + 0x5555, 0xAA}, {1, kPartBase + 0x2AAA, 0x55}, {1, kPartBase + 0x5555, 0x90},
                              {0, kPartBase, kId},           {1, kPartBase + 0x5555, 0xF0}};
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].write, want[i][0] == 1) << i;
    EXPECT_EQ(a[i].address, want[i][1]) << i;
    EXPECT_EQ(a[i].value, want[i][2]) << i;
  }
  EXPECT_EQ(ctx_.trace.Select(sim::event::kFlashMode).size(), 4u) << "unlock1, unlock2, id, array";
}

TEST_F(ParallelFlashTest, ProgramAndEraseAreNotModelled) {
  Fit(ParallelFlashKind::Jedec);
  Send({{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}, {0x0010, 0x00}});
  // Four writes give one diagnostic. The data write after A0 must leave 0x10 at its original
  // value.
  EXPECT_EQ(ctx_.diags.Count("flash-command-unmodelled"), 1u);
  EXPECT_EQ(part_->Array()[0x10], 0x10) << "nothing programmed";
  Fit(ParallelFlashKind::Fwh);
  Send({{0x0010, 0x40}});
  // The total for both parts: one from the JEDEC sequence above and one from this 0x40.
  EXPECT_EQ(ctx_.diags.Count("flash-command-unmodelled"), 2u);
}

// An erased part, however large, holds no cells until an image is put in it: only the image's
// pages are kept, and the rest still reads erased.
TEST(ParallelFlashArray, ErasedCellsCostNothing) {
  Context ctx;
  ParallelFlashConfig config;
  config.size = 16ull << 20;
  const ParallelFlash erased(ctx, config);
  EXPECT_EQ(erased.Array().PagesHeld(), 0u);
  EXPECT_EQ(erased.ReadByte(config.size - 1), 0xFF);

  config.image.assign(0x1800, 0x5A);  // a page and a half
  const ParallelFlash imaged(ctx, config);
  // 0x1800 bytes fill one 4 KiB page and half of a second. Offsets 0x17FF and 0x1800 share that
  // second page, so its tail must read erased too.
  EXPECT_EQ(imaged.Array().PagesHeld(), 2u);
  EXPECT_EQ(imaged.ReadByte(0x17FF), 0x5A);
  EXPECT_EQ(imaged.ReadByte(0x1800), 0xFF);
}

TEST(FlashWindowSpi, ReadsTheArrayTopAlignedAndDropsWrites) {
  Context ctx;
  SpiFlashChipConfig config;
  config.size = 8ull << 20;
  config.image.assign(config.size, 0);
  // Neighbouring bytes differ by 3, so a shifted or byte-swapped read shows: the first two are
  // 0x01 and 0x04, read as 0x0401.
  auto pattern = [](uint64_t i) { return static_cast<uint8_t>(i * 3 + 1); };
  for (size_t i = 0; i < config.size; ++i) config.image[i] = pattern(i);
  SpiFlashChip chip(ctx, config);
  FlashWindow window(ctx, 0xFF000000, nullptr, {&chip});
  EXPECT_EQ(window.Where().base, 0xFF000000u);
  // From the base up to 4 GiB, twice the part's size, so the part fills the upper half.
  EXPECT_EQ(window.Where().size, 16ull << 20);
  uint64_t v = 0;
  window.Read(0xFFFFFFFC - 0xFF000000, 4, v);
  uint64_t top = 0;
  for (int i = 0; i < 4; ++i) top |= uint64_t{pattern(0x7FFFFC + i)} << (8 * i);
  EXPECT_EQ(v, top) << "the part's last bytes end at 4 GiB";
  window.Read(0xFF800000 - 0xFF000000, 2, v);
  EXPECT_EQ(v, uint64_t{pattern(1)} << 8 | pattern(0)) << "its first byte sits at 4 GiB - 8 MiB";
  window.Read(0xFF7FFFFE - 0xFF000000, 2, v);
  EXPECT_EQ(v, 0xFFFFu) << "below the part nothing answers";
  window.Write(0xFF800000 - 0xFF000000, 1, 0x55);
  EXPECT_EQ(chip.Array()[0], pattern(0)) << "the PCH does not write a SPI flash through the window";
  // Three reads and one write: the dropped write and the read that nothing answered are logged as
  // well.
  EXPECT_EQ(window.Accesses().size(), 4u);
}

}  // namespace
}  // namespace sim
