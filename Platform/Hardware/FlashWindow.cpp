#include "Hardware/FlashWindow.h"

namespace sim {

FlashWindow::FlashWindow(Context &ctx, uint64_t base, ParallelFlash *parallel, std::vector<SpiFlashChip *> spi)
    : ctx_(ctx), base_(base), parallel_(parallel), spi_(std::move(spi)) {}

uint64_t FlashWindow::FlashBytes() const {
  if (parallel_ != nullptr) return parallel_->Size();
  uint64_t total = 0;
  for (const auto *chip : spi_) total += chip->Size();
  return total;
}

uint8_t FlashWindow::PeekByte(uint64_t address) const {
  const uint64_t bytes = FlashBytes();
  if (address >= kFourGiB || address < kFourGiB - bytes) return 0xFF;
  uint64_t linear = address - (kFourGiB - bytes);
  if (parallel_ != nullptr) return parallel_->ReadByte(linear);
  for (const auto *chip : spi_) {
    if (linear < chip->Size()) return chip->Array()[linear];
    linear -= chip->Size();
  }
  return 0xFF;
}

bool FlashWindow::Read(uint64_t offset, unsigned width, uint64_t &value) {
  value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{PeekByte(base_ + offset + i)} << (8 * i);
  accesses_.push_back({false, base_ + offset, width, value, ctx_.clock.Now(), ctx_.trace.NextSeq()});
  return true;
}

bool FlashWindow::Write(uint64_t offset, unsigned width, uint64_t value) {
  accesses_.push_back({true, base_ + offset, width, value, ctx_.clock.Now(), ctx_.trace.NextSeq()});
  const uint64_t bytes = FlashBytes();
  if (parallel_ == nullptr) return true;  // the PCH does not pass writes to a SPI flash
  // A wider store reaches the part as byte cycles, lowest address first.
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t address = base_ + offset + i;
    if (address < kFourGiB - bytes) continue;
    parallel_->WriteByte(address - (kFourGiB - bytes), static_cast<uint8_t>(value >> (8 * i)));
  }
  return true;
}

}  // namespace sim
