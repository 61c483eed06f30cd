/*
 * Processor addresses are turned into flash offsets by their distance from the top of the 4 GiB
 * space, so the last mapped byte lands at 0xFFFFFFFF whatever the flash size. The constructor
 * settles whether a BIOS region narrows the view. Reads go through PeekByte and LinearByte, while
 * writes reach a parallel part only. Both are logged with the clock and trace position.
 */
#include "Hardware/FlashWindow.h"

namespace sim {

FlashWindow::FlashWindow(Context &ctx, uint64_t base, ParallelFlash *parallel, std::vector<SpiFlashChip *> spi,
                         std::optional<std::pair<uint64_t, uint64_t>> bios_region)
    : ctx_(ctx), base_(base), parallel_(parallel), spi_(std::move(spi)) {
  // A region that is reversed or ends beyond the fitted flash is ignored, and the whole flash is
  // mapped instead. The test uses the member spi_ because the parameter has already been moved
  // from.
  if (parallel_ == nullptr && !spi_.empty() && bios_region && bios_region->first <= bios_region->second &&
      bios_region->second < FlashBytes())
    bios_region_ = bios_region;
}

uint64_t FlashWindow::FlashBytes() const {
  if (parallel_ != nullptr) return parallel_->Size();
  uint64_t total = 0;
  for (const auto *chip : spi_) total += chip->Size();
  return total;
}

std::optional<std::pair<uint64_t, uint64_t>> FlashWindow::Mapped() const {
  if (bios_region_) return bios_region_;
  const uint64_t bytes = FlashBytes();
  if (bytes == 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{0, bytes - 1};
}

uint8_t FlashWindow::LinearByte(uint64_t linear) const {
  if (parallel_ != nullptr) return parallel_->ReadByte(linear);
  // With two 8 MiB chips, linear 0x900000 passes the first, loses 0x800000 and reads 0x100000 of
  // the second.
  for (const auto *chip : spi_) {
    if (linear < chip->Size()) return chip->Array()[linear];
    linear -= chip->Size();
  }
  return 0xFF;
}

uint8_t FlashWindow::PeekByte(uint64_t address) const {
  const auto mapped = Mapped();
  if (!mapped || address >= kFourGiB) return 0xFF;
  const uint64_t below_top = kFourGiB - 1 - address;  // the window's top byte is the range's last
  const uint64_t length = mapped->second - mapped->first + 1;
  // This check must precede the subtraction, which could otherwise wrap below the region's base.
  // For a whole 8 MiB flash, address 0xFFFFFFF0 is 0xF below the top and reads linear 0x7FFFF0.
  if (below_top >= length) return 0xFF;
  return LinearByte(mapped->second - below_top);
}

bool FlashWindow::Read(uint64_t offset, unsigned width, uint64_t &value) {
  value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{PeekByte(base_ + offset + i)} << (8 * i);
  accesses_.push_back({false, base_ + offset, width, value, ctx_.clock.Now(), ctx_.trace.NextSeq()});
  return true;
}

bool FlashWindow::Write(uint64_t offset, unsigned width, uint64_t value) {
  // Logged before the SPI return, so dropped writes appear in the list too.
  accesses_.push_back({true, base_ + offset, width, value, ctx_.clock.Now(), ctx_.trace.NextSeq()});
  const uint64_t bytes = FlashBytes();
  if (parallel_ == nullptr) return true;  // the PCH does not pass writes to a SPI flash
  // A wider store reaches the part as byte cycles, lowest address first.
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t address = base_ + offset + i;
    // A store that straddles the part's lowest address delivers just the bytes that fall inside
    // it.
    if (address < kFourGiB - bytes) continue;
    parallel_->WriteByte(address - (kFourGiB - bytes), static_cast<uint8_t>(value >> (8 * i)));
  }
  return true;
}

}  // namespace sim
