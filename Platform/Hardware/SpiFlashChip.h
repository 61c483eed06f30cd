// A serial (SPI) flash part as the PCH's controller sees it: one chip-select assertion at a
// time, bytes shifted in on MOSI and out on MISO. It answers its JEDEC id, reads its array,
// keeps a status register with the write-in-progress and write-enable-latch bits, and programs
// and erases its array only with the latch set (programming only clears bits, erase sets 0xFF).
// A command the part ignores is misuse (a diagnostic), except one a busy part ignores: another
// master's erase can leave it busy, which the driver cannot know (a warning).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Hardware/FlashArray.h"
#include "IndustryStandard/SpiFlashOpcodes.h"
#include "Trace/Context.h"

namespace sim {

struct SpiFlashChipConfig {
  static constexpr std::string_view kUnnamed = "spi flash";  // a part the board gives no name
  std::string name{kUnnamed};
  std::vector<uint8_t> jedec_id = {0xEF, 0x40, 0x17};  // what 0x9F answers, first byte first
  uint64_t size = 8ull << 20;
  std::vector<uint8_t> image;                          // contents from offset 0; the rest erased
  // Erase opcodes and the bytes each clears (0: the whole chip).
  std::map<uint8_t, uint64_t> erase_opcodes = {{SPI_OPCODE_SE_4K, 4096},
                                               {SPI_OPCODE_BE_32K, 32768},
                                               {SPI_OPCODE_BE_64K, 65536},
                                               {SPI_OPCODE_CE_60, 0},
                                               {SPI_OPCODE_CE, 0}};
  // Opcodes that allow the next write-status (WRSR): WREN sets the write-enable latch, EWSR
  // enables one status write.
  std::vector<uint8_t> status_write_enable = {SPI_OPCODE_WREN, SPI_OPCODE_EWSR};
  // Busy (write in progress) from reset for this long, as after another master's erase.
  uint64_t busy_at_reset_ps = 0;
  // Busy times (write in progress), picoseconds.
  uint64_t page_program_ps = 700'000'000;       // 0.7 ms
  uint64_t write_status_ps = 10'000'000'000;    // 10 ms
  uint64_t erase_4k_ps = 45'000'000'000;        // 45 ms
  uint64_t erase_32k_ps = 120'000'000'000;      // 120 ms
  uint64_t erase_64k_ps = 150'000'000'000;      // 150 ms
  uint64_t chip_erase_ps = 20'000'000'000'000;  // 20 s
};

class SpiFlashChip {
 public:
  static constexpr uint8_t kStatusWip = SPI_STATUS_WIP;
  static constexpr uint8_t kStatusWel = SPI_STATUS_WEL;
  static constexpr uint32_t kPageSize = 256;

  // Throws std::invalid_argument when the image is larger than the chip or the size is zero.
  SpiFlashChip(Context &ctx, SpiFlashChipConfig config);
  // The same with the configuration borrowed (it outlives the part; its image is not read), the
  // name the part's messages give it, and its contents from offset 0.
  SpiFlashChip(Context &ctx, const SpiFlashChipConfig &config, std::string_view name, std::span<const uint8_t> image);
  SpiFlashChip(const SpiFlashChip &) = delete;
  SpiFlashChip &operator=(const SpiFlashChip &) = delete;

  // One chip-select assertion at time `at_ps`: the chip takes `mosi` (opcode first), then the
  // controller clocks `read_bytes` more bytes in while MOSI idles low. Returns the MISO bytes of
  // that read phase; bytes nobody drives read 0xFF.
  std::vector<uint8_t> Transaction(std::span<const uint8_t> mosi, size_t read_bytes, uint64_t at_ps);
  // The same, with the read phase as long as `miso`, which receives its bytes.
  void Transaction(std::span<const uint8_t> mosi, std::span<uint8_t> miso, uint64_t at_ps);

  uint8_t Status(uint64_t at_ps) const;
  // At the end of the boot: a part left with its write-enable latch set is a warning (the ID and
  // descriptor reads are atomic cycles whose prefix opcode is WREN; nothing clears the latch).
  void EndOfBootChecks(uint64_t now_ps);
  uint64_t BusyUntil() const { return busy_until_ps_; }
  uint64_t Size() const { return config_->size; }
  const SpiFlashChipConfig &Config() const { return *config_; }
  std::string_view Name() const { return name_; }
  const FlashArray &Array() const { return array_; }
  FlashArray &MutableArray() { return array_; }
  // Offset of `address` in the array: addresses wrap at the chip size, as the part decodes them.
  uint64_t Wrap(uint64_t address) const { return address < config_->size ? address : address % config_->size; }

 private:
  // The array holds the image and the part is busy as at reset.
  void Fit(std::span<const uint8_t> image);
  void Program(uint32_t address, std::span<const uint8_t> data, uint64_t at_ps);
  void Erase(uint8_t opcode, uint32_t address, uint64_t bytes, uint64_t at_ps);
  void WriteStatus(uint8_t value, uint64_t at_ps);
  bool EnablesStatusWrite(uint8_t opcode) const;
  // A command the part does not carry out: traced, and reported as misuse.
  void Ignored(uint8_t opcode, const std::string &reason);

  Context &ctx_;
  std::optional<SpiFlashChipConfig> owned_;  // the configuration the part was given a copy of
  const SpiFlashChipConfig *config_;
  std::string_view name_;
  FlashArray array_;
  uint8_t status_ = 0;          // bits 7:2 (block protection, SRWD) and WEL; WIP is busy_until_ps_
  bool status_write_armed_ = false;
  uint64_t busy_until_ps_ = 0;
};

}  // namespace sim
