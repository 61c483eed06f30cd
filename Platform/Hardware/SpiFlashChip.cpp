#include "Hardware/SpiFlashChip.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

SpiFlashChip::SpiFlashChip(Context &ctx, SpiFlashChipConfig config)
    : ctx_(ctx), owned_(std::move(config)), config_(&*owned_), name_(owned_->name) {
  Fit(owned_->image);
  owned_->image.clear();
  owned_->image.shrink_to_fit();
}

SpiFlashChip::SpiFlashChip(Context &ctx, const SpiFlashChipConfig &config, std::string_view name,
                           std::span<const uint8_t> image)
    : ctx_(ctx), config_(&config), name_(name) {
  Fit(image);
}

void SpiFlashChip::Fit(std::span<const uint8_t> image) {
  if (config_->size == 0) throw std::invalid_argument("a SPI flash part needs a size");
  if (image.size() > config_->size)
    throw std::invalid_argument(fmt::format("flash image of {} bytes is larger than the part ({} bytes)",
                                            image.size(), config_->size));
  array_ = FlashArray(config_->size);  // erased past the image
  array_.Write(0, image);
  busy_until_ps_ = config_->busy_at_reset_ps;
}

void SpiFlashChip::Ignored(uint8_t opcode, const std::string &reason) {
  ctx_.trace.Record(event::kFlashIgnored, {{"opcode", opcode}, {"reason", reason}});
  const std::string what = fmt::format("{}: opcode 0x{:02X} ignored ({})", name_, opcode, reason);
  if (reason == "busy")
    ctx_.Warn("flash-command-ignored", what + "; a part another master left busy answers only RDSR, reads see 0xFF");
  else
    ctx_.Diagnose("flash-command-ignored", what);
}

uint8_t SpiFlashChip::Status(uint64_t at_ps) const {
  // WIP is worked out on each call, not stored: with busy_until_ps_ at 700, time 699 reads busy
  // and time 700 reads ready.
  return static_cast<uint8_t>(status_ | (at_ps < busy_until_ps_ ? kStatusWip : 0));
}

void SpiFlashChip::EndOfBootChecks(uint64_t now_ps) {
  const uint8_t status = Status(now_ps);
  if (!(status & kStatusWel)) return;
  ctx_.Warn("flash-wel-left-set",
            fmt::format("{}: status 0x{:02X} at the end of the boot, write-enable latch set: the ID and descriptor "
                        "reads are atomic cycles with prefix opcode 0 (WREN), and nothing clears it",
                        name_, status));
}

bool SpiFlashChip::EnablesStatusWrite(uint8_t opcode) const {
  return std::find(config_->status_write_enable.begin(), config_->status_write_enable.end(), opcode) !=
         config_->status_write_enable.end();
}

std::vector<uint8_t> SpiFlashChip::Transaction(std::span<const uint8_t> mosi, size_t read_bytes, uint64_t at_ps) {
  std::vector<uint8_t> miso(read_bytes);
  Transaction(mosi, std::span(miso), at_ps);
  return miso;
}

void SpiFlashChip::Transaction(std::span<const uint8_t> mosi, std::span<uint8_t> miso, uint64_t at_ps) {
  const size_t read_bytes = miso.size();
  std::fill(miso.begin(), miso.end(), uint8_t{0xFF});
  if (mosi.empty()) return;
  // The whole assertion as the part sees it: MOSI bytes, then the read phase with MOSI low.
  const size_t total = mosi.size() + read_bytes;
  auto in = [&](size_t i) -> uint8_t { return i < mosi.size() ? mosi[i] : 0x00; };
  auto drive = [&](size_t position, uint8_t value) {
    if (position >= mosi.size() && position < total) miso[position - mosi.size()] = value;
  };
  auto address = [&]() -> uint32_t { return static_cast<uint32_t>(in(1)) << 16 | in(2) << 8 | in(3); };
  const uint8_t opcode = mosi[0];
  const bool armed = status_write_armed_;
  status_write_armed_ = false;

  if (at_ps < busy_until_ps_ && opcode != SPI_OPCODE_RDSR) {
    Ignored(opcode, "busy");
    return;
  }

  switch (opcode) {
    case SPI_OPCODE_RDID:
      for (size_t k = 0; k + 1 < total; ++k) {
        uint8_t id = k < config_->jedec_id.size() ? config_->jedec_id[k] : 0xFF;
        // An ID byte that reads wrong, as a marginal bus gives.
        if (k < config_->jedec_id.size() && ctx_.faults.ShouldFail(FaultPoint("spiflash.IdByte"))) id = static_cast<uint8_t>(~id);
        drive(1 + k, id);
      }
      break;
    case SPI_OPCODE_RDSR: {
      // The status, again and again for as long as the read phase lasts.
      std::fill(miso.begin(), miso.end(), Status(at_ps));
      break;
    }
    case SPI_OPCODE_READ:
    case SPI_OPCODE_FAST_READ: {
      // Fast read takes a dummy byte after the address; nothing drives MISO during it.
      const size_t first = opcode == SPI_OPCODE_READ ? 4 : 5;
      if (total <= first) break;
      const uint32_t a = address();
      for (size_t p = std::max(first, mosi.size()); p < total; ++p) miso[p - mosi.size()] = array_[Wrap(a + (p - first))];
      break;
    }
    case SPI_OPCODE_WREN:
      status_ |= kStatusWel;
      break;
    case SPI_OPCODE_WRDI:
      status_ &= static_cast<uint8_t>(~kStatusWel);
      break;
    case SPI_OPCODE_WRSR:
      if (total < 2) {
        Ignored(opcode, "chip select rose before the data byte");
        break;
      }
      if ((EnablesStatusWrite(SPI_OPCODE_WREN) && (status_ & kStatusWel)) || armed) {
        WriteStatus(in(1), at_ps);
      } else {
        Ignored(opcode, "status write not enabled");
      }
      break;
    case SPI_OPCODE_PP: {
      if (total < 5) {
        Ignored(opcode, "chip select rose before a data byte");
        break;
      }
      if (!(status_ & kStatusWel)) {
        Ignored(opcode, "write enable latch clear");
        break;
      }
      std::vector<uint8_t> data;
      for (size_t p = 4; p < total; ++p) data.push_back(in(p));
      Program(address(), data, at_ps);
      break;
    }
    default: {
      if (opcode == SPI_OPCODE_EWSR && EnablesStatusWrite(SPI_OPCODE_EWSR)) {
        status_write_armed_ = true;
        break;
      }
      auto erase = config_->erase_opcodes.find(opcode);
      if (erase == config_->erase_opcodes.end()) {
        ctx_.trace.Record(event::kFlashUnknownOpcode, {{"opcode", opcode}});
        Ignored(opcode, "not a command of the part");
        break;
      }
      const bool whole = erase->second == 0;
      if (!whole && total < 4) {
        Ignored(opcode, "chip select rose before the address");  // an erase cut short does not start
        break;
      }
      if (!(status_ & kStatusWel)) {
        Ignored(opcode, "write enable latch clear");
        break;
      }
      Erase(opcode, whole ? 0 : address(), whole ? config_->size : erase->second, at_ps);
      break;
    }
  }
}

void SpiFlashChip::Program(uint32_t address, std::span<const uint8_t> data, uint64_t at_ps) {
  // Bytes past the end of the page wrap to its start; more than a page keeps the last 256.
  const uint64_t start = Wrap(address);
  const uint64_t page = start & ~static_cast<uint64_t>(kPageSize - 1);
  const size_t skip = data.size() > kPageSize ? data.size() - kPageSize : 0;
  for (size_t i = skip; i < data.size(); ++i) {
    const uint64_t at = page + ((start - page + i) % kPageSize);
    array_.Set(at, array_[at] & data[i]);
  }
  status_ &= static_cast<uint8_t>(~kStatusWel);
  busy_until_ps_ = at_ps + config_->page_program_ps;
  ctx_.trace.Record(event::kFlashProgram, {{"address", address}, {"bytes", static_cast<uint64_t>(data.size())}});
}

void SpiFlashChip::Erase(uint8_t opcode, uint32_t address, uint64_t bytes, uint64_t at_ps) {
  bytes = std::min<uint64_t>(bytes, config_->size);
  const uint64_t start = Wrap(address) / bytes * bytes;
  const uint64_t end = std::min<uint64_t>(start + bytes, config_->size);
  array_.Fill(start, end, FlashArray::kErased);
  status_ &= static_cast<uint8_t>(~kStatusWel);
  uint64_t busy = config_->chip_erase_ps;
  if (bytes < config_->size) {
    busy = bytes <= 4096 ? config_->erase_4k_ps : bytes <= 32768 ? config_->erase_32k_ps : config_->erase_64k_ps;
  }
  busy_until_ps_ = at_ps + busy;
  ctx_.trace.Record(event::kFlashErase, {{"opcode", opcode}, {"address", start}, {"bytes", bytes}});
}

void SpiFlashChip::WriteStatus(uint8_t value, uint64_t at_ps) {
  // WIP and WEL are not writable; the write ends with the latch clear.
  status_ = static_cast<uint8_t>(value & 0xFC);
  busy_until_ps_ = at_ps + config_->write_status_ps;
  ctx_.trace.Record(event::kFlashWriteStatus, {{"value", value}});
}

}  // namespace sim
